/*
 * Runs one table of byte strings through the validity check, the search for the first bad byte and
 * the lossy decoder, so the three must agree on every row. Well-formed text has to come back
 * unchanged, and ill-formed text gets replacement characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvanta {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalIllFormedSubsequences) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::optional<std::size_t> invalid_at;
    // One r stands for each maximal ill-formed part: E2 82 is the start of a possible sequence and
    // gives one, while E0 cannot be followed by 80, so E0 80 80 gives three.
    std::string lossy;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"", std::nullopt, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF", std::nullopt, "\xEF\xBF\xBF"},
      {"\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},
      {"\xff", 0, r},
      {"a\xff"
       "b",
       1, "a" + r + "b"},
      {"a\xff\xfe"
       "b",
       1, "a" + r + r + "b"},
      {"\xc3", 0, r},  // truncated at the end
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82", 0, r},
      {"\xE2\x82"
       "x",
       0, r + "x"},
      {"\xe0\x80\x80", 0, r + r + r},  // overlong: the second byte is not allowed
      {"\xC0\xAF", 0, r + r},
      {"\xED\xA0\x80", 0, r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", 0, r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", 0, r},
      {"\x80", 0, r},
      {"ok\xF5", 2, "ok" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.invalid_at) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.invalid_at.has_value());
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace corvanta
