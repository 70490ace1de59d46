/*
 * Exercises install_update_bundle against real folders: a test builds an archive in memory, hands
 * it over with an InstallEnvironment, then compares the resulting tree, file contents and error
 * text with what it expects. InstallTest supplies an installed bundle of version 2.0.8 and a check
 * that a refused install changed nothing. For read-only folders, install_from_worker runs the
 * install on a thread without root's file powers while the test's thread pumps UiThread's queue,
 * where FakePrivilegedRunner does the replacing. The worker blocks on that answer, so pumping has
 * to come before joining. CrossDeviceInstallTest repeats the staging and the privileged step with
 * TMPDIR on another file system.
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
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/diagnostics.h"
#include "install_fixtures.h"
#include "update/install/archive_paths.h"
#include "update/install/bundle_marker.h"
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

// The first component goes whatever its name is, so "Other.app" works like "Corvanta.app". Doubled
// slashes and "." vanish, and an empty result stands for the bundle folder itself. Absolute paths,
// the empty path and ".." are refused, even in "Other.app/Contents/..", which would still resolve
// to a place inside the bundle.
TEST(ArchivePaths, DropsTheFirstComponentAndRefusesEscapes) {
  struct Case {
    std::string path;
    std::string expected;  // "!" marks a refusal
  };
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
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(stripped) << c.path << ": " << stripped.error().message;
      EXPECT_EQ(*stripped, c.expected) << c.path;
    }
  }
  // The bundle folder itself is a valid entry path but no valid hard link target: "Other.app/"
  // gives an empty path above and a refusal here.
  EXPECT_FALSE(strip_hardlink_target("Other.app/"));
  EXPECT_FALSE(strip_hardlink_target("/etc/passwd"));
  EXPECT_EQ(strip_hardlink_target("Other.app/Contents/a").value_or("!"), "Contents/a");
}

// Stands in for the UI thread: the install hands the privileged step to it and waits.
class UiThread {
 public:
  // The returned callable blocks its caller until another thread has run the closure through
  // pump_until. Calling it on the pumping thread would hang, since nobody would be left to empty
  // the queue. It captures this object by pointer, so the UiThread has to outlive every install
  // that uses it.
  UiRunner runner() {
    return [this](const std::function<Result<void>()>& fn) -> Result<void> {
      std::promise<Result<void>> answer;
      auto future = answer.get_future();
      {
        std::lock_guard lock(m_mutex);
        // The closure refers to `answer` and `fn` on the caller's stack. They stay alive because
        // the caller waits in future.get() below until the closure has set the answer.
        m_queue.push_back([&] { answer.set_value(fn()); });
      }
      m_cv.notify_all();
      return future.get();
    };
  }

  // Runs queued closures on the calling thread until `done` is ready; false on timeout.
  template <typename T>
  bool pump_until(std::future<T>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // The deadline is checked between closures only; a closure that blocks is not interrupted by
    // it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A wait of zero only asks whether the result is ready. The loop must come back here after
    // each closure, since the worker can finish at any time after it gets its answer.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> next;
      {
        std::unique_lock lock(m_mutex);
        // The end of the worker does not signal this condition variable, so the wait is cut to 10
        // ms. Without that limit, a worker that finishes without queueing anything would leave the
        // loop asleep, with neither `done` nor the deadline looked at again.
        m_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_queue.empty(); });
        if (m_queue.empty()) continue;
        next = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // Runs after the lock is released, so that other threads can queue work while a closure is
      // busy.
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
  // An ordinary user is already held back by the folder's permissions, so there is nothing to give
  // up.
  if (::geteuid() != 0) return;
  // A pid of 0 in the header means the calling thread, which is why this has to be called on the
  // worker itself and not on the thread that starts it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface describes 64 capabilities in two blocks of 32 bits, so the kernel
  // reads and writes two elements here.
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  // The number of a capability picks the block and the bit: CAP_DAC_OVERRIDE is 1, so 1 / 32 = 0
  // and 1 % 32 = 1 clear bit 1 of the first block. Reading the current sets first keeps the other
  // capabilities as they were. Only the effective set changes, which is the one that permission
  // checks look at.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Does what the installed shell does with administrator rights, in this process: the UI thread
// keeps the powers the install's worker thread gave up.
class FakePrivilegedRunner final : public PrivilegedRunner {
 public:
  // Cancel answers like a user who dismisses the password prompt: the call is recorded and nothing
  // on disk is touched.
  enum class Behaviour { Replace, Cancel };
  FakePrivilegedRunner(Behaviour behaviour, const fs::path& bundle)
      : m_behaviour(behaviour), m_bundle(bundle) {}

  // What the install handed over, kept for checks after it has returned. The signature is copied
  // out of its view, and of the archive only the size is kept.
  struct Call {
    fs::path executable;
    std::string signature;
    std::size_t archive_size;
    Downgrades downgrades;
  };

  Result<PrivilegedInstallOutcome> install_update(const fs::path& executable,
                                                  std::string_view signature,
                                                  std::string_view archive,
                                                  Downgrades downgrades) override {
    // Recorded before the behaviour is looked at, so a cancelled call counts in `calls` too.
    calls.push_back({executable, std::string(signature), archive.size(), downgrades});
    on_ui_thread = std::this_thread::get_id() == ui_thread;
    if (m_behaviour == Behaviour::Cancel) return fail(Error::Kind::PermissionDenied, "dismissed");
    // The target is the bundle given to the constructor, not one derived from `executable`; the
    // tests check the recorded executable on its own.
    auto done = replace_bundle_in_place(m_bundle, archive, {},
                                        {.identifier = std::string(testing::kTestIdentifier)});
    if (!done) return std::unexpected(done.error());
    // Passes on the folder of an old bundle that could not be deleted, so the install can report
    // it as it would its own.
    return PrivilegedInstallOutcome{.left_behind = done->left_behind};
  }

  std::vector<Call> calls;
  // Taken when the object is built, so the runner has to be constructed on the thread that will
  // pump the UiThread.
  std::thread::id ui_thread = std::this_thread::get_id();
  bool on_ui_thread = false;

 private:
  Behaviour m_behaviour;
  fs::path m_bundle;
};

// Each test gets its own temporary root with an "apps" folder holding the bundle and one unrelated
// file. That file shows whether an install disturbs its neighbours.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = root.path() / "apps";
    bundle = apps / "Corvanta.app";
    write_file(bundle / "Contents/Info.plist", testing::info_plist_xml("corvanta"));
    write_file(bundle / "Contents/MacOS/corvanta", "#!/bin/sh\necho 1\n", 0755);
    // Exists in the installed bundle only. It tells a replacement from a merge, and a restored old
    // bundle from a new one.
    write_file(bundle / "Contents/Resources/old-only.txt", "old");
    write_file(bundle / kBundleMarkerName, testing::bundle_marker_text("2.0.8"));
    write_file(apps / "beside.txt", "mine");
    // Has to come last: expect_bundle_untouched compares with this list, so a file written later
    // would look like a change made by the install.
    original_tree = list_tree(apps);
  }

  // The privileged runner is absent unless a test passes one. `run_on_ui` stays empty here, and
  // install_from_worker fills it in for the tests that have a UI thread. The diagnostics pointer
  // refers to the fixture's member, so the environment must not outlive the test.
  InstallEnvironment environment(PrivilegedRunner* runner = nullptr) {
    return InstallEnvironment{.identifier = std::string(testing::kTestIdentifier),
                              .executable_name = "Contents/MacOS/corvanta",
                              .privileged = runner,
                              .run_on_ui = {},
                              .diagnostics = &diagnostics};
  }

  // The bundle as it was, nothing beside it changed, no working folder left.
  void expect_bundle_untouched() {
    // The list covers the whole "apps" folder, so a leftover working folder beside the bundle
    // shows up as an extra entry. It holds names only, which is why the contents are read
    // separately below.
    EXPECT_EQ(list_tree(apps), original_tree);
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvanta"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(read_file(bundle / "Contents/Resources/old-only.txt"), "old");
    EXPECT_EQ(read_file(apps / "beside.txt"), "mine");
  }

  TempDir root;
  fs::path apps;
  fs::path bundle;
  // The state that expect_bundle_untouched compares with. A test that changes the bundle on
  // purpose has to take this list again.
  std::vector<std::string> original_tree;
  Diagnostics diagnostics;
};

// The archive's top folder and its executable are both named differently from the installed ones.
// The bundle keeps its installed folder name, while everything inside comes from the archive.
TEST_F(InstallTest, ReplacesTheBundleUnderItsInstalledName) {
  auto archive = make_bundle_archive("Corvanta-2.1.0.app", "corvanta-next", "2.1.0");
  auto installed = install_update_bundle(bundle, archive, "", {}, environment());
  ASSERT_TRUE(installed) << installed.error().message;

  // An exact list: the old executable and old-only.txt must be gone, so the new tree replaces the
  // old one and is not laid over it.
  EXPECT_THAT(
      list_tree(apps),
      ElementsAre("Corvanta.app/", "Corvanta.app/Contents/", "Corvanta.app/Contents/Info.plist",
                  "Corvanta.app/Contents/MacOS/", "Corvanta.app/Contents/MacOS/corvanta-next",
                  "Corvanta.app/Contents/Resources/", "Corvanta.app/Contents/Resources/version.txt",
                  "Corvanta.app/corvanta-bundle.json", "beside.txt"));
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "2.1.0");
  struct stat info {};
  ASSERT_EQ(::stat((bundle / "Contents/MacOS/corvanta-next").c_str(), &info), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so one of those would fail the
  // comparison as well.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle / "Contents/Resources/version.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // "touch" gave the bundle a fresh time; the archive's folders carry 2023's.
  ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
  // The limit is one day after 1700000000, a moment in November 2023, so a time taken over from
  // the archive does not pass.
  EXPECT_GT(info.st_mtime, 1700000000 + 86400);
  EXPECT_EQ(read_file(apps / "beside.txt"), "mine");
}

TEST_F(InstallTest, KeepsLinksThatStayInsideTheBundle) {
  // The marker link starts in Contents/MacOS: two steps up reach the bundle folder and the "."
  // changes nothing, so it ends at the bundle's own marker. The hard link names its target as an
  // archive path, top folder included, and that folder must be dropped from the target just as
  // from the entry's own path. The marker entry stands last, so its place in the archive does not
  // matter.
  auto archive = make_tar({
      {.path = "X.app/Contents/MacOS/corvanta", .content = "binary", .mode = 0755},
      {.path = "X.app/Contents/MacOS/current", .type = TarEntry::Type::Symlink, .link = "corvanta"},
      {.path = "X.app/Contents/MacOS/marker",
       .type = TarEntry::Type::Symlink,
       .link = "../.././corvanta-bundle.json"},
      {.path = "X.app/Contents/MacOS/copy",
       .type = TarEntry::Type::Hardlink,
       .link = "X.app/Contents/MacOS/corvanta"},
      {.path = "X.app/corvanta-bundle.json", .content = testing::bundle_marker_text("2.1.0")},
  });
  auto installed = install_update_bundle(bundle, archive, "", {}, environment());
  ASSERT_TRUE(installed) << installed.error().message;
  // The link's text is kept exactly as the archive gives it and is not rewritten to a full path.
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/MacOS/current"), "corvanta");
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/marker"), testing::bundle_marker_text("2.1.0"));
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/copy"), "binary");
  // A count of 2 proves that both names share one file. A plain copy would have the same content
  // but a count of 1.
  EXPECT_EQ(fs::hard_link_count(bundle / "Contents/MacOS/corvanta"), 2u);
}

TEST_F(InstallTest, RefusesMaliciousArchivesAndLeavesTheBundleAlone) {
  // Lies beside "apps" because the install unpacks into a folder within "apps". From there
  // "../../outside/evil.txt", which is what remains of the dot-dot entry once "X.app" is dropped,
  // would land right here.
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "precious");

  struct Case {
    std::string name;
    std::string archive;
  };
  // Each archive carries a marker first, so what refuses it is the unpacking itself.
  auto marked = [](std::vector<TarEntry> entries) {
    entries.insert(entries.begin(), {.path = "X.app/corvanta-bundle.json",
                                     .content = testing::bundle_marker_text("3.0.0")});
    return make_tar(entries);
  };
  // In "links that climb out together" each link looks harmless by its text. "Contents/root"
  // points to "..", the bundle folder, and "Contents/root/.." reads like "Contents". Followed on
  // disk, though, the second goes through the first to the bundle folder and then one step above
  // it, so comparing text alone is not enough. The last three cases do not use `marked`, since
  // they fail as archives: one is not compressed, one has only the two leading bytes of gzip, and
  // one is cut to 60 bytes.
  const std::vector<Case> cases = {
      {"absolute path", marked({{.path = "X.app/Contents/a", .content = "a"},
                                {.path = (outside / "evil.txt").string(), .content = "evil"}})},
      {"dot-dot", marked({{.path = "X.app/../../outside/evil.txt", .content = "evil"}})},
      {"dot-dot deeper",
       marked({{.path = "X.app/Contents/../../../../outside/victim.txt", .content = "evil"}})},
      {"write through a symbolic link",
       marked({{.path = "X.app/Contents/link",
                .type = TarEntry::Type::Symlink,
                .link = outside.string()},
               {.path = "X.app/Contents/link/victim.txt", .content = "evil"}})},
      {"write through a relative symbolic link",
       marked({{.path = "X.app/up", .type = TarEntry::Type::Symlink, .link = "../../../outside"},
               {.path = "X.app/up/evil.txt", .content = "evil"}})},
      {"hard link to an absolute path", marked({{.path = "X.app/Contents/h",
                                                 .type = TarEntry::Type::Hardlink,
                                                 .link = (outside / "victim.txt").string()}})},
      {"hard link out of the bundle", marked({{.path = "X.app/Contents/h",
                                               .type = TarEntry::Type::Hardlink,
                                               .link = "X.app/../outside/victim.txt"}})},
      {"absolute link",
       marked(
           {{.path = "X.app/evil-link", .type = TarEntry::Type::Symlink, .link = "/etc/shadow"}})},
      {"relative link out of the bundle",
       marked({{.path = "X.app/Contents/up", .type = TarEntry::Type::Symlink, .link = "../../x"}})},
      {"links that climb out together",
       marked(
           {{.path = "X.app/Contents/root", .type = TarEntry::Type::Symlink, .link = ".."},
            {.path = "X.app/out", .type = TarEntry::Type::Symlink, .link = "Contents/root/.."}})},
      {"an entry twice",
       marked({{.path = "X.app/a", .content = "first"}, {.path = "X.app/a", .content = "second"}})},
      {"special file", marked({{.path = "X.app/Contents/pipe", .type = TarEntry::Type::Fifo}})},
      {"top-level file", marked({{.path = "X.app", .content = "not a folder"}})},
      {"not gzip", make_tar({{.path = "X.app/Contents/a", .content = "a"}}, false)},
      {"not an archive", std::string("\x1f\x8b this is not gzip at all", 26)},
      {"truncated", make_bundle_archive("X.app", "corvanta", "2").substr(0, 60)},
  };
  // All cases run against the same installed bundle without rebuilding it, so a case that damaged
  // it would make the later ones fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_update_bundle(bundle, c.archive, "", {}, environment());
    EXPECT_FALSE(installed);
    // The expectation above does not stop the loop, and reading error() from a result that holds a
    // value is undefined behaviour.
    if (!installed) {
      EXPECT_FALSE(installed.error().message.empty());
    }
    expect_bundle_untouched();
    // The list finds files added outside, and the content check below finds an overwrite of the
    // file that was already there.
    EXPECT_THAT(list_tree(outside), ElementsAre("victim.txt"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
  }
}

TEST_F(InstallTest, AMissingBundleIsRefusedAndNothingIsCreated) {
  // Only the bundle goes; the "apps" folder stays and is writable, so the refusal comes from the
  // missing marker and not from a failed write.
  fs::remove_all(bundle);
  auto installed = install_update_bundle(bundle, make_bundle_archive("X.app", "corvanta", "2"), "",
                                         {}, environment());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "The folder " + bundle.string() +
                " is not a Corvanta application bundle (it has no corvanta-bundle.json), so the "
                "update will not replace it.");
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_THAT(list_tree(apps), ElementsAre("beside.txt"));
}

// Runs the install on a worker thread that may not write to the read-only folder, with the
// test's thread serving as the UI thread.
Result<InstallOutcome> install_from_worker(const fs::path& bundle, const std::string& archive,
                                           InstallEnvironment environment, UiThread& ui,
                                           const ReleaseClaim& release = {}) {
  // The environment is a copy, so the caller's own stays without a UI runner.
  environment.run_on_ui = ui.runner();
  // The bundle, archive and release are captured by reference, which holds because this function
  // joins the worker before it returns. The environment is copied into the task.
  std::packaged_task<Result<InstallOutcome>()> task([&, environment] {
    // Has to run on the worker: the test's thread needs its powers for the privileged replacement
    // and for cleaning up.
    act_as_ordinary_user_on_this_thread();
    return install_update_bundle(bundle, archive, "c2lnbmF0dXJl", release, environment);
  });
  auto done = task.get_future();
  std::thread worker(std::move(task));
  // Must come before the join. The worker may be waiting for its privileged step, and only this
  // thread runs the queue; joining first would leave both waiting for each other.
  bool finished = ui.pump_until(done);
  worker.join();
  EXPECT_TRUE(finished) << "the install did not finish in time";
  return done.get();
}

TEST_F(InstallTest, AReadOnlyFolderTakesThePrivilegedPathOnTheUiThread) {
  std::vector<std::string> records;
  diagnostics.set_sink(
      [&](const DiagnosticRecord& record) { records.emplace_back(record.message); });
  // Creating, renaming or deleting an entry needs write permission on the folder that holds it.
  // Taking it from "apps" blocks staging and swapping, though the bundle folder itself stays
  // writable.
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  FakePrivilegedRunner runner(FakePrivilegedRunner::Behaviour::Replace, bundle);
  UiThread ui;
  const std::string archive = make_bundle_archive("New.app", "corvanta-next", "3.0.0");
  // The archive's key was handed over by two rotation statements.
  const ReleaseClaim release{.key_rotation = {"statement one\n", "statement two\n"}};
  auto installed = install_from_worker(bundle, archive, environment(&runner), ui, release);
  ASSERT_TRUE(installed) << installed.error().message;

  // The installed shell is asked to do the work, with the archive, its signature and the
  // statements that vouch for its key, each in Base64 on the signature's line; no folder of the
  // user's process is handed over.
  ASSERT_EQ(runner.calls.size(), 1u);
  // The executable already installed, not the one in the archive, which is named corvanta-next.
  EXPECT_EQ(runner.calls[0].executable, bundle / "Contents/MacOS/corvanta");
  // The signature comes first, followed by the statements in the order of `key_rotation`,
  // separated by single spaces. Each keeps its final newline inside the Base64.
  EXPECT_EQ(runner.calls[0].signature, "c2lnbmF0dXJl c3RhdGVtZW50IG9uZQo= c3RhdGVtZW50IHR3bwo=");
  EXPECT_EQ(runner.calls[0].archive_size, archive.size());
  EXPECT_TRUE(runner.on_ui_thread);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "3.0.0");
  // The new bundle names its executable corvanta-next, so the old name must be gone after a real
  // replacement.
  EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/corvanta"));
  EXPECT_THAT(records, ::testing::Contains("app installation needs admin privileges"));
  EXPECT_THAT(testing::leftover_work_directories(apps), IsEmpty());
}

TEST_F(InstallTest, ACancelledPrivilegedMoveLeavesTheBundleAndFails) {
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  FakePrivilegedRunner runner(FakePrivilegedRunner::Behaviour::Cancel, bundle);
  UiThread ui;
  auto installed = install_from_worker(
      bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), environment(&runner), ui);
  ASSERT_FALSE(installed);
  // The runner's own text, "dismissed", is not passed on; the user sees what failed instead.
  EXPECT_EQ(installed.error().message, "Failed to move the new app into place");
  EXPECT_EQ(runner.calls.size(), 1u);
  expect_bundle_untouched();
}

TEST_F(InstallTest, OneInstallAtATime) {
  fs::permissions(bundle.parent_path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // The first install waits in its privileged step while a second one is attempted.
  struct BlockingRunner final : PrivilegedRunner {
    std::promise<void> entered;
    std::promise<void> release;
    Result<PrivilegedInstallOutcome> install_update(const fs::path&, std::string_view,
                                                    std::string_view, Downgrades) override {
      // A promise takes a value only once, so a second install that got this far would throw here.
      entered.set_value();
      release.get_future().wait();
      return fail(Error::Kind::PermissionDenied, "dismissed");
    }
  } runner;
  auto archive = make_bundle_archive("New.app", "corvanta-next", "3.0.0");
  // `run_on_ui` stays empty, so the privileged step needs no pumping thread, and the test's thread
  // is free to try the second install.
  auto env = environment(&runner);
  auto first = std::async(std::launch::async, [&] {
    act_as_ordinary_user_on_this_thread();
    return install_update_bundle(bundle, archive, "", {}, env);
  });
  // Without this wait the second attempt could start first and take the place of the install it is
  // meant to collide with.
  ASSERT_EQ(runner.entered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto second = install_update_bundle(bundle, archive, "", {}, env);
  // Comes before the assertions on purpose. A failed ASSERT leaves the test, and the destructor of
  // a future from std::async waits for its task, which would otherwise stay blocked in the runner.
  runner.release.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another update is being installed.");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The first install fails as well, since its runner answers with a refusal; the bundle is
  // therefore still the old one.
  EXPECT_FALSE(first.get());
  expect_bundle_untouched();
}

// The rules of what may be replaced, with every text, are bundle_rules_test's; here the install
// consults them before it writes anything. A shared folder such as /usr/bin: the shell lies
// there among other programs.
TEST_F(InstallTest, RefusesAFolderThatIsNotThisApplicationsOwnBundleAndChangesNothing) {
  // The folder is writable and holds a file named corvanta, yet it has no marker. The name of a
  // program inside is not enough to make a folder replaceable.
  const fs::path shared = root.path() / "bin";
  write_file(shared / "corvanta", "shell", 0755);
  write_file(shared / "corvanta-server", "server", 0755);
  write_file(shared / "other-program", "other", 0755);
  // Taken over the whole temporary root, so it also catches a working folder left beside the
  // shared one or a change in "apps".
  const auto before = list_tree(root.path());
  auto installed = install_update_bundle(
      shared, make_bundle_archive("New.app", "corvanta", "3.0.0"), "", {}, environment());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "The folder " + shared.string() +
                " is not a Corvanta application bundle (it has no corvanta-bundle.json), so "
                "the update will not replace it.");
  EXPECT_EQ(list_tree(root.path()), before);
  EXPECT_EQ(read_file(shared / "other-program"), "other");
}

TEST_F(InstallTest, RefusesUnsafeModesOversizedContentAndArchivesOfAnotherBundle) {
  // The marker goes in last, after the entry under test. Its presence means that a missing marker
  // cannot be the reason for the refusal.
  auto with_marker = [](std::vector<TarEntry> entries) {
    entries.push_back(
        {.path = "X.app/corvanta-bundle.json", .content = testing::bundle_marker_text("3.0.0")});
    return make_tar(entries);
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string text;
  };
  // Two sets of mode bits are refused, for files and folders alike: setuid or setgid (04755,
  // 02755) and write permission for group or others. 0666 has both write bits of the latter, while
  // 0775 has only the group's, and that suffices. The messages quote the entry as the archive
  // spells it, top folder included.
  const std::vector<Case> cases = {
      {"setuid file", with_marker({{.path = "X.app/corvanta", .content = "x", .mode = 04755}}),
       "the archive entry \"X.app/corvanta\" has the setuid or setgid bit"},
      {"setgid folder",
       with_marker({{.path = "X.app/lib/", .type = TarEntry::Type::Directory, .mode = 02755}}),
       "the archive entry \"X.app/lib/\" has the setuid or setgid bit"},
      {"world-writable file", with_marker({{.path = "X.app/data", .content = "x", .mode = 0666}}),
       "the archive entry \"X.app/data\" may be written by other users (mode 0666)"},
      {"group-writable folder",
       with_marker({{.path = "X.app/lib/", .type = TarEntry::Type::Directory, .mode = 0775}}),
       "the archive entry \"X.app/lib/\" may be written by other users (mode 0775)"},
      {"more than the cap unpacked",
       with_marker({{.path = "X.app/zeros", .content = std::string(3u << 20, '\0')}}),
       "the update archive unpacks to more than 2097152 bytes"},
      {"no marker", make_tar({{.path = "X.app/corvanta", .content = "x", .mode = 0755}}),
       "The update archive is not a Corvanta application bundle: it has no "
       "corvanta-bundle.json."},
      {"another application's bundle",
       make_tar({{.path = "X.app/corvanta-bundle.json",
                  .content = format_bundle_marker({"org.example.other", "1.0.0", {}})}}),
       "The update archive holds the bundle of another application (org.example.other)."},
      // Such a copy would refuse every later self-update.
      {"a marker naming a package manager",
       make_tar({{.path = "X.app/corvanta-bundle.json",
                  .content = testing::bundle_marker_text("3.0.0", "deb")}}),
       "The update archive holds a bundle of the package manager deb; it was not installed."},
      {"two markers",
       make_tar(
           {{.path = "X.app/corvanta-bundle.json", .content = testing::bundle_marker_text("3.0.0")},
            {.path = "X.app/corvanta-bundle.json",
             .content = testing::bundle_marker_text("1.0.0")}}),
       "The update archive holds more than one corvanta-bundle.json."},
  };
  auto env = environment();
  // The cap is 2 * 1048576 = 2097152 bytes, and the "zeros" entry holds 3145728, so it crosses the
  // cap in one file.
  env.limits.max_unpacked_bytes = 2u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every archive is below 65536 bytes, because three megabytes of zeros compress to very
    // little. The limit therefore has to count unpacked bytes; the archive's own size would give
    // no hint.
    EXPECT_LT(c.archive.size(), 64u << 10);
    auto installed = install_update_bundle(bundle, c.archive, "", {}, env);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.text);
    expect_bundle_untouched();
  }
}

// The manifest is not signed; the marker inside the signed archive is. A release named 99.0.0
// that carries an old signed bundle, or an old release offered again, is refused.
TEST_F(InstallTest, OnlyTheVersionTheReleaseNamesAndOnlyANewerOne) {
  testing::MinisignKeys keys;
  // One round of the version checks. `archive_version` goes into the marker of the new bundle,
  // `release` is what the manifest claims, and `running` is the version the environment reports.
  // The bundle being replaced holds 2.0.8 in every round.
  struct Case {
    std::string name;
    std::string archive_version;
    ReleaseClaim release;
    std::string running;
    std::string signed_comment;  // empty: minisign's own form, which names no version
    std::string text;            // empty: installed
  };
  // In the first case 1.0.0 is also older than 2.0.8, yet the message speaks of the mismatch with
  // 99.0.0, so the claim is compared before the age. An equal version counts as not newer. In "a
  // signature naming another version" marker and claim agree on 99.0.0, and only the signed
  // comment, with 2.1.0, gives the mismatch away. The downgrade passes because `allow_downgrades`
  // lifts the floor while archive, claim and signature all name 1.0.0.
  const std::vector<Case> cases = {
      {"an old bundle under a new version",
       "1.0.0",
       {.version = "99.0.0"},
       "2.0.8",
       "",
       "The update archive holds version 1.0.0, not the version 99.0.0 the release names; it was "
       "not installed."},
      {"an older release",
       "1.0.0",
       {.version = "1.0.0"},
       "2.0.8",
       "",
       "The update archive holds version 1.0.0, which is not newer than the installed version "
       "2.0.8; it was not installed."},
      {"the running version again",
       "2.0.8",
       {.version = "2.0.8"},
       "2.0.8",
       "",
       "The update archive holds version 2.0.8, which is not newer than the installed version "
       "2.0.8; it was not installed."},
      // Nothing claims a version, but the replaced bundle's own marker is the floor.
      {"not newer than the replaced bundle",
       "2.0.8",
       {},
       "",
       "",
       "The update archive holds version 2.0.8, which is not newer than the installed version "
       "2.0.8; it was not installed."},
      {"a signature naming another version",
       "99.0.0",
       {.version = "99.0.0"},
       "2.0.8",
       "corvanta 2.1.0 linux-x86_64 2026-01-01T00:00:00Z",
       "The update's signature names version 2.1.0, not the version 99.0.0 the release names; it "
       "was not installed."},
      {"a downgrade the page asked for",
       "1.0.0",
       {.version = "1.0.0", .allow_downgrades = true},
       "2.0.8",
       "corvanta 1.0.0 linux-x86_64 2026-01-01T00:00:00Z",
       ""},
      {"a newer release",
       "2.1.0",
       {.version = "2.1.0"},
       "2.0.8",
       "corvanta 2.1.0 linux-x86_64 2026-01-01T00:00:00Z",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also puts back the marker that a successful round removed together with the new bundle.
    write_file(bundle / kBundleMarkerName, testing::bundle_marker_text("2.0.8"));
    // Taken again once this round's bundle is complete, because expect_bundle_untouched compares
    // with it.
    original_tree = list_tree(apps);
    const auto archive = make_bundle_archive("New.app", "corvanta-next", c.archive_version);
    // The archive differs from round to round, so each is signed afresh. Rounds without a comment
    // pass an empty signature, which names no version to compare.
    const auto signature = c.signed_comment.empty()
                               ? std::string()
                               : testing::base64(keys.sign(archive, false, c.signed_comment));
    auto env = environment();
    env.running_version = c.running;
    auto installed = install_update_bundle(bundle, archive, signature, c.release, env);
    if (c.text.empty()) {
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_EQ(read_bundle_marker(bundle)->version, c.archive_version);
      // Back to the old bundle for the next case.
      fs::remove_all(bundle);
      write_file(bundle / "Contents/Info.plist", testing::info_plist_xml("corvanta"));
      write_file(bundle / "Contents/MacOS/corvanta", "#!/bin/sh\necho 1\n", 0755);
      write_file(bundle / "Contents/Resources/old-only.txt", "old");
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, c.text);
      expect_bundle_untouched();
    }
    // Holds for installed and refused rounds alike: neither may leave a staging folder behind.
    EXPECT_THAT(testing::leftover_work_directories(apps), IsEmpty());
  }
}

// A root-owned old bundle in the user's own folder: the swap works, the deletion does not. The
// install says so and names the folder.
TEST_F(InstallTest, AnOldBundleThatCannotBeDeletedIsReported) {
  std::vector<std::string> records;
  diagnostics.set_sink(
      [&](const DiagnosticRecord& record) { records.emplace_back(record.message); });
  // Its content may not be removed: a folder inside that the installer may not write.
  fs::permissions(bundle / "Contents/Resources", fs::perms::owner_write, fs::perm_options::remove);
  // A thread of its own, so that root's powers are dropped there and the test's thread can still
  // restore the permissions at the end.
  auto installed = std::async(std::launch::async, [&] {
                     act_as_ordinary_user_on_this_thread();
                     return install_update_bundle(
                         bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), "", {},
                         environment());
                   }).get();
  // The new version is in place, so this counts as a success; the leftover is reported within the
  // result and not as an error.
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_TRUE(installed->left_behind);
  const auto left = *installed->left_behind;
  EXPECT_EQ(left.parent_path(), apps);
  // The old bundle ends up under a working-folder name, not under its former one.
  EXPECT_TRUE(left.filename().string().starts_with(kStagingPrefix));
  EXPECT_TRUE(fs::exists(left / "Contents/Resources/old-only.txt"));
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "3.0.0");
  EXPECT_THAT(records, ::testing::Contains(::testing::HasSubstr("it is left at " + left.string())));
  EXPECT_EQ(left_behind_note(left),
            "The update was installed, but the old version could not be deleted; it is left at " +
                left.string() + ".");
  // Gives the permission back so that the leftover can be deleted with the temporary folder.
  fs::permissions(left / "Contents/Resources", fs::perms::owner_write, fs::perm_options::add);
}

// The folder about to become the bundle must still be the one the install unpacked into; one put
// in its place is neither installed nor deleted.
TEST_F(InstallTest, AStagingFolderReplacedWhileUnpackingChangesNothing) {
  fs::path planted;
  auto env = environment();
  // The hook runs inside the install after each step and gets the name of that step. Returning an
  // empty result lets the install go on.
  env.fault = [&](InstallStep at) -> Result<void> {
    if (at != InstallStep::Unpacked) return {};
    // `at` throws if there is no working folder, so the test cannot pass without having found the
    // one it replaces.
    planted = apps / testing::leftover_work_directories(apps).at(0);
    // The real staging folder moves aside and a new one takes over its path. The new one carries a
    // readable marker, so neither its name nor its content gives the exchange away; the install
    // has to recognise the folder itself.
    fs::rename(planted, apps / "moved-away");
    write_file(planted / kBundleMarkerName, testing::bundle_marker_text("6.6.6"));
    return {};
  };
  auto installed = install_update_bundle(
      bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), "", {}, env);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "The staging folder " + planted.string() +
                " was replaced while the update was unpacked; nothing was changed.");
  // expect_bundle_untouched would fail here, since the planted folder and "moved-away" both remain
  // in "apps". The bundle is therefore checked directly.
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvanta"), "#!/bin/sh\necho 1\n");
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.0.8");
  EXPECT_EQ(read_bundle_marker(planted)->version, "6.6.6");
}

TEST_F(InstallTest, AFailureAfterAnyStepPutsTheOldBundleBack) {
  // Four rounds: both ways of swapping, each failing once before the swap and once after it. They
  // share one bundle, so every round has to restore it for the next.
  for (bool without_exchange : {false, true})
    for (InstallStep failing : {InstallStep::Unpacked, InstallStep::Swapped}) {
      SCOPED_TRACE(std::string(install_step_name(failing)) +
                   (without_exchange ? ", two renames" : ", an exchange"));
      std::vector<std::string> seen_at_swap;
      auto env = environment();
      env.without_exchange = without_exchange;
      env.fault = [&](InstallStep at) -> Result<void> {
        // Noted before the failure is returned, because the list has to show the bundle at the
        // moment the new one is in place.
        if (at == InstallStep::Swapped) seen_at_swap = list_tree(bundle);
        if (at == failing) return fail(Error::Kind::Io, "disk went away");
        return {};
      };
      auto installed = install_update_bundle(
          bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), "", {}, env);
      ASSERT_FALSE(installed);
      // The injected error comes back unchanged; putting the old bundle back does not replace it
      // with a message of its own.
      EXPECT_EQ(installed.error().message, "disk went away");
      // The new bundle really stood in place before the failure was injected.
      if (failing == InstallStep::Swapped) {
        EXPECT_THAT(seen_at_swap, ::testing::Contains("Contents/MacOS/corvanta-next"));
      }
      expect_bundle_untouched();
    }
}

TEST_F(InstallTest, TheNewBundleBelongsToTheInstallerWhateverItsFolderPasses) {
  // Only root may give a folder to a group it does not belong to.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the folder to another group";
  // A folder with the setgid bit hands its group to everything made in it.
  ASSERT_EQ(::chown(apps.c_str(), 0, 65534), 0);
  // With this bit on "apps", a new folder inside takes over both its group and the bit itself. The
  // install has to undo both, and the loop below checks for both.
  ASSERT_EQ(::chmod(apps.c_str(), 02755), 0);
  auto installed = install_update_bundle(
      bundle, make_bundle_archive("New.app", "corvanta-next", "3.0.0"), "", {}, environment());
  ASSERT_TRUE(installed) << installed.error().message;
  // The empty string stands for the bundle folder itself, which is created directly in "apps" and
  // so is the first to inherit from it.
  for (const auto& relative : {"", "Contents", "Contents/MacOS/corvanta-next",
                               "Contents/Resources/version.txt", "corvanta-bundle.json"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((bundle / relative).c_str(), &info), 0) << relative;
    EXPECT_EQ(info.st_uid, ::geteuid()) << relative;
    EXPECT_EQ(info.st_gid, ::getegid()) << relative;
    // The mask 07022 joins the special bits with write permission for group and others. A plain
    // 0755 gives 0, whereas an inherited 02755 gives 02000 and fails.
    EXPECT_EQ(info.st_mode & 07022, 0u) << relative;
  }
}

// The working folders lie beside the bundle, never in the temporary folder: on a machine whose
// /tmp is another file system a rename between them fails, and for a read-only folder the
// install must still reach the privileged step.
class CrossDeviceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Placed next to the build output and not in the temporary folder, since it has to lie on
    // another file system than /dev/shm. The process id keeps runs at the same time apart.
    bundle_root =
        fs::path(CORVANTA_BUILD_BIN).parent_path() / ("install-xdev-" + std::to_string(::getpid()));
    fs::create_directories(bundle_root / "apps");
    bundle = bundle_root / "apps/Corvanta";
    write_file(bundle / "corvanta", "#!/bin/sh\n", 0755);
    write_file(bundle / kBundleMarkerName, testing::bundle_marker_text("2.0.8"));
    temp = "/dev/shm/corvanta-xdev-" + std::to_string(::getpid());
    fs::create_directories(temp);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(bundle_root.c_str(), &a), 0);
    ASSERT_EQ(::stat(temp.c_str(), &b), 0);
    // Without two different devices a rename between the folders would simply work, and these
    // tests would show nothing.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the build tree and /dev/shm share a file system";
    const char* old = std::getenv("TMPDIR");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (old) saved_tmpdir = old;
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The overloads that take an error code do not throw, so one failed step does not stop the
    // rest of the clean-up.
    std::error_code ignored;
    // One of the tests takes write permission from "apps". It has to return before remove_all,
    // which could not empty the folder otherwise.
    fs::permissions(bundle_root / "apps", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(bundle_root, ignored);
    fs::remove_all(temp, ignored);
  }

  fs::path bundle_root;
  fs::path bundle;
  fs::path temp;
  std::optional<std::string> saved_tmpdir;
};

TEST_F(CrossDeviceInstallTest, StagesBesideTheBundle) {
  std::vector<std::string> beside;
  InstallEnvironment env{.identifier = std::string(testing::kTestIdentifier)};
  // Looks at the folder while the install is under way, since the staging folder is gone once it
  // has succeeded.
  env.fault = [&](InstallStep at) -> Result<void> {
    if (at == InstallStep::Unpacked)
      beside = testing::leftover_work_directories(bundle.parent_path());
    return {};
  };
  auto installed =
      install_update_bundle(bundle, make_bundle_archive("New", "corvanta", "3.0.0"), "", {}, env);
  ASSERT_TRUE(installed) << installed.error().message;
  // Exactly one working folder beside the bundle right after unpacking. Together with the empty
  // temporary folder below, this shows where the staging took place.
  EXPECT_EQ(beside.size(), 1u);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "3.0.0");
  EXPECT_THAT(list_tree(temp), IsEmpty());
  EXPECT_THAT(testing::leftover_work_directories(bundle.parent_path()), IsEmpty());
}

TEST_F(CrossDeviceInstallTest, AReadOnlyFolderStillReachesThePrivilegedStep) {
  fs::permissions(bundle_root / "apps",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Built on the test's thread, which also pumps the queue, and keeps the right to write into
  // "apps" when the test runs as root.
  FakePrivilegedRunner runner(FakePrivilegedRunner::Behaviour::Replace, bundle);
  UiThread ui;
  auto installed = install_from_worker(bundle, make_bundle_archive("New", "corvanta", "3.0.0"),
                                       InstallEnvironment{
                                           .identifier = std::string(testing::kTestIdentifier),
                                           .privileged = &runner,
                                       },
                                       ui);
  ASSERT_TRUE(installed) << installed.error().message;
  // Shows that the refusal to write led to the privileged step, and that the files did not get
  // there by another way.
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "3.0.0");
  EXPECT_THAT(list_tree(temp), IsEmpty());
}

}  // namespace
}  // namespace corvanta
