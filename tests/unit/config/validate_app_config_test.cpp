/*
 * Feeds validate_app_config a valid configuration with one field altered at a time, and checks
 * check_wildcard_pattern directly. Each case starts from a new result of build_app_config, so a
 * rejection can be put down to the altered field. Version, development address and window label
 * are the fields covered.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "config/wildcard_pattern.h"

namespace corvanta {
namespace {

AppConfig valid_config() {
  auto config = build_app_config();
  EXPECT_TRUE(config.has_value());
  return config.value_or(AppConfig{});
}

// The rejection tests rest on this one: if the unaltered configuration failed, they would pass for
// the wrong reason.
TEST(ValidateAppConfig, AcceptsTheBuiltConfiguration) {
  const auto checked = validate_app_config(valid_config());
  EXPECT_TRUE(checked.has_value()) << checked.error().message;
}

TEST(ValidateAppConfig, Versions) {
  // A lone zero is a valid pre-release part, hyphens may make up a whole part, and the build text
  // after "+" may contain hyphens and dots.
  for (std::string version : {"2.0.8", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1",
                              "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+20130313144700",
                              "1.0.0-beta+exp.sha.5114f85", "1.0.0+0.build.1-rc.10000aaa-kk"}) {
    AppConfig config = valid_config();
    config.version = version;
    EXPECT_TRUE(validate_app_config(config).has_value()) << version;
  }
  // Exactly three numbers are required, without leading zeros; the numeric pre-release part in
  // "2.0.8-01" is bound by that too. Empty parts, underscores, a second "+" and surrounding spaces
  // are refused.
  for (std::string version : {"",
                              "2",
                              "2.0",
                              "2.0.8.1",
                              "02.0.8",
                              "2.00.8",
                              "2.0.08",
                              "v2.0.8",
                              "2.0.x",
                              "2..8",
                              "2.0.8-",
                              "2.0.8+",
                              "2.0.8-01",
                              "2.0.8-alpha..1",
                              "2.0.8-alpha_1",
                              "2.0.8+build+1",
                              " 2.0.8",
                              "2.0.8 ",
                              "-1.0.0",
                              "2.0.-8"}) {
    AppConfig config = valid_config();
    config.version = version;
    const auto checked = validate_app_config(config);
    ASSERT_FALSE(checked.has_value()) << version;
    EXPECT_EQ(checked.error().kind, Error::Kind::InvalidInput);
    // The message must quote the rejected version, so even the empty one shows up as a pair of
    // quotes.
    EXPECT_NE(checked.error().message.find("\"" + version + "\""), std::string::npos)
        << checked.error().message;
  }
}

TEST(ValidateAppConfig, DevelopmentAddresses) {
  for (std::string url : {"http://127.0.0.1:4890/", "https://localhost", "http://[::1]:8080/x"}) {
    AppConfig config = valid_config();
    config.dev_url = url;
    EXPECT_TRUE(validate_app_config(config).has_value()) << url;
  }
  // An address needs a scheme and a host without spaces, and its port must fit in 16 bits, which
  // 99999 exceeds.
  for (std::string url : {"", "not a url", "127.0.0.1:4890", "http://", "http://exa mple.test/",
                          "http://127.0.0.1:99999/"}) {
    AppConfig config = valid_config();
    config.dev_url = url;
    const auto checked = validate_app_config(config);
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_EQ(checked.error().kind, Error::Kind::InvalidInput);
  }
}

TEST(ValidateAppConfig, WindowLabelsArePatterns) {
  AppConfig config = valid_config();
  // The bracket is never closed, so the label is not a valid pattern.
  config.windows.front().label = "[main";
  EXPECT_FALSE(validate_app_config(config).has_value());
}

TEST(WildcardPattern, ValidAndInvalid) {
  // A "]" directly after "[" or "[!" is a literal member of the set, so "[]]" is complete.
  for (std::string_view pattern : {"main", "", "*", "main-*", "?ain", "**", "a/**/b", "**/x",
                                   "x/**", "[ab]*", "[!x]", "[]]", "[!]]", "[a-z]"}) {
    EXPECT_TRUE(check_wildcard_pattern(pattern).has_value()) << pattern;
  }
  for (std::string_view pattern : {"***", "a**", "**b", "a/**b", "[ab", "[", "[!", "[!]", "x[]"}) {
    EXPECT_FALSE(check_wildcard_pattern(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace corvanta
