// Where each system puts a user's folders, with a stand-in environment and a private home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "system/system.h"

namespace corvanta::system {
namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;

EnvironmentReader environment_of(Variables variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

class UserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvanta-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_home = pattern;
  }
  void TearDown() override { fs::remove_all(m_home); }

  std::optional<fs::path> folder(UserFolder kind, Variables variables = {}) {
    variables.try_emplace("HOME", m_home.string());
    return user_folder(kind, environment_of(std::move(variables)));
  }

  fs::path m_home;
};

TEST_F(UserFolders, WithoutHomeTheAccountsHome) {
  passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  for (const char* home : {"", "relative"}) {
    Variables variables;
    if (*home) variables["HOME"] = home;
    EXPECT_EQ(home_folder(environment_of(variables)), fs::path(entry->pw_dir)) << home;
  }
  EXPECT_EQ(home_folder(environment_of({{"HOME", "/home/ada"}})), fs::path("/home/ada"));
}

TEST_F(UserFolders, TempFollowsTmpdir) {
  EXPECT_EQ(folder(UserFolder::Temp), fs::path("/tmp"));
  EXPECT_EQ(folder(UserFolder::Temp, {{"TMPDIR", "/var/tmp/ada"}}), fs::path("/var/tmp/ada"));
  EXPECT_EQ(folder(UserFolder::Temp, {{"TMPDIR", "relative"}}), fs::path("/tmp"));
}

#if CORVANTA_PLACES_LINUX

TEST_F(UserFolders, BaseDirectoriesFollowXdgWithTheirDefaults) {
  struct Case {
    UserFolder kind;
    const char* variable;
    const char* below_home;
  };
  const Case cases[] = {
      {UserFolder::Config, "XDG_CONFIG_HOME", ".config"},
      {UserFolder::Data, "XDG_DATA_HOME", ".local/share"},
      {UserFolder::Cache, "XDG_CACHE_HOME", ".cache"},
      {UserFolder::State, "XDG_STATE_HOME", ".local/state"},
      {UserFolder::Log, "XDG_STATE_HOME", ".local/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(folder(c.kind), m_home / c.below_home);
    EXPECT_EQ(folder(c.kind, {{c.variable, "/elsewhere/x"}}), fs::path("/elsewhere/x"));
    // The base directory rules ignore a relative value.
    EXPECT_EQ(folder(c.kind, {{c.variable, "x"}}), m_home / c.below_home);
  }
  EXPECT_EQ(folder(UserFolder::Font, {{"XDG_DATA_HOME", "/d"}}), fs::path("/d/fonts"));
  EXPECT_EQ(folder(UserFolder::Runtime), std::nullopt);
  EXPECT_EQ(folder(UserFolder::Runtime, {{"XDG_RUNTIME_DIR", "/run/user/7"}}),
            fs::path("/run/user/7"));
}

TEST_F(UserFolders, UserDirectoriesComeFromUserDirsDirs) {
  // Without the file: the names xdg-user-dirs gives a new home.
  EXPECT_EQ(folder(UserFolder::Video), m_home / "Videos");
  EXPECT_EQ(folder(UserFolder::Template), m_home / "Templates");

  fs::create_directories(m_home / ".config");
  std::ofstream(m_home / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                      "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n"
                                                      "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                      "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n"
                                                      "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
                                                      "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                                                      "XDG_DOCUMENTS_DIR=$HOME/unquoted\n";
  EXPECT_EQ(folder(UserFolder::Desktop), m_home / "Schreibtisch");
  EXPECT_EQ(folder(UserFolder::Download), fs::path("/data/downloads"));
  EXPECT_EQ(folder(UserFolder::Picture), m_home / "My \"Pics\"");
  EXPECT_EQ(folder(UserFolder::Video), m_home / "Filme");         // the last line wins
  EXPECT_EQ(folder(UserFolder::Music), std::nullopt);             // set to the home: switched off
  EXPECT_EQ(folder(UserFolder::Document), m_home / "Documents");  // not of the file's form
  EXPECT_EQ(folder(UserFolder::Public), m_home / "Public");       // not in the file

  // The file lives in XDG_CONFIG_HOME when that is set.
  const fs::path config = m_home / "cfg";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  EXPECT_EQ(folder(UserFolder::Desktop, {{"XDG_CONFIG_HOME", config.string()}}), m_home / "Bureau");
}

#endif

#if CORVANTA_PLACES_MACOS

TEST_F(UserFolders, TheLibraryLayout) {
  EXPECT_EQ(folder(UserFolder::Log), m_home / "Library/Logs");
  EXPECT_EQ(folder(UserFolder::Config), m_home / "Library/Application Support");
  EXPECT_EQ(folder(UserFolder::Cache), m_home / "Library/Caches");
  EXPECT_EQ(folder(UserFolder::Video), m_home / "Movies");
  EXPECT_EQ(folder(UserFolder::Font), m_home / "Library/Fonts");
  EXPECT_EQ(folder(UserFolder::Runtime), std::nullopt);
  // XDG variables mean nothing there.
  EXPECT_EQ(folder(UserFolder::Log, {{"XDG_STATE_HOME", "/x"}}), m_home / "Library/Logs");
}

#endif

}  // namespace
}  // namespace corvanta::system
