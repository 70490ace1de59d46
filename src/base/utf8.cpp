#include "base/utf8.h"

#include <cstdint>

namespace corvanta {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
  bool valid;
  std::size_t length;  // of the sequence, or of the maximal prefix that is replaced as a unit
};

// Reads one sequence at `at` following the table of well-formed UTF-8 byte sequences.
Step step_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {true, 1};

  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }

  std::size_t i = 1;
  for (; i < length && at + i < bytes.size(); ++i) {
    const std::uint8_t b = byte(at + i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {false, i};
  }
  if (i < length) return {false, i};
  return {true, length};
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Plain ASCII is by far the most common input; skip it without decoding.
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Step step = step_at(bytes, at);
    if (!step.valid) return at;
    at += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !first_invalid_utf8(bytes).has_value();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  auto first = first_invalid_utf8(bytes);
  if (!first) return std::string(bytes);
  std::string out(bytes.substr(0, *first));
  out.reserve(bytes.size() + 8);
  for (std::size_t at = *first; at < bytes.size();) {
    const Step step = step_at(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out.append(kReplacement);
    }
    at += step.length;
  }
  return out;
}

}  // namespace corvanta
