/*
 * Exercises how an update is installed with raised rights and how the program is started again
 * afterwards. The first part sends a signature and archive through the runner to a recording
 * program and reads back what arrived, with environment variables carrying the output path and the
 * replies wanted from it. The middle part derives the path to relaunch from the running program's
 * path, the property list of a bundle or a launcher beside it. The last part starts a real child
 * process and checks the arguments it got. Files live in a temporary folder made by each test that
 * needs one.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/clean_spawn.h"
#include "base/process_arguments.h"
#include "install_fixtures.h"
#include "platform/privileged_runner.h"
#include "privileged_fixtures.h"
#include "update/install/bundle_executable.h"
#include "update/install/privileged_install.h"
#include "update/install/relaunch.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::kHostileNames;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_recording_program;

TEST(PrivilegedStep, StartsTheInstalledShellInOneFixedFormWithTheUpdateOnItsInput) {
  // The flag must come directly after the program path, and the downgrade word may only follow it
  // as the last argument.
  EXPECT_EQ(privileged_install_request({"/opt/corvanta/corvanta", "--corvanta-privileged-install"}),
            Downgrades::Refused);
  EXPECT_EQ(privileged_install_request(
                {"/opt/corvanta/corvanta", "--corvanta-privileged-install", "--allow-downgrades"}),
            Downgrades::Allowed);
  // Near misses are refused outright: an extra path, the two words swapped, a trailing argument,
  // another word in front, or a value joined to the flag.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"/opt/corvanta/corvanta"},
           {"/opt/corvanta/corvanta", "--corvanta-privileged-install", "/tmp/x"},
           {"/opt/corvanta/corvanta", "--allow-downgrades", "--corvanta-privileged-install"},
           {"/opt/corvanta/corvanta", "--corvanta-privileged-install", "--allow-downgrades", "x"},
           {"/opt/corvanta/corvanta", "--other", "--corvanta-privileged-install"},
           {"/opt/corvanta/corvanta", "--corvanta-privileged-install=1"}})
    EXPECT_FALSE(is_privileged_install_request(arguments)) << arguments.size();

  TempDir dir;
  // The same output file serves every run below, so each comparison also shows that nothing from
  // an earlier run remains in it.
  const fs::path out = dir.path() / "out";
  ::setenv("CORVANTA_TEST_OUT", out.c_str(), 1);
  auto runner = make_privileged_runner({});
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path executable = dir.path() / ("shell " + name);
    // The calls after the loop write no program of their own; they need kHostileNames to contain
    // "Corvanta.app", whose program is still in the folder.
    write_recording_program(executable);
    EXPECT_EQ(privileged_install_arguments(executable),
              (std::vector<std::string>{executable.string(), "--corvanta-privileged-install"}));
    // Larger than the 65536 bytes a Linux pipe holds by default, so delivery cannot depend on the
    // whole archive fitting in a pipe at once.
    const std::string archive(200000, 'a');
    auto done = runner->install_update(executable, "c2lnbmF0dXJl", archive, Downgrades::Refused);
    ASSERT_TRUE(done) << done.error().message;
    // One "arg=" line stands for each argument, followed by the input: the signature, a newline,
    // then the archive bytes unchanged.
    EXPECT_EQ(read_file(out), "arg=--corvanta-privileged-install\nc2lnbmF0dXJl\n" + archive);
    EXPECT_FALSE(done->left_behind);
  }
  // The page's downgrade intent travels only as the fixed second form; the step's report of a
  // folder it had to leave comes back on its output.
  ::setenv("CORVANTA_TEST_LEFT", "/opt/corvanta-update-staging-abcdef", 1);
  auto done =
      runner->install_update(dir.path() / "shell Corvanta.app", "c2ln", "a", Downgrades::Allowed);
  ::unsetenv("CORVANTA_TEST_LEFT");
  // CORVANTA_TEST_LEFT is already unset here, because a failing ASSERT returns from the test and
  // would leave it set for later ones.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(out), "arg=--corvanta-privileged-install\narg=--allow-downgrades\nc2ln\na");
  EXPECT_EQ(done->left_behind, fs::path("/opt/corvanta-update-staging-abcdef"));
  // A dismissed prompt or a failed step is a failure.
  ::setenv("CORVANTA_TEST_STATUS", "126", 1);
  // The program and the form of the input match runs that succeeded above, so the exit status
  // alone has to turn the result into an error.
  EXPECT_FALSE(
      runner->install_update(dir.path() / "shell Corvanta.app", "s", "a", Downgrades::Refused));
  ::unsetenv("CORVANTA_TEST_STATUS");
  ::unsetenv("CORVANTA_TEST_OUT");
}

std::string binary_plist(const std::string& executable) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the string node, so freeing the dictionary later frees both.
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(executable.c_str()));
  char* data = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  // The length is passed explicitly because binary lists contain zero bytes, which would cut a C
  // string short. The copy must be made before the buffer is freed.
  std::string out(data, length);
  plist_to_bin_free(data);
  plist_free(dict);
  return out;
}

TEST(BundleExecutable, ReadsXmlAndBinaryPropertyLists) {
  EXPECT_EQ(read_bundle_executable_name(testing::info_plist_xml("corvanta-next")), "corvanta-next");
  const std::string binary = binary_plist("corvanta-bin");
  // Guards the fixture: without the binary header the next check would not cover the binary
  // format.
  EXPECT_TRUE(binary.starts_with("bplist00"));
  EXPECT_EQ(read_bundle_executable_name(binary), "corvanta-bin");

  EXPECT_EQ(read_bundle_executable_name(""), std::nullopt);
  EXPECT_EQ(read_bundle_executable_name("not a plist"), std::nullopt);
  EXPECT_EQ(read_bundle_executable_name(
                "<plist version=\"1.0\"><array><string>x</string></array></plist>"),
            std::nullopt);
  // The key is present but holds an integer; it gives no name instead of being converted to "3".
  EXPECT_EQ(
      read_bundle_executable_name(
          "<plist "
          "version=\"1.0\"><dict><key>CFBundleExecutable</key><integer>3</integer></dict></plist>"),
      std::nullopt);
  EXPECT_EQ(read_bundle_executable_name(
                "<plist version=\"1.0\"><dict><key>Other</key><string>x</string></dict></plist>"),
            std::nullopt);
}

TEST(BundleExecutable, ChoosesTheProgramToRelaunch) {
  TempDir dir;
  const fs::path macos = dir.path() / "Corvanta.app/Contents/MacOS";
  const fs::path running = macos / "corvanta";
  // Only folders are created, no programs, so the expected paths must follow from the layout and
  // the list without the target existing.
  fs::create_directories(macos);

  struct Case {
    std::string name;
    std::optional<std::string> plist;  // nothing: no Info.plist at all
    fs::path expected;
  };
  // A name is used only when it stays inside the MacOS folder. Joined to that folder, "../../evil"
  // would lead to Corvanta.app/evil, so the running program is kept, as it is for an empty name.
  const std::vector<Case> cases = {
      {"no Info.plist", std::nullopt, running},
      {"xml names a new executable", testing::info_plist_xml("corvanta-next"),
       macos / "corvanta-next"},
      {"binary names a new executable", binary_plist("corvanta-bin"), macos / "corvanta-bin"},
      {"unreadable list", "garbage", running},
      {"name with a slash", testing::info_plist_xml("../../evil"), running},
      {"empty name", testing::info_plist_xml(""), running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the list of the previous case; on the first pass there is none, which fs::remove
    // accepts.
    fs::remove(macos.parent_path() / "Info.plist");
    if (c.plist) write_file(macos.parent_path() / "Info.plist", *c.plist);
    EXPECT_EQ(relaunch_executable(running), c.expected);
  }

  // Outside a bundle layout the list is not consulted even when one lies next to it.
  write_file(dir.path() / "bin/Info.plist", testing::info_plist_xml("other"));
  EXPECT_EQ(relaunch_executable(dir.path() / "bin/corvanta"), dir.path() / "bin/corvanta");
  fs::create_directories(dir.path() / "Other/MacOS");
  write_file(dir.path() / "Other/Info.plist", testing::info_plist_xml("other"));
  // The list lies one folder above the program's, as in a bundle, but that folder is called Other
  // instead of Contents.
  EXPECT_EQ(relaunch_executable(dir.path() / "Other/MacOS/corvanta"),
            dir.path() / "Other/MacOS/corvanta");
}

// A Linux bundle's full shell is relaunched the way users start it, through the launcher.
TEST(BundleExecutable, RelaunchesTheFullShellThroughTheLauncherBesideIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "Corvanta";
  struct Case {
    std::string name;
    std::string running;
    std::optional<fs::perms> launcher;  // nothing: no launcher beside it
    std::string expected;
  };
  // The launcher is chosen only if it is executable and the running program is corvanta-shell;
  // otherwise the running path comes back unchanged.
  const std::vector<Case> cases = {
      {"launcher beside the full shell", "corvanta-shell", fs::perms::owner_all, "corvanta"},
      {"no launcher", "corvanta-shell", std::nullopt, "corvanta-shell"},
      {"launcher not executable", "corvanta-shell", fs::perms::owner_read, "corvanta-shell"},
      {"another program", "corvanta-headless", fs::perms::owner_all, "corvanta-headless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the launcher from the first case would still be there for the case that
    // expects none.
    fs::remove_all(folder);
    write_file(folder / c.running, "#!/bin/sh\n", 0755);
    if (c.launcher) {
      write_file(folder / "corvanta", "#!/bin/sh\n", 0755);
      fs::permissions(folder / "corvanta", *c.launcher);
    }
    EXPECT_EQ(relaunch_executable(folder / c.running), folder / c.expected);
  }
}

TEST(Relaunch, StartsTheProgramWithTheGivenArguments) {
  TempDir dir;
  const fs::path program = dir.path() / "record";
  const fs::path out = dir.path() / "args.txt";
  // The script ends each argument with a bar, so an empty one stays visible, and moves the
  // finished file into place so that args.txt never appears half written.
  write_file(program,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"" + out.string() +
                 ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n",
             0755);
  auto pid = start_detached(program, {"--alpha", "two words", ""});
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // Waiting works only because the started process is a direct child of this one; it also ensures
  // the script is done before its output is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(read_file(out), "--alpha|two words||");

  // A program that cannot be started is reported to the caller as an error, not as a process that
  // exits early.
  auto missing = start_detached(dir.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, errno_text(ENOENT));
}

TEST(Relaunch, ArgumentsLeaveOutTheProgramPath) {
  auto arguments = arguments_after_program(current_process_arguments());
  // gtest's discovery runs each case with a --gtest_filter argument; the program path is gone.
  for (const auto& argument : arguments)
    EXPECT_FALSE(argument.ends_with("update_install_tests")) << argument;
}

}  // namespace
}  // namespace corvanta
