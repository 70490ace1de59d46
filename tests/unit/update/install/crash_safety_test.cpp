#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "delta_fixtures.h"
#include "install_fixtures.h"
#include "update/install/bundle_marker.h"
#include "update/install/install_update_bundle.h"
#include "update/install/staging_record.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::list_tree;
using testing::make_bundle_archive;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// No process holds the lock of a staging record in `folder`.
bool all_records_free(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().ends_with(".record")) continue;
    const UniqueFd record(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (record && ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) return false;
  }
  return true;
}

UniqueFd open_dir(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Runs `work` in a child process and answers how it ended (a wait status), within 60 s.
int run_in_child(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the install did not end";
      break;
    }
    ::usleep(2000);
  }
  return status;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = root.path() / "apps";
    bundle = apps / "Corvanta";
    write_file(bundle / "corvanta", "#!/bin/sh\necho old\n", 0755);
    write_file(bundle / "lib/old-only.so", std::string(200000, 'o'));
    write_file(bundle / kBundleMarkerName, testing::bundle_marker_text("2.0.8"));
    write_file(apps / "beside.txt", "mine");
    old_tree = list_tree(bundle);
  }

  InstallEnvironment environment() {
    return InstallEnvironment{.identifier = std::string(testing::kTestIdentifier)};
  }

  std::string new_archive(const std::string& version) {
    return make_bundle_archive("New", "corvanta-next", version);
  }

  // Installs `version` over `bundle` in a child that is killed at `step`; the child's status.
  int install_killed_at(InstallStep step, const std::string& version,
                        const InstallEnvironment& env) {
    return run_in_child([&] {
      kill_installs_at(step);
      (void)install_update_bundle(bundle, new_archive(version), "", {}, env);
    });
  }

  TempDir root;
  fs::path apps;
  fs::path bundle;
  std::vector<std::string> old_tree;
  const std::vector<std::string> new_tree = {
      "Contents/",           "Contents/Info.plist",
      "Contents/MacOS/",     "Contents/MacOS/corvanta-next",
      "Contents/Resources/", "Contents/Resources/version.txt",
      "corvanta-bundle.json"};
};

// A kill at any step leaves the complete old or the complete new bundle, never a mix; what the
// killed install left beside it goes with the next install, which succeeds.
TEST_F(CrashSafetyTest, AKillAtAnyStepLeavesOneWholeBundleAndTheNextUpdateSucceeds) {
  struct Case {
    InstallStep step;
    bool new_in_place;
  };
  const Case cases[] = {
      {InstallStep::BeforeUnpack, false}, {InstallStep::MidUnpack, false},
      {InstallStep::Unpacked, false},     {InstallStep::Swapped, true},
      {InstallStep::BeforeDelete, true},  {InstallStep::MidDelete, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(install_step_name(c.step)));
    // Each round starts from the old bundle.
    fs::remove_all(bundle);
    SetUp();
    const std::string killed_version = "3.0." + std::to_string(round++);
    const int status = install_killed_at(c.step, killed_version, environment());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    if (c.new_in_place) {
      EXPECT_EQ(list_tree(bundle), new_tree);
      EXPECT_EQ(read_bundle_marker(bundle)->version, killed_version);
    } else {
      EXPECT_EQ(list_tree(bundle), old_tree);
      EXPECT_EQ(read_file(bundle / "corvanta"), "#!/bin/sh\necho old\n");
    }
    // The killed install's folder and record are still there, and nothing else is new.
    const auto left = testing::leftover_work_directories(apps);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(names_in(apps),
                ElementsAre(staging_record_name(left[0]), "Corvanta", "beside.txt", left[0]));

    auto next = install_update_bundle(bundle, new_archive("9.0.0"), "", {}, environment());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(read_bundle_marker(bundle)->version, "9.0.0");
    EXPECT_THAT(names_in(apps), ElementsAre("Corvanta", "beside.txt"));
  }
}

// On a file system that cannot exchange two folders the old bundle is renamed aside and the new
// one into place, by a child process that a kill of the install does not stop. A kill at any
// step leaves one whole bundle at the bundle path and what the next start removes; only both
// processes stopped between the two renames (a power cut) leave the path empty, with the old
// bundle whole in the aside folder, and then nothing is removed until it is put back.
TEST_F(CrashSafetyTest, WithoutAnExchangeAKillLeavesOneWholeBundleOrBothBesideItsPath) {
  enum class Outcome { Old, New, BothAside };
  struct Case {
    InstallStep step;
    Outcome outcome;
  };
  const Case cases[] = {
      {InstallStep::BeforeUnpack, Outcome::Old},     {InstallStep::MidUnpack, Outcome::Old},
      {InstallStep::Unpacked, Outcome::Old},         {InstallStep::RenamesStarted, Outcome::New},
      {InstallStep::MidRenames, Outcome::BothAside}, {InstallStep::Swapped, Outcome::New},
      {InstallStep::BeforeDelete, Outcome::New},     {InstallStep::MidDelete, Outcome::New},
  };
  auto without_exchange = [&] {
    InstallEnvironment env = environment();
    env.without_exchange = true;
    return env;
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(install_step_name(c.step)));
    fs::remove_all(bundle);
    SetUp();
    const std::string killed_version = "3.0." + std::to_string(round++);
    const int status = install_killed_at(c.step, killed_version, without_exchange());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The renames may go on without the killed install, in a process that holds its record's
    // lock until it ends: wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all_records_free(apps) && std::chrono::steady_clock::now() < deadline) ::usleep(2000);

    auto left = testing::leftover_work_directories(apps);
    std::sort(left.begin(), left.end());
    const fs::path aside = apps / left.front();  // "corvanta-update-backup-" sorts first
    const fs::path staging = apps / left.back();
    const UniqueFd folder = open_dir(apps);
    switch (c.outcome) {
      case Outcome::Old:
        EXPECT_EQ(list_tree(bundle), old_tree);
        ASSERT_EQ(left.size(), 1u);
        break;
      case Outcome::New:
        EXPECT_EQ(list_tree(bundle), new_tree);
        EXPECT_EQ(read_bundle_marker(bundle)->version, killed_version);
        // Only the aside folder, with what is left of the old bundle.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].starts_with(kAsidePrefix)) << left[0];
        break;
      case Outcome::BothAside:
        EXPECT_FALSE(fs::exists(bundle));
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(list_tree(aside), old_tree);
        EXPECT_EQ(list_tree(staging), new_tree);
        // Neither is removed: together they are all that is left of the bundle.
        EXPECT_THAT(remove_interrupted_installs(folder.get()), IsEmpty());
        EXPECT_EQ(list_tree(aside), old_tree);
        EXPECT_EQ(list_tree(staging), new_tree);
        // Put back by hand, as README says; the staging folder then goes like any other.
        fs::rename(aside, bundle);
        left = {left.back()};
        break;
    }
    EXPECT_THAT(remove_interrupted_installs(folder.get()), ElementsAre(left[0]));
    EXPECT_THAT(names_in(apps), ElementsAre("Corvanta", "beside.txt"));

    auto next = install_update_bundle(bundle, new_archive("9.0.0"), "", {}, without_exchange());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(read_bundle_marker(bundle)->version, "9.0.0");
    EXPECT_THAT(names_in(apps), ElementsAre("Corvanta", "beside.txt"));
  }
}

// The same for an update that comes as a delta: its rebuild is killed after its first file as
// an archive's unpacking is. The bundle holds the old release or the one the delta makes, byte
// for byte; the next update removes what the killed one left.
TEST_F(CrashSafetyTest, AKillAtAnyStepOfADeltasRebuildLeavesOneWholeBundle) {
  const std::string old_archive = testing::release_archive(testing::old_release_files(), "2.0.8");
  testing::BundleFiles new_files = testing::old_release_files();
  new_files.files["data/catalog.json"] += "\n";
  const std::string next_archive = testing::release_archive(new_files, "2.0.9");
  const std::string delta =
      testing::make_test_delta(old_archive, next_archive, root.path() / "make");
  testing::MinisignKeys keys;
  const std::string signature =
      testing::base64(keys.sign(delta, false, testing::delta_comment_text("2.0.8", "2.0.9")));
  const auto old_snapshot =
      testing::tree_snapshot(testing::unpack_release(old_archive, root.path() / "old"));
  const auto new_snapshot =
      testing::tree_snapshot(testing::unpack_release(next_archive, root.path() / "new"));
  ASSERT_NE(old_snapshot, new_snapshot);

  struct Case {
    InstallStep step;
    bool new_in_place;
  };
  const Case cases[] = {
      {InstallStep::BeforeUnpack, false}, {InstallStep::MidUnpack, false},
      {InstallStep::Unpacked, false},     {InstallStep::Swapped, true},
      {InstallStep::BeforeDelete, true},  {InstallStep::MidDelete, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(install_step_name(c.step)));
    fs::remove_all(apps);
    const fs::path installed = testing::unpack_release(old_archive, apps);
    const int status = run_in_child([&] {
      kill_installs_at(c.step);
      (void)install_update_bundle(installed, delta, signature, ReleaseClaim{.version = "2.0.9"},
                                  environment());
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(testing::tree_snapshot(installed), c.new_in_place ? new_snapshot : old_snapshot);
    const auto left = testing::leftover_work_directories(apps);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(names_in(apps), ElementsAre(staging_record_name(left[0]), "Corvanta", left[0]));

    auto next = install_update_bundle(installed, new_archive("9.0.0"), "", {}, environment());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(read_bundle_marker(installed)->version, "9.0.0");
    EXPECT_THAT(names_in(apps), ElementsAre("Corvanta"));
  }
}

// The next start removes what a killed install left, before any update runs.
TEST_F(CrashSafetyTest, TheNextStartRemovesWhatAKilledInstallLeft) {
  const int status = install_killed_at(InstallStep::MidDelete, "3.0.0", environment());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const auto left = testing::leftover_work_directories(apps);
  ASSERT_EQ(left.size(), 1u);
  const UniqueFd folder = open_dir(apps);
  EXPECT_THAT(remove_interrupted_installs(folder.get()), ElementsAre(left[0]));
  EXPECT_THAT(names_in(apps), ElementsAre("Corvanta", "beside.txt"));
  EXPECT_EQ(read_bundle_marker(bundle)->version, "3.0.0");
}

// Only a folder its record proves an install's own is removed; anything else of that shape stays.
TEST_F(CrashSafetyTest, LeavesAloneEveryFolderItCannotProveItsOwn) {
  const UniqueFd folder = open_dir(apps);
  const FileIdentity old_bundle = *identity_at(folder.get(), "Corvanta");
  auto made = [&](bool describe) {
    auto record = StagingRecord::make(folder.get());
    EXPECT_TRUE(record) << record.error().message;
    if (describe) {
      EXPECT_TRUE(record->describe(*identity_at(folder.get(), record->folder_name()), old_bundle));
    }
    return std::move(*record);
  };

  // Proven: removed, record and all.
  StagingRecord ours = made(true);
  write_file(apps / ours.folder_name() / "corvanta", "partial");
  const std::string ours_name = ours.folder_name();
  // Found later by name: an install that ended without removing its record.
  {
    StagingRecord released = std::move(ours);
    (void)released;
  }

  // A folder of the same shape without a record, as another program or user could leave.
  write_file(apps / "corvanta-update-staging-AAAAAA/corvanta", "#!/bin/sh\nevil\n", 0755);
  // A record whose folder was swapped for another one (a copy has another inode).
  StagingRecord swapped = made(true);
  const std::string swapped_name = swapped.folder_name();
  fs::rename(apps / swapped_name, apps / "moved");
  write_file(apps / swapped_name / "corvanta", "planted");
  // A running install: it holds its record's lock.
  StagingRecord running = made(true);
  write_file(apps / running.folder_name() / "corvanta", "unpacking");
  // Killed before the record was written: only an empty folder may go with it.
  StagingRecord unfinished_empty = made(false);
  StagingRecord unfinished_full = made(false);
  write_file(apps / unfinished_full.folder_name() / "corvanta", "?");
  // A link named like a staging folder, with a record naming what it points to.
  StagingRecord linked = made(true);
  const std::string linked_name = linked.folder_name();
  fs::rename(apps / linked_name, apps / "target");
  fs::create_directory_symlink(apps / "target", apps / linked_name);

  // Every record but the running install's is closed, as after a kill.
  const std::string running_name = running.folder_name();
  const std::string empty_name = unfinished_empty.folder_name();
  const std::string full_name = unfinished_full.folder_name();
  auto close_record = [&](StagingRecord& record) {
    StagingRecord closed = std::move(record);
    (void)closed;
  };
  // Moving out of a record closes its descriptor without deleting the file.
  close_record(swapped);
  close_record(unfinished_empty);
  close_record(unfinished_full);
  close_record(linked);

  auto removed = remove_interrupted_installs(folder.get());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {ours_name, empty_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(apps / ours_name));
  EXPECT_FALSE(fs::exists(apps / staging_record_name(ours_name)));
  EXPECT_FALSE(fs::exists(apps / empty_name));
  EXPECT_EQ(read_file(apps / "corvanta-update-staging-AAAAAA/corvanta"), "#!/bin/sh\nevil\n");
  EXPECT_EQ(read_file(apps / swapped_name / "corvanta"), "planted");
  EXPECT_EQ(read_file(apps / running_name / "corvanta"), "unpacking");
  EXPECT_EQ(read_file(apps / full_name / "corvanta"), "?");
  EXPECT_TRUE(fs::is_symlink(apps / linked_name));
  EXPECT_TRUE(fs::exists(apps / "target"));
  EXPECT_EQ(read_file(bundle / "corvanta"), "#!/bin/sh\necho old\n");
  running.remove();
}

// Another user's folder and record of the right shape are not this user's to remove.
TEST_F(CrashSafetyTest, AnotherUsersStagingFolderStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const UniqueFd folder = open_dir(apps);
  auto record = StagingRecord::make(folder.get());
  ASSERT_TRUE(record);
  const std::string name = record->folder_name();
  ASSERT_TRUE(
      record->describe(*identity_at(folder.get(), name), *identity_at(folder.get(), "Corvanta")));
  {
    StagingRecord closed = std::move(*record);
    (void)closed;
  }
  ASSERT_EQ(::chown((apps / name).c_str(), 65534, 65534), 0);
  EXPECT_THAT(remove_interrupted_installs(folder.get()), IsEmpty());
  ASSERT_EQ(::chown((apps / name).c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((apps / staging_record_name(name)).c_str(), 65534, 65534), 0);
  EXPECT_THAT(remove_interrupted_installs(folder.get()), IsEmpty());
  EXPECT_TRUE(fs::exists(apps / name));
}

// The bundle's file system is full: the install says so, the bundle is untouched and nothing is
// left beside it. A small tmpfs in a mount namespace of this test's own process.
TEST_F(CrashSafetyTest, AFullDiskFailsNamingTheLackOfSpaceAndLeavesNothing) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  const fs::path small = root.path() / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0);
  const fs::path tiny_bundle = small / "Corvanta";
  write_file(tiny_bundle / "corvanta", "#!/bin/sh\necho old\n", 0755);
  write_file(tiny_bundle / kBundleMarkerName, testing::bundle_marker_text("2.0.8"));
  const auto before = list_tree(small);

  struct Case {
    const char* what;
    std::size_t filler;  // bytes written beside the bundle first
  };
  for (const Case& c : {Case{"the archive does not fit", 0},
                        Case{"not even the staging record fits", std::size_t(1) << 20}}) {
    SCOPED_TRACE(c.what);
    if (c.filler) {
      const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::string block(4096, 'f');
      for (std::size_t done = 0; done < c.filler; done += block.size())
        if (::write(fd, block.data(), block.size()) <= 0) break;
      ::close(fd);
    }
    auto archive = testing::make_tar({
        {.path = "New/", .type = testing::TarEntry::Type::Directory, .mode = 0755},
        {.path = "New/corvanta-bundle.json", .content = testing::bundle_marker_text("3.0.0")},
        {.path = "New/big.bin", .content = std::string(1 << 20, 'b')},
    });
    auto installed = install_update_bundle(tiny_bundle, archive, "", {}, environment());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, kNoSpaceText);
    std::vector<std::string> now = list_tree(small);
    std::erase(now, "filler");
    EXPECT_EQ(now, before);
    EXPECT_EQ(read_file(tiny_bundle / "corvanta"), "#!/bin/sh\necho old\n");
  }
}

}  // namespace
}  // namespace corvanta
