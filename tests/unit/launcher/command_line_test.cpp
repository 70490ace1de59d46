/*
 * Checks how the launcher reads its own command line: which arguments ask for the version or the
 * help, which are left for the hand-over, and what the two texts contain. The requests run through
 * a table that names the failing arguments, while the texts are compared whole or by their fixed
 * parts.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

TEST(CommandLine, OnlyTheTwoOptionsBeforeADoubleDashAreTheLaunchersOwn) {
  using enum CommandLineRequest;
  struct Case {
    std::vector<std::string> arguments;
    // Empty means that the launcher has no request of its own to answer.
    std::optional<CommandLineRequest> request;
  };
  // The first exact match after the program name wins: --help --version gives Help, --version -h
  // gives Version. A double dash ends the search, and an empty list is accepted.
  const std::vector<Case> cases{
      {{"corvanta"}, std::nullopt},
      {{}, std::nullopt},
      {{"corvanta", "--version"}, Version},
      {{"corvanta", "--help"}, Help},
      {{"corvanta", "-h"}, Help},
      {{"corvanta", "file.txt", "--help"}, Help},
      {{"corvanta", "--help", "--version"}, Help},
      {{"corvanta", "--version", "-h"}, Version},
      // The program's own name is no option, whatever it is called.
      {{"--version"}, std::nullopt},
      // Everything else keeps its hand-over meaning.
      {{"corvanta", "--", "--version"}, std::nullopt},
      {{"corvanta", "--Version"}, std::nullopt},
      {{"corvanta", "--version=1"}, std::nullopt},
      {{"corvanta", "-v"}, std::nullopt},
      {{"corvanta", "--helpme"}, std::nullopt},
      {{"corvanta", "help"}, std::nullopt},
      {{"corvanta", "--corvanta-privileged-install"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(command_line_request(c.arguments), c.request);
  }
}

TEST(CommandLine, VersionIsTheProductAndItsVersionOnOneLine) {
  EXPECT_EQ(version_text("2.0.8"), "Corvanta 2.0.8\n");
}

TEST(CommandLine, HelpSaysWhatItIsItsOptionsAndWhereTheLogIs) {
  const std::string help =
      help_text("corvanta", "2.0.8", "/home/u/.local/state/Corvanta/sidecar.log");
  // With position 0, rfind can match only at the start, so this tests a prefix.
  EXPECT_EQ(help.rfind("Corvanta 2.0.8: ", 0), 0u) << help;
  for (const char* part : {"Usage: corvanta [--help | --version]", "--help", "--version",
                           "/home/u/.local/state/Corvanta/sidecar.log\n"})
    EXPECT_NE(help.find(part), std::string::npos) << part << " missing from:\n" << help;
  EXPECT_EQ(help.back(), '\n');

  // An empty log path must give a sentence saying so, not a blank where the path would be.
  const std::string without_home = help_text("corvanta", "2.0.8", {});
  EXPECT_NE(without_home.find("not logged"), std::string::npos) << without_home;
}

}  // namespace
}  // namespace corvanta
