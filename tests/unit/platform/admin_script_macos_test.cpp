#include "platform/admin_script_macos.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/clean_spawn.h"
#include "privileged_fixtures.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::kHostileNames;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_recording_program;

// Reads an AppleScript string literal starting at `text[at]` (the opening quote); answers its
// value and moves `at` past the closing quote.
std::optional<std::string> read_applescript_literal(const std::string& text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string value;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return value;
    }
    if (c == '\n' || c == '\r') return std::nullopt;  // the builder keeps the script on one line
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    switch (text[at]) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The shell command the script hands to "do shell script", if the script has exactly the
// expected shape.
std::optional<std::string> command_of(const std::string& script) {
  const std::string prefix = "do shell script ";
  const std::string suffix = " with administrator privileges";
  if (!script.starts_with(prefix)) return std::nullopt;
  std::size_t at = prefix.size();
  auto command = read_applescript_literal(script, at);
  if (!command || script.substr(at) != suffix) return std::nullopt;
  return command;
}

TEST(AdminAppleScript, NoPathCanChangeTheCommand) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  ::setenv("CORVANTA_TEST_OUT", out.c_str(), 1);
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path executable = dir.path() / ("shell " + name);
    const fs::path input = dir.path() / ("input " + name);
    write_recording_program(executable);
    write_file(input, "signature\narchive bytes");

    auto script = build_admin_applescript(executable, input);
    auto command = command_of(script);
    ASSERT_TRUE(command) << script;
    EXPECT_EQ(*command, shell_quote(executable.string()) + " --corvanta-privileged-install < " +
                            shell_quote(input.string()));

    // What the administrator's shell would do with it, run for real in the test's folder.
    auto status = run_program_and_wait({"/bin/sh", "-c", *command});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_file(out), "arg=--corvanta-privileged-install\nsignature\narchive bytes");
    EXPECT_FALSE(fs::exists(dir.path() / "PWNED"));
    EXPECT_FALSE(fs::exists("PWNED"));
  }
  ::unsetenv("CORVANTA_TEST_OUT");
}

// The page's one choice reaches the root step only as the fixed argument after the fixed form.
TEST(AdminAppleScript, AllowedDowngradesAddOnlyTheFixedArgument) {
  for (auto [downgrades, arguments] :
       {std::pair{Downgrades::Refused, "--corvanta-privileged-install"},
        std::pair{Downgrades::Allowed, "--corvanta-privileged-install --allow-downgrades"}}) {
    auto command =
        command_of(build_admin_applescript("/Apps/it's/corvanta-shell", "/tmp/in", downgrades));
    ASSERT_TRUE(command);
    EXPECT_EQ(*command,
              "'/Apps/it'\\''s/corvanta-shell' " + std::string(arguments) + " < '/tmp/in'");
  }
}

TEST(AdminAppleScript, QuotesForTheShellExactly) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(applescript_string_literal("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace corvanta
