/*
 * Runs the bundle install against real folders in temporary directories and checks what is left on
 * disk afterwards. The fixture lays out an installed bundle and an empty work folder, a test hands
 * install_update_bundle an archive built in memory, and the resulting tree, the error text and the
 * leftovers in the work folder are compared. For a parent folder without write permission, the
 * install runs on a worker thread while the test's own thread plays the UI thread and executes the
 * closures queued for it. A fake privileged runner then records how it was called and either swaps
 * the folders or refuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/diagnostics.h"
#include "install_fixtures.h"
#include "update/install/archive_paths.h"
#include "update/install/install_update_bundle.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::list_tree;
using testing::make_bundle_archive;
using testing::make_tar;
using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using testing::write_file;

TEST(ArchivePaths, DropsTheFirstComponentAndRefusesEscapes) {
  struct Case {
    std::string path;
    std::string expected;  // "!" marks a refusal
  };
  // An empty result means the entry is the bundle folder itself. Repeated slashes and "." parts
  // vanish, but ".." is refused wherever it stands: "Other.app/Contents/.." would still end inside
  // the bundle and is rejected all the same.
  const std::vector<Case> cases = {
      {"Corvanta.app/Contents/MacOS/corvanta", "Contents/MacOS/corvanta"},
      {"Other.app/Contents/", "Contents"},
      {"Other.app/", ""},
      {"Other.app", ""},
      {"./Other.app/Contents/Info.plist", "Contents/Info.plist"},
      {"Other.app//Contents/./Info.plist", "Contents/Info.plist"},
      {"/etc/passwd", "!"},
      {"Other.app/../../etc/passwd", "!"},
      {"Other.app/Contents/..", "!"},
      {"../outside", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) {
    auto stripped = strip_bundle_component(c.path);
    if (c.expected == "!") {
      EXPECT_FALSE(stripped) << c.path;
    } else {
      ASSERT_TRUE(stripped) << c.path << ": " << stripped.error().message;
      EXPECT_EQ(*stripped, c.expected) << c.path;
    }
  }
  // A path that strips to nothing is fine for an entry but not for a hard link, whose target has
  // to be something inside the bundle.
  EXPECT_FALSE(strip_hardlink_target("Other.app/"));
  EXPECT_FALSE(strip_hardlink_target("/etc/passwd"));
  EXPECT_EQ(strip_hardlink_target("Other.app/Contents/a").value_or("!"), "Contents/a");
}

// Stands in for the UI thread: the install hands the privileged step to it and waits.
class UiThread {
 public:
  // The returned function keeps a pointer to this object, so the UiThread must outlive it. It
  // blocks until its closure has run, so it must be called from a thread other than the one in
  // pump_until, or it waits forever.
  UiRunner runner() {
    return [this](const std::function<Result<void>()>& fn) -> Result<void> {
      // The promise lives on the waiting thread's stack, and the queued closure refers to it and
      // to `fn` by reference. That holds because this call does not return before the closure has
      // set the answer.
      std::promise<Result<void>> answer;
      auto future = answer.get_future();
      {
        std::lock_guard lock(m_mutex);
        m_queue.push_back([&] { answer.set_value(fn()); });
      }
      m_cv.notify_all();
      return future.get();
    };
  }

  // Runs queued closures on the calling thread until `done` is ready; false on timeout.
  template <typename T>
  bool pump_until(std::future<T>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // The deadline is looked at between closures, so one that is already running is not
    // interrupted.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> next;
      {
        std::unique_lock lock(m_mutex);
        // Nothing signals the condition variable when `done` becomes ready, so the wait is cut to
        // 10 ms and the loop looks at the future again.
        m_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_queue.empty(); });
        if (m_queue.empty()) continue;
        next = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // Runs after the lock is released, so other threads can queue more work while a long closure
      // is busy.
      next();
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
};

// Root may write anywhere; the worker thread gives up that power (capabilities are per thread)
// so a read-only folder refuses it as it refuses a normal user.
void act_as_ordinary_user_on_this_thread() {
  // An ordinary user lacks these capabilities already. For root the change lasts for the rest of
  // the thread, so call this on a worker and not on the test's own thread, which still has to
  // manage the read-only folders.
  if (::geteuid() != 0) return;
  // Process id 0 means the calling thread. Version 3 of the interface spreads the capability bits
  // over two 32-bit words, hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  // Capability n is bit n % 32 of word n / 32. CAP_DAC_OVERRIDE, for example, is 1, so bit 1 of
  // the first word is cleared. The effective set alone changes; the permitted set stays.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Plays the administrator's step and keeps what it saw for the test to inspect. Replace does the
// swap the way a privileged command would, while Cancel refuses before it touches the disk, like a
// dismissed password dialog.
class FakePrivilegedRunner final : public PrivilegedRunner {
 public:
  enum class Behaviour { Replace, Cancel };
  explicit FakePrivilegedRunner(Behaviour behaviour) : m_behaviour(behaviour) {}

  Result<void> replace_bundle(const fs::path& staging, const fs::path& bundle) override {
    calls.push_back({staging, bundle});
    on_ui_thread = std::this_thread::get_id() == ui_thread;
    // Noted before the swap, since the rename below makes the staging path disappear.
    staging_existed = fs::is_directory(staging);
    if (m_behaviour == Behaviour::Cancel) return fail(Error::Kind::PermissionDenied, "dismissed");
    // What the administrator's command does: delete the bundle, move the staging folder in.
    auto parent = bundle.parent_path();
    // Deleting or renaming an entry needs write permission on the folder that holds it. The
    // permission is added for the swap and taken away again, so the folder ends up read-only as
    // the test left it.
    fs::permissions(parent, fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(bundle);
    fs::rename(staging, bundle);
    fs::permissions(parent, fs::perms::owner_write, fs::perm_options::remove);
    return {};
  }

  std::vector<std::pair<fs::path, fs::path>> calls;
  // Initialised with the constructing thread's id, so the runner has to be created on the thread
  // that will pump the queue.
  std::thread::id ui_thread = std::this_thread::get_id();
  bool on_ui_thread = false;
  bool staging_existed = false;

 private:
  Behaviour m_behaviour;
};

// Builds the installed bundle that the tests replace or expect to find unharmed. The environment
// it hands out points at members of the fixture, so it must not be used after the test ends.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = root.path() / "apps" / "Corvanta.app";
    write_file(bundle / "Contents/Info.plist", testing::info_plist_xml("corvanta"));
    write_file(bundle / "Contents/MacOS/corvanta", "#!/bin/sh\necho 1\n", 0755);
    // The archives used here do not contain this file, so it shows whether the old bundle was
    // replaced as a whole or merely written over.
    write_file(bundle / "Contents/Resources/old-only.txt", "old");
    fs::create_directories(work.path());
    // Snapshot for expect_bundle_untouched, taken after the last file is in place.
    original_tree = list_tree(bundle);
  }

  // `run_on_ui` stays empty here; install_from_worker fills it in on its own copy for the tests
  // that pump a queue.
  InstallEnvironment environment(PrivilegedRunner* runner = nullptr) {
    return InstallEnvironment{.privileged = runner,
                              .run_on_ui = {},
                              .diagnostics = &diagnostics,
                              .work_root = work.path()};
  }

  // The tree comparison finds added, missing or renamed entries, and the two reads find files that
  // kept their names but changed their content.
  void expect_bundle_untouched() {
    EXPECT_EQ(list_tree(bundle), original_tree);
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvanta"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(read_file(bundle / "Contents/Resources/old-only.txt"), "old");
  }

  TempDir root;
  TempDir work{"corvanta-install-work-"};
  fs::path bundle;
  std::vector<std::string> original_tree;
  Diagnostics diagnostics;
};

TEST_F(InstallTest, ReplacesTheBundleUnderItsInstalledName) {
  auto archive = make_bundle_archive("Corvanta-2.1.0.app", "corvanta-next", "2.1.0");
  auto installed = install_update_bundle(bundle, archive, environment());
  ASSERT_TRUE(installed) << installed.error().message;

  // The list is exact. It shows that the new files sit under the old folder name, that the old
  // executable is gone, and that no backup or staging folder stays beside the bundle.
  EXPECT_THAT(
      list_tree(root.path() / "apps"),
      ElementsAre("Corvanta.app/", "Corvanta.app/Contents/", "Corvanta.app/Contents/Info.plist",
                  "Corvanta.app/Contents/MacOS/", "Corvanta.app/Contents/MacOS/corvanta-next",
                  "Corvanta.app/Contents/Resources/",
                  "Corvanta.app/Contents/Resources/version.txt"));
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "2.1.0");
  struct stat info {};
  ASSERT_EQ(::stat((bundle / "Contents/MacOS/corvanta-next").c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so a stray one would
  // fail the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle / "Contents/Resources/version.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // "touch" gave the bundle a fresh time; the archive's folders carry 2023's.
  ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
  EXPECT_GT(info.st_mtime, 1700000000 + 86400);
  EXPECT_THAT(testing::leftover_work_directories(work.path()), IsEmpty());
}

TEST_F(InstallTest, KeepsLinksThatStayInsideTheBundle) {
  // The hard link names its target with the archive's own top folder, so that component must be
  // stripped from the target just as from the entry's path. The symbolic link is relative and must
  // be kept as written.
  auto archive = make_tar({
      {.path = "X.app/Contents/MacOS/corvanta", .content = "binary", .mode = 0755},
      {.path = "X.app/Contents/MacOS/current", .type = TarEntry::Type::Symlink, .link = "corvanta"},
      {.path = "X.app/Contents/MacOS/copy",
       .type = TarEntry::Type::Hardlink,
       .link = "X.app/Contents/MacOS/corvanta"},
  });
  auto installed = install_update_bundle(bundle, archive, environment());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/MacOS/current"), "corvanta");
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/copy"), "binary");
  // A count of 2 proves that the two names share one file, which equal contents alone would not.
  EXPECT_EQ(fs::hard_link_count(bundle / "Contents/MacOS/corvanta"), 2u);
}

TEST_F(InstallTest, RefusesMaliciousArchivesAndLeavesTheBundleAlone) {
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "precious");

  struct Case {
    std::string name;
    std::string archive;
  };
  // The first case puts a valid entry before the bad one, so the refusal comes after unpacking has
  // begun and what was already written must be cleared away. The cases that go through links aim
  // at `outside`, where a file that could be overwritten is waiting. "not gzip" is a well-formed
  // plain tar, refused for lack of compression.
  const std::vector<Case> cases = {
      {"absolute path", make_tar({{.path = "X.app/Contents/a", .content = "a"},
                                  {.path = (outside / "evil.txt").string(), .content = "evil"}})},
      {"dot-dot", make_tar({{.path = "X.app/../../outside/evil.txt", .content = "evil"}})},
      {"dot-dot deeper",
       make_tar({{.path = "X.app/Contents/../../../../outside/victim.txt", .content = "evil"}})},
      {"write through a symbolic link",
       make_tar({{.path = "X.app/Contents/link",
                  .type = TarEntry::Type::Symlink,
                  .link = outside.string()},
                 {.path = "X.app/Contents/link/victim.txt", .content = "evil"}})},
      {"write through a relative symbolic link",
       make_tar({{.path = "X.app/up", .type = TarEntry::Type::Symlink, .link = "../../../outside"},
                 {.path = "X.app/up/evil.txt", .content = "evil"}})},
      {"hard link to an absolute path", make_tar({{.path = "X.app/Contents/h",
                                                   .type = TarEntry::Type::Hardlink,
                                                   .link = (outside / "victim.txt").string()}})},
      {"hard link out of the bundle", make_tar({{.path = "X.app/Contents/h",
                                                 .type = TarEntry::Type::Hardlink,
                                                 .link = "X.app/../outside/victim.txt"}})},
      {"special file", make_tar({{.path = "X.app/Contents/pipe", .type = TarEntry::Type::Fifo}})},
      {"top-level file", make_tar({{.path = "X.app", .content = "not a folder"}})},
      {"not gzip", make_tar({{.path = "X.app/Contents/a", .content = "a"}}, false)},
      {"not an archive", std::string("\x1f\x8b this is not gzip at all", 26)},
      {"truncated", make_bundle_archive("X.app", "corvanta", "2").substr(0, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_update_bundle(bundle, c.archive, environment());
    EXPECT_FALSE(installed);
    // The check above is not fatal, so that the disk is still examined when an archive is wrongly
    // accepted. The error may be read only if there is one.
    if (!installed) {
      EXPECT_FALSE(installed.error().message.empty());
    }
    // The cases share one bundle, so damage from one of them would also show up in those that
    // follow.
    expect_bundle_untouched();
    EXPECT_THAT(list_tree(outside), ElementsAre("victim.txt"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
    EXPECT_THAT(testing::leftover_work_directories(work.path()), IsEmpty());
  }
}

TEST_F(InstallTest, AMissingBundleFailsWithTheFileSystemsText) {
  fs::remove_all(bundle);
  auto installed =
      install_update_bundle(bundle, make_bundle_archive("X.app", "corvanta", "2"), environment());
  ASSERT_FALSE(installed);
  // Built from the errno value and not written out, so the test follows the system's own wording.
  EXPECT_EQ(installed.error().message, errno_text(ENOENT));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_THAT(testing::leftover_work_directories(work.path()), IsEmpty());
}

struct FallbackOutcome {
  Result<void> result;
};

// Runs the install on a worker thread that may not write to the read-only folder, with the
// test's thread serving as the UI thread.
Result<void> install_from_worker(const fs::path& bundle, const std::string& archive,
                                 InstallEnvironment environment, UiThread& ui) {
  environment.run_on_ui = ui.runner();
  // The environment is copied into the task, while bundle and archive are captured by reference.
  // The references stay valid because the worker is joined before this function returns.
  std::packaged_task<Result<void>()> task([&, environment] {
    act_as_ordinary_user_on_this_thread();
    return install_update_bundle(bundle, archive, environment);
  });
  auto done = task.get_future();
  // The task runs on a thread of its own because giving up capabilities cannot be confined to one
  // call, and because this thread has to be free to run the privileged closure.
  std::thread worker(std::move(task));
  bool finished = ui.pump_until(done);
  worker.join();
  EXPECT_TRUE(finished) << "the install did not finish in time";
  return done.get();
}

TEST_F(InstallTest, AReadOnlyFolderTakesThePrivilegedPathOnTheUiThread) {
  std::vector<std::string> records;
  // The sink writes to `records` without a lock. The test reads the vector after
  // install_from_worker has joined the worker, so the two do not overlap.
  diagnostics.set_sink(
      [&](const platform::DiagnosticRecord& record) { records.emplace_back(record.message); });
  // It is the parent folder that loses its write bits, not the bundle: moving or deleting the
  // bundle changes an entry in its parent.
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  FakePrivilegedRunner runner(FakePrivilegedRunner::Behaviour::Replace);
  UiThread ui;
  auto installed = install_from_worker(
      bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), environment(&runner), ui);
  ASSERT_TRUE(installed) << installed.error().message;

  // Fatal, because the lines below index into `calls`.
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].second, bundle);
  EXPECT_TRUE(runner.calls[0].first.filename().string().starts_with("corvanta-update-staging-"));
  EXPECT_TRUE(runner.staging_existed);
  EXPECT_TRUE(runner.on_ui_thread);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "3.0.0");
  EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/corvanta"));
  EXPECT_THAT(records, ::testing::Contains("app installation needs admin privileges"));
  EXPECT_THAT(testing::leftover_work_directories(work.path()), IsEmpty());
}

TEST_F(InstallTest, ACancelledPrivilegedMoveLeavesTheBundleAndFails) {
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  FakePrivilegedRunner runner(FakePrivilegedRunner::Behaviour::Cancel);
  UiThread ui;
  auto installed = install_from_worker(
      bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), environment(&runner), ui);
  ASSERT_FALSE(installed);
  // The runner's own text, "dismissed", is replaced by the message of the failed install step.
  EXPECT_EQ(installed.error().message, "Failed to move the new app into place");
  EXPECT_EQ(runner.calls.size(), 1u);
  expect_bundle_untouched();
  EXPECT_THAT(testing::leftover_work_directories(work.path()), IsEmpty());
}

TEST_F(InstallTest, OneInstallAtATime) {
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // The first install waits in its privileged step while a second one is attempted.
  struct BlockingRunner final : PrivilegedRunner {
    // `entered` tells the test that the privileged step has begun, and `release` lets it go on. A
    // promise can be set once, so this runner serves a single call.
    std::promise<void> entered;
    std::promise<void> release;
    Result<void> replace_bundle(const fs::path&, const fs::path&) override {
      entered.set_value();
      release.get_future().wait();
      return fail(Error::Kind::PermissionDenied, "dismissed");
    }
  } runner;
  auto archive = make_bundle_archive("New.app", "corvanta-next", "3.0.0");
  auto env = environment(&runner);
  auto first = std::async(std::launch::async, [&] {
    act_as_ordinary_user_on_this_thread();
    return install_update_bundle(bundle, archive, env);
  });
  // Without this wait the second install could start before the first one and the outcome would
  // depend on timing.
  ASSERT_EQ(runner.entered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto second = install_update_bundle(bundle, archive, env);
  // Released before the fatal checks: the future from std::async waits for its task when
  // destroyed, so leaving the test early with the runner still blocked would hang it.
  runner.release.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another update is being installed.");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  expect_bundle_untouched();
}

}  // namespace
}  // namespace corvanta
