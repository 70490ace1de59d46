/*
 * Turns chunks of bytes into lines, or into bounded pieces where a line grows too long. After each
 * feed(), next_line() has to be called until it returns nullopt, or finish() could return more
 * than the limit. Delivered bytes are only skipped by an offset; the next feed() erases them in
 * one go.
 */
#include "server/line_cutter.h"

#include <algorithm>

#include "server/white_space.h"

namespace corvanta {

namespace {

// The length of the UTF-8 sequence that `lead` starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::size_t piece_length(std::string_view window) {
  std::size_t length = window.size();
  // A lead byte among the last three whose sequence runs past the end moves the cut before it.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, length); ++back) {
    const auto byte = static_cast<unsigned char>(window[length - back]);
    if ((byte & 0xC0) == 0x80) continue;
    // With "ab" plus the first two bytes of a three-byte sequence, back is 2 and the cut moves
    // from 4 to 2.
    if (sequence_length(byte) > back && length > back) length -= back;
    break;
  }
  const std::size_t kept = trim_trailing_white_space(window.substr(0, length)).size();
  // A window of nothing but white space is cut whole, since a zero length would stall next_line().
  return kept > 0 ? kept : length;
}

// Four bytes is the longest UTF-8 sequence, so one always fits in a piece.
LineCutter::LineCutter(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 4)) {}

void LineCutter::feed(std::string_view bytes) {
  // m_scanned counts from m_start, so it stays valid here.
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  m_buffer.append(bytes);
}

std::optional<std::string> LineCutter::next_line() {
  const std::string_view pending = std::string_view(m_buffer).substr(m_start);
  const std::size_t from = m_scanned;
  std::size_t end = pending.find('\n', from);
  if (end == std::string_view::npos) end = pending.find('\r', from);
  std::size_t length = 0;
  if (end != std::string_view::npos && end < m_limit) {
    length = end + 1;
  } else if (pending.size() >= m_limit) {
    length = piece_length(pending.substr(0, m_limit));
  } else {
    m_scanned = pending.size();
    return std::nullopt;
  }
  std::string line(pending.substr(0, length));
  m_start += length;
  m_scanned = 0;
  if (m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  return line;
}

std::optional<std::string> LineCutter::finish() {
  std::optional<std::string> rest;
  if (m_start < m_buffer.size()) rest.emplace(m_buffer.substr(m_start));
  m_buffer.clear();
  m_start = 0;
  m_scanned = 0;
  return rest;
}

}  // namespace corvanta
