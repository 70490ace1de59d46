#include "server/line_cutter.h"

namespace corvanta {

void LineCutter::feed(std::string_view bytes) {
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
  if (end == std::string_view::npos) {
    m_scanned = pending.size();
    return std::nullopt;
  }
  std::string line(pending.substr(0, end + 1));
  m_start += end + 1;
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
