/*
 * Checks a glob matcher that must cover the whole text: a single star or question mark stops at a
 * slash, and a double star crosses it. Malformed patterns match nothing, not even their own text.
 */
#include "bridge/glob_match.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::bridge {
namespace {

TEST(GlobMatch, WildcardsStayWithinComponentsExceptDoubleStar) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*", "a/b", false},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m*n", "mn", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"?", "/", false},
      {"win-[0-9]", "win-7", true},
      {"win-[0-9]", "win-x", false},
      {"win-[!0-9]", "win-x", true},
      {"win-[!0-9]", "win-7", false},
      {"[]]", "]", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"**", "a/b/c", true},
      {"**/c", "c", true},
      {"**/c", "a/b/c", true},
      {"http://127.0.0.1:4890/**", "http://127.0.0.1:4890/a/b", true},
      {"http://127.0.0.1:4890/*", "http://127.0.0.1:4890/a/b", false},
      {"ma[in", "ma[in", false},
      {"***", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// Many stars invite exponential backtracking, and the missing "b" forces every attempt to fail.
TEST(GlobMatch, ManyStarsAgainstLongTextStaysBounded) {
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*", text));
  // A lone star would match this text by its form; it is refused for its length of 102400
  // characters, while 4000 still pass above.
  EXPECT_FALSE(glob_match("*", std::string(100 * 1024, 'a')));
}

}  // namespace
}  // namespace corvanta::bridge
