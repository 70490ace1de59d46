#include "base/semantic_version.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta {
namespace {

SemanticVersion must_parse(std::string_view text) {
  auto parsed = parse_release_version(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message);
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, ReadsAllParts) {
  auto version = parse_semantic_version("12.0.345-beta.11.x-y+build.007.a-b");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->major, 12u);
  EXPECT_EQ(version->minor, 0u);
  EXPECT_EQ(version->patch, 345u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"beta", "11", "x-y"}));
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007", "a-b"}));
  EXPECT_EQ(to_string(*version), "12.0.345-beta.11.x-y+build.007.a-b");
}

TEST(SemanticVersion, LargestNumbersFitAndOneMoreDoesNot) {
  auto largest = parse_semantic_version("18446744073709551615.0.0");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->major, 18446744073709551615u);
  EXPECT_FALSE(parse_semantic_version("18446744073709551616.0.0"));
  EXPECT_FALSE(parse_semantic_version("0.0." + std::string(300, '9')));
}

TEST(SemanticVersion, LeadingLowerCaseVsAreDropped) {
  for (auto text : {"v2.1.0", "vv2.1.0", "vvvvvv2.1.0", "2.1.0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_string(must_parse(text)), "2.1.0");
  }
}

TEST(SemanticVersion, RejectsMalformedTexts) {
  const char* cases[] = {
      "V2.1.0",   "",           "v",         "vV2.1.0",     " 2.1.0",     "2.1.0 ", "2.1",
      "2",        "2.1.0.4",    "02.1.0",    "2.01.0",      "2.1.00",     "2.1.0-", "2.1.0+",
      "2.1.0-01", "2.1.0-a..b", "2.1.0-a_b", "2.1.0+a+b",   "2.1.0+a..b", "-1.0.0", "1.0.0-é",
      "a.b.c",    "1..0",       "1.0.0-.",   "1.0.0-beta+", "1.0.-1"};
  for (auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_release_version(text).has_value());
  }
}

TEST(SemanticVersion, ErrorTextsNameTheProblem) {
  EXPECT_EQ(parse_release_version("V2.1.0").error().message,
            "unexpected character 'V' while parsing major version number");
  EXPECT_EQ(parse_semantic_version("2.01.0").error().message,
            "invalid leading zero in minor version number");
  EXPECT_EQ(parse_semantic_version("2.1").error().message,
            "unexpected end of input while parsing minor version number");
  EXPECT_EQ(parse_semantic_version("2.1.0-\x01").error().message,
            "unexpected character '\\x01' while parsing pre-release identifier");
}

TEST(SemanticVersion, BuildMetadataMayHaveLeadingZeros) {
  EXPECT_TRUE(parse_semantic_version("1.0.0+001"));
  EXPECT_TRUE(parse_semantic_version("1.0.0-0"));
  EXPECT_TRUE(parse_semantic_version("1.0.0-0a"));  // alphanumeric, so the zero is not leading
}

// Each list runs from lowest to highest; every earlier entry must rank strictly below every
// later one.
TEST(SemanticVersion, PrecedenceWithBuildTieBreak) {
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"2.0.8-beta.1", "2.0.8", "2.0.8+1", "2.0.8+2", "2.0.8+10", "2.0.8+a", "2.0.8+a.1",
       "2.0.9-0"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a"},
      {"1.0.0+9", "1.0.0+0010", "1.0.0+Z", "1.0.0+a"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = i + 1; j < chain.size(); ++j) {
        SCOPED_TRACE(std::string(chain[i]) + " < " + chain[j]);
        auto low = must_parse(chain[i]);
        auto high = must_parse(chain[j]);
        EXPECT_TRUE(compare_versions(low, high) < 0);
        EXPECT_TRUE(is_newer(high, low));
        EXPECT_FALSE(is_newer(low, high));
      }
    }
  }
}

TEST(SemanticVersion, LongNumericIdentifiersCompareByValue) {
  std::string big(300, '9');
  auto huge_pre = must_parse("1.0.0-" + big);
  auto small_pre = must_parse("1.0.0-9");
  EXPECT_TRUE(is_newer(huge_pre, small_pre));
  EXPECT_TRUE(is_newer(must_parse("1.0.0-a"), huge_pre));
  EXPECT_TRUE(is_newer(must_parse("1.0.0+" + big), must_parse("1.0.0+" + std::string(299, '9'))));
}

TEST(SemanticVersion, LeadingZerosInBuildMetadataDoNotRank) {
  auto plain = must_parse("1.0.0+7");
  auto padded = must_parse("1.0.0+007");
  EXPECT_FALSE(is_newer(plain, padded));
  EXPECT_FALSE(is_newer(padded, plain));
  EXPECT_TRUE(differs(plain, padded));
}

TEST(SemanticVersion, NewerAgainstTheShippedVersion) {
  auto current = must_parse("2.0.8");
  struct Case {
    const char* candidate;
    bool newer;
    bool differs;
  };
  const Case cases[] = {
      {"2.0.8", false, false},     {"2.0.9", true, true},      {"2.0.8-beta.1", false, true},
      {"2.0.8+1", true, true},     {"2.0.7", false, true},     {"v2.0.8", false, false},
      {"3.0.0-alpha", true, true}, {"2.0.7+999", false, true}, {"2.0.10", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto candidate = must_parse(c.candidate);
    EXPECT_EQ(is_newer(candidate, current), c.newer);
    EXPECT_EQ(differs(candidate, current), c.differs);
  }
}

}  // namespace
}  // namespace corvanta
