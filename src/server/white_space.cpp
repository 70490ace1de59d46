/*
 * Trims from the end of UTF-8 text without decoding it all: a helper matches the last one to three
 * bytes against the white-space encodings, and the loop cuts the matched length until it is 0.
 */
#include "server/white_space.h"

#include <cstddef>

namespace corvanta {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Length in bytes of a White_Space character ending `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last == ' ' || in_range(last, 0x09, 0x0D)) return 1;
  // U+0085 and U+00A0. The lead byte decides: "à" (C3 A0) also ends in A0 and must stay.
  if (n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xC2 && (last == 0x85 || last == 0xA0))
    return 2;
  // Keeps the n - 3 index below from wrapping around.
  if (n < 3) return 0;
  const auto b0 = static_cast<unsigned char>(text[n - 3]);
  const auto b1 = static_cast<unsigned char>(text[n - 2]);
  if (b0 == 0xE1 && b1 == 0x9A && last == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      (in_range(last, 0x80, 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF))
    return 3;                                              // U+2000..200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && last == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && last == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

// The result views the caller's bytes, so they must outlive it. "a", U+3000, space loses 1 byte,
// then 3, leaving "a".
std::string_view trim_trailing_white_space(std::string_view text) {
  while (std::size_t length = trailing_white_space_length(text)) text.remove_suffix(length);
  return text;
}

}  // namespace corvanta
