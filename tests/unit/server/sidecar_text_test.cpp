// The pure rules of server supervision: the server's PATH, the log path, the log record text,
// the fatal dialog texts and the symbolic-link check of the launch path.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/process_arguments.h"
#include "server/fatal_dialog.h"
#include "server/sidecar_log.h"
#include "server/spawn_sidecar.h"
#include "server/white_space.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Spelled out instead of taken from kSidecarToolPath, so the expected values don't follow a change
// to that constant. The six folders and five colons make the 62 characters checked below.
const std::string kTools = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(SidecarPath, ToolListHasItsFixedLength) {
  EXPECT_EQ(kSidecarToolPath.size(), 62u);
}

// Inherited entries stay in front and the tool list follows after a colon, with duplicates kept:
// "/usr/bin" appears twice in the third result. An unset or empty value gives the list alone,
// without a leading colon, which would add an empty entry that shells take as the current folder.
// A value that isn't valid UTF-8 is dropped whole, not repaired.
TEST(SidecarPath, ExtendsOrReplacesTheInheritedValue) {
  struct Case {
    const char* inherited;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, kTools},
      {"", kTools},
      {"/usr/bin", "/usr/bin:" + kTools},
      {"/usr/bin:/usr/bin", "/usr/bin:/usr/bin:" + kTools},
      {":", ":" + std::string(":") + kTools},
      {"/opt/\xff", kTools},
      {"/opt/\xc3\xa9t\xc3\xa9", "/opt/\xc3\xa9t\xc3\xa9:" + kTools},
      {"/usr/\xed\xa0\x80", kTools},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sidecar_path_value(c.inherited), c.expected) << (c.inherited ? c.inherited : "unset");
  }
}

// A stand-in environment: the named variables and nothing else.
system::EnvironmentReader environment_of(std::map<std::string, std::string> variables) {
  // The closure owns the map, so the reader stays usable after this function returns. A name that
  // isn't in the map gives nullopt, which differs from a variable set to an empty text.
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The place comes in two parts: base, where the checks start, and below, the relative rest. A
// state folder inside the home keeps the home as base, so "/home/ada/st" puts "st" into below. The
// trailing slash in "/home/ada/" is kept, and it matters to the comparison, as fs::path treats the
// two spellings as different.
TEST(SidecarLogPlace, FollowsTheStateFolder) {
  struct Case {
    std::map<std::string, std::string> environment;
    fs::path base;
    fs::path below;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ada"}}, "/home/ada", ".local/state/Corvanta/sidecar.log"},
      {{{"HOME", "/home/ada/"}}, "/home/ada/", ".local/state/Corvanta/sidecar.log"},
      {{{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "/home/ada/st"}},
       "/home/ada",
       "st/Corvanta/sidecar.log"},
      // Outside the home the checks start at the state folder itself.
      {{{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "/var/state/ada"}},
       "/var/state/ada",
       "Corvanta/sidecar.log"},
      // A relative value is not a base directory and is ignored.
      {{{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "state"}},
       "/home/ada",
       ".local/state/Corvanta/sidecar.log"},
  };
  for (const auto& c : cases) {
    auto place = sidecar_log_place(environment_of(c.environment));
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->base, c.base);
    EXPECT_EQ(place->below, c.below);
  }
}

TEST(SidecarLogPlace, WithoutHomeTheAccountsHomeNeverTmp) {
  // A user id without an account entry ends the test here, before pw_dir is read.
  passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  for (const char* home : {"", "relative/home"}) {
    std::map<std::string, std::string> variables;
    // The empty loop value stands for HOME missing from the environment, not for HOME set to an
    // empty text.
    if (*home) variables["HOME"] = home;
    auto place = sidecar_log_place(environment_of(variables));
    ASSERT_TRUE(place.has_value()) << home;
    EXPECT_EQ(place->base, fs::path(entry->pw_dir));
    EXPECT_EQ(place->below, ".local/state/Corvanta/sidecar.log");
    EXPECT_FALSE(place->path().string().starts_with("/tmp/"));
  }
}

// Trimming has to go by whole characters, not bytes. U+200A and U+200B share their first two
// bytes, yet the first is removed and the second stays. White space at the start or in the middle
// is kept, so "a\rb\n" loses just its line feed, and a text of nothing but spaces becomes empty.
TEST(TrailingWhiteSpace, RemovesEveryWhiteSpaceCharacterAtTheEndOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"hello\n", "hello"},
      {"warn  \r\n", "warn"},
      {"\n", ""},
      {"  x\n", "  x"},
      {"a\rb\n", "a\rb"},
      {"tab\t\v\f", "tab"},
      {"x\xc2\x85\xc2\xa0", "x"},                      // U+0085, U+00A0
      {"x\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", "x"},  // U+1680, U+2000, U+200A
      {"x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf", "x"},  // U+2028, U+2029, U+202F
      {"x\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+205F, U+3000
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},              // U+200B is not White_Space
      {"x\xe1\xa0\x8e", "x\xe1\xa0\x8e"},              // nor is U+180E
      {"\xef\xbf\xbd ", "\xef\xbf\xbd"},
      {"   ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_trailing_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

// Gives each test a temporary folder of its own, removed with everything in it afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvanta-log-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // string. If it fails, the assertion keeps the test body from running with an empty m_dir.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string contents(const fs::path& path) {
    // A file that can't be opened reads as an empty text, so an empty result doesn't prove that
    // the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path m_dir;
};

// The inner blocks close the first log before the second opens the same path, so the final
// contents show that reopening appends. Each record is a tag, a space, the text without its
// trailing white space and one line feed: "warn  \r\n" becomes "[err] warn", a bare "\n" leaves
// "[out] ", and "  x" keeps its leading spaces.
TEST_F(LogFile, CreatesItsFolderAppendsAndNeverTruncates) {
  const fs::path path = m_dir / "a" / "b" / "sidecar.log";
  {
    SidecarLog log = SidecarLog::open(m_dir, "a/b/sidecar.log");
    ASSERT_TRUE(log.has_file());
    write_log_line(log, "out", "hello\n");
    write_log_line(log, "err", "warn  \r\n");
  }
  {
    SidecarLog log = SidecarLog::open(m_dir, "a/b/sidecar.log");
    write_log_line(log, "out", "\n");
    write_log_line(log, "out", "  x");
  }
  EXPECT_EQ(contents(path), "[out] hello\n[err] warn\n[out] \n[out]   x\n");
}

TEST_F(LogFile, WithoutAFileLinesAreDropped) {
  // A directory in place of the file makes opening fail.
  fs::create_directories(m_dir / "sidecar.log");
  SidecarLog log = SidecarLog::open(m_dir, "sidecar.log");
  EXPECT_FALSE(log.has_file());
  // Nothing is checked after this call: the test passes if writing to a log without a file simply
  // returns.
  write_log_line(log, "out", "lost\n");
}

// A log folder set outside the home may lie where other users can write: whatever another user
// put on the way must neither receive the log nor be followed elsewhere.
TEST_F(LogFile, NothingPlantedOnTheWayIsUsed) {
  const fs::path below = "Library/Logs/Corvanta/sidecar.log";
  const fs::path elsewhere = m_dir / "elsewhere";
  // Mirrors the folders below "Library", so a followed folder link would find its way complete and
  // leave a sidecar.log here, where the loop looks for it.
  fs::create_directories(elsewhere / "Logs" / "Corvanta");
  // The file link points at this file. Its text would change if the log were written through the
  // link.
  std::ofstream(elsewhere / "target") << "keep";
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> plant;
    bool needs_root;
  };
  // lchown changes the entry itself, never what a link points to, and giving a file to another
  // user needs root. A failed assertion leaves just this lambda, not the test.
  const auto chown_other = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  };
  const Case cases[] = {
      {"folder link",
       [&](const fs::path& base) { fs::create_directory_symlink(elsewhere, base / "Library"); },
       false},
      {"file link",
       [&](const fs::path& base) {
         fs::create_directories(base / below.parent_path());
         fs::create_symlink(elsewhere / "target", base / below);
       },
       false},
      {"fifo",
       [&](const fs::path& base) {
         fs::create_directories(base / below.parent_path());
         // Opening a FIFO for writing normally blocks until a reader appears, so an open that
         // doesn't allow for this would hang the test.
         ASSERT_EQ(::mkfifo((base / below).c_str(), 0666), 0);
       },
       false},
      {"folder of another user",
       [&](const fs::path& base) {
         fs::create_directories(base / "Library" / "Logs");
         // The folder "Logs" inside still belongs to the current user, so looking at the innermost
         // existing folder alone would miss this case.
         chown_other(base / "Library");
       },
       true},
      {"file of another user",
       [&](const fs::path& base) {
         fs::create_directories(base / below.parent_path());
         std::ofstream(base / below) << "";
         chown_other(base / below);
       },
       true},
      {"base of another user", [&](const fs::path& base) { chown_other(base); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root, the last three cases are passed over and the test isn't reported as skipped.
    // Such a run covers the two links and the FIFO.
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path base = m_dir / "base";
    fs::create_directory(base);
    c.plant(base);
    SidecarLog log = SidecarLog::open(base, below);
    EXPECT_FALSE(log.has_file());
    // Written even though opening was refused, to show that the record is dropped and reaches
    // neither the target nor the mirrored folders.
    write_log_line(log, "out", "secret\n");
    EXPECT_EQ(contents(elsewhere / "target"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "Logs" / "Corvanta" / "sidecar.log"));
    // Clears the way for the next case, which creates the base anew. remove_all deletes a link
    // without following it, so elsewhere keeps its contents for the later cases.
    fs::remove_all(base);
  }
}

// Unlike the other log tests, the base itself doesn't exist yet, so both it and the folder below
// it have to be created.
TEST_F(LogFile, MakesAMissingBaseAndKeepsEverythingPrivate) {
  const fs::path base = m_dir / "state";
  {
    SidecarLog log = SidecarLog::open(base, "Corvanta/sidecar.log");
    ASSERT_TRUE(log.has_file());
    write_log_line(log, "out", "here");
  }
  EXPECT_EQ(contents(base / "Corvanta/sidecar.log"), "[out] here\n");
  const auto mode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask removes the file type bits, leaving the permissions with the set-id and sticky
    // bits, so an unexpected one of those fails too.
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode(base), 0700u);
  EXPECT_EQ(mode(base / "Corvanta"), 0700u);
  EXPECT_EQ(mode(base / "Corvanta/sidecar.log"), 0600u);
  // An empty base gives no file; joined with the name it would be a path relative to the working
  // directory.
  EXPECT_FALSE(SidecarLog::open("", "sidecar.log").has_file());
}

// Title and message are compared whole, so any change of wording, spacing or line breaks has to be
// repeated here.
TEST(FatalDialogTexts, MatchTheFixedWording) {
  EXPECT_EQ(sidecar_missing_text("no exe"),
            (FatalDialogText{"Sidecar missing",
                             "Corvanta could not locate its bundled server binary: no exe"}));
  EXPECT_EQ(spawn_failed_text("No such file or directory (os error 2)"),
            (FatalDialogText{"Failed to start Corvanta",
                             "Could not launch the embedded server: No such file or directory "
                             "(os error 2)"}));
  EXPECT_EQ(health_timeout_text(),
            (FatalDialogText{"Server didn't start",
                             "The embedded Corvanta server didn't come up within 15 seconds. "
                             "Please relaunch the app."}));

  const fs::path log = "/tmp/Library/Logs/Corvanta/sidecar.log";
  // Exit code 0 gives no text at all. Codes 1 and 2 have their own, and just the one for 1
  // includes the log path.
  EXPECT_EQ(sidecar_exit_text(0, log), std::nullopt);
  EXPECT_EQ(
      sidecar_exit_text(1, log),
      (FatalDialogText{"Corvanta couldn't start",
                       "The embedded server crashed during boot.\n\nThis is usually a "
                       "packaging issue (e.g. a missing native module). Please attach the "
                       "sidecar log when reporting:\n\n/tmp/Library/Logs/Corvanta/sidecar.log"}));
  EXPECT_EQ(sidecar_exit_text(2, log),
            (FatalDialogText{"Port 4890 in use",
                             "Corvanta can't start because port 4890 is already in use.\n\nQuit "
                             "the conflicting Corvanta (or npm CLI) instance and try again."}));
  // Codes without a text of their own share one that shows the signed number, such as "code -1".
  // The smallest value is written as a subtraction because 2147483648 doesn't fit an int, and a
  // wider type would leave the list without a common element type.
  for (std::int32_t code : {3, -1, 255, -2147483647 - 1}) {
    EXPECT_EQ(
        sidecar_exit_text(code, log),
        (FatalDialogText{"Corvanta stopped", "The embedded server exited unexpectedly (code " +
                                                 std::to_string(code) + "). Please relaunch."}));
  }
}

// The byte 0xFF can't occur in UTF-8, so it is shown as U+FFFD (EF BF BD) while the rest of the
// path stays as it was.
TEST(FatalDialogTexts, LogPathWithInvalidUtf8IsShownWithReplacement) {
  auto text = sidecar_exit_text(1, "/home/\xff/Library/Logs/Corvanta/sidecar.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->message.ends_with("\n\n/home/\xEF\xBF\xBD/Library/Logs/Corvanta/sidecar.log"));
}

TEST_F(LogFile, SymlinkAnywhereOnTheLaunchPathIsRejected) {
  fs::create_directories(m_dir / "real" / "bin");
  std::ofstream(m_dir / "real" / "bin" / "shell") << "x";
  fs::create_directory_symlink(m_dir / "real", m_dir / "dirlink");
  fs::create_symlink(m_dir / "real" / "bin" / "shell", m_dir / "real" / "bin" / "filelink");
  EXPECT_TRUE(reject_symlink_components(m_dir / "real" / "bin" / "shell"));
  // This leads to the very file accepted above, but through a linked folder, so the result depends
  // on the way taken and not on where it ends.
  auto through_dir = reject_symlink_components(m_dir / "dirlink" / "bin" / "shell");
  ASSERT_FALSE(through_dir);
  EXPECT_NE(through_dir.error().message.find((m_dir / "dirlink").string()), std::string::npos);
  EXPECT_FALSE(reject_symlink_components(m_dir / "real" / "bin" / "filelink"));
  // A path that doesn't exist is an error too, not a path free of links.
  EXPECT_FALSE(reject_symlink_components(m_dir / "real" / "missing"));
}

TEST(LocateSidecar, NamesTheServerBesideTheRunningExecutable) {
  auto located = locate_sidecar(current_process_arguments());
  if (!located) GTEST_SKIP() << "test binary reached through a link: " << located.error().message;
  // Just the name and the folder are compared; whether the server file exists isn't checked here.
  EXPECT_EQ(located->filename(), "corvanta-server");
  // /proc/self/exe links to the running executable. fs::equivalent compares the folders
  // themselves, so two spellings of one folder match.
  EXPECT_TRUE(
      fs::equivalent(located->parent_path(), fs::read_symlink("/proc/self/exe").parent_path()));
}

}  // namespace
}  // namespace corvanta
