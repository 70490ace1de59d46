/*
 * Checks that launches of one program end up with a single listener: the first one serves a Unix
 * socket, and later ones pass their arguments and working directory to it. The fixture gives each
 * test a temporary folder with paths for a socket, a lock and a fallback socket, and feeds
 * callbacks and diagnostics into a recorder guarded by a mutex. Tests act through the launch
 * decision or a direct send and then wait on the recorder, because the listener works alongside
 * them. Listeners have to stop before the recorder they call goes away. The last tests drive the
 * service through its exit events.
 */
#include "instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "handoff/launch_message.h"
#include "platform/headless/headless_platform.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Role = InstanceDecision::Role;

// Upper bound for waits that should succeed. They return as soon as their condition holds, so only
// a failing test spends the full ten seconds.
constexpr auto kWatchdog = 10s;

// Keeps the text as its own string, so that a record can be read after the sink call that
// delivered it has returned.
struct Record {
  platform::DiagnosticLevel level;
  std::string message;
};

// Captures callbacks and diagnostics of one AppShell and lets the test wait for them.
class Recorder {
 public:
  // The returned function captures this recorder by address, so the recorder has to outlive the
  // listener that was given it. Each call stores the launch under the mutex and wakes a waiting
  // test.
  SecondLaunchCallback callback() {
    return [this](AppShell&, std::vector<std::string> args, std::string cwd,
                  LaunchActivation activation) {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(LaunchMessage{std::move(cwd), std::move(args), std::move(activation)});
      m_changed.notify_all();
    };
  }
  void attach(AppShell& app) {
    app.diagnostics().set_sink([this](const platform::DiagnosticRecord& record) {
      std::lock_guard lock(m_mutex);
      m_records.push_back({record.level, std::string(record.message)});
      m_changed.notify_all();
    });
  }
  // Counts messages since the recorder was made, not new ones: a test that has seen one message
  // asks for 2 to wait for the next. The predicate is also checked on entry, so a message that
  // came early is not missed.
  bool wait_messages(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
  }
  // Matches by prefix, because the diagnostics carry a varying reason after a fixed start. Records
  // that arrived before the call count too.
  bool wait_record(std::string_view prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
      return std::any_of(m_records.begin(), m_records.end(),
                         [&](const Record& r) { return r.message.starts_with(prefix); });
    });
  }
  // Returns a copy taken under the lock, so the test can inspect it while the listener goes on
  // adding.
  std::vector<LaunchMessage> messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  std::vector<Record> records() {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<LaunchMessage> m_messages;
  std::vector<Record> m_records;
};

// Connects without the user check that send_launch_message makes, so a test can act as a client
// that ignores the rules. An empty descriptor means that the connection failed. The path has to be
// shorter than sun_path, since the copy has no bound of its own; the zeroed address supplies the
// terminator.
UniqueFd connect_raw(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Leaves a socket file behind with nobody listening, as a killed copy does.
void make_stale_socket(const std::string& path) {
  // Closing the descriptor at the end of the function does not remove the file that bind created,
  // and listen is never called, so later connects are refused.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// lstat looks at the path itself, so a symbolic link to a socket gives false.
bool is_socket(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The default directory is a made-up one, so receiving /else shows that the value came out of the
// message and not from the receiving process.
std::string message_with_args(std::vector<std::string> args, std::string_view cwd = "/else") {
  return encode_launch_message(cwd, args);
}

// Plays several copies of the program within one process: each decide call stands for one launch,
// and they share m_app and m_recorder. This works because the instance lock also conflicts between
// two descriptors of the same process.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest()
      : m_devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        m_app(AppConfig{}, std::make_unique<platform::HeadlessPlatform>(m_devnull.get(), -1)) {
    // Short: socket paths are limited to 107 bytes.
    std::string pattern = "/tmp/cinst-XXXXXX";
    // mkdtemp fills in the X characters in place and makes the folder with mode 0700. The ASSERT
    // macros cannot be used in a constructor, so a failure ends the process.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_dir = pattern;
    m_recorder.attach(m_app);
  }

  ~SingleInstanceTest() override {
    // Listeners stop first, as their callbacks write into m_recorder and their sockets lie in
    // m_dir. The error code form of remove_all keeps a file system error from throwing out of the
    // destructor.
    for (auto& listener : m_listeners) listener->stop();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string socket_path() const { return (m_dir / "t_si.sock").string(); }
  std::string lock_path() const { return (m_dir / "t_si.lock").string(); }
  // The folder "own" does not exist when a test starts; a launch that falls back to this path has
  // to create it.
  std::string own_path() const { return (m_dir / "own/t_si.sock").string(); }
  InstanceSocketPaths paths() const { return {socket_path(), own_path()}; }

  // Listens directly, with no role decision and no lock path involved, for tests that are about
  // the transfer alone.
  void listen() {
    auto listener = serve_second_launches(socket_path(), m_app, m_recorder.callback());
    ASSERT_NE(listener, nullptr);
    m_listeners.push_back(std::move(listener));
  }

  // Runs one launch and keeps a share of its listener, so that it goes on serving after the
  // returned decision is dropped and the destructor can stop it. A decision without a listener
  // adds nothing.
  InstanceDecision decide(std::string_view message) {
    auto decision =
        decide_instance_role(paths(), lock_path(), message, m_app, m_recorder.callback());
    if (decision.listener) m_listeners.push_back(decision.listener);
    return decision;
  }

  // The order of the members matters: the descriptor is opened before the app whose platform
  // receives it, and the listeners, declared last, are the first members to be destroyed.
  UniqueFd m_devnull;
  AppShell m_app;
  Recorder m_recorder;
  fs::path m_dir;
  std::vector<std::shared_ptr<InstanceListener>> m_listeners;
};

TEST_F(SingleInstanceTest, CallbackReceivesArgumentsAndWorkingDirectory) {
  listen();
  // The first message describes this very process, the second is built by hand. Its trailing empty
  // argument has to survive encoding and decoding.
  ASSERT_TRUE(notify_running_instance(socket_path()).has_value());
  ASSERT_TRUE(
      send_launch_message(socket_path(), message_with_args({"prog", "--x", ""})).has_value());
  ASSERT_TRUE(m_recorder.wait_messages(2, kWatchdog));

  const auto messages = m_recorder.messages();
  // This process's own launch: its arguments as invoked and its working directory.
  EXPECT_EQ(messages[0].args, current_process_arguments());
  ASSERT_FALSE(messages[0].args.empty());
  // The program may have been started through a relative path or a link, so the two are compared
  // as files and not as text.
  EXPECT_TRUE(fs::equivalent(messages[0].args[0], "/proc/self/exe"));
  EXPECT_EQ(messages[0].cwd, fs::current_path().string());
  EXPECT_EQ(messages[1], (LaunchMessage{"/else", {"prog", "--x", ""}}));
}

TEST_F(SingleInstanceTest, ServesConnectionsOneAtATimeInOrder) {
  listen();
  // The second argument numbers each send, so comparing it with the index afterwards shows the
  // order of arrival as well as completeness.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(send_launch_message(socket_path(), message_with_args({"prog", std::to_string(i)})));
  }
  ASSERT_TRUE(m_recorder.wait_messages(5, kWatchdog));
  const auto messages = m_recorder.messages();
  ASSERT_EQ(messages.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(messages[i].args.at(1), std::to_string(i));
}

TEST_F(SingleInstanceTest, SilentClientIsDroppedAfterTheTimeLimit) {
  listen();
  // This client connects first and sends nothing. As connections are served one at a time, the
  // real message behind it waits until the time limit drops the silent one, which is why the wait
  // below allows for the limit plus the watchdog.
  UniqueFd silent = connect_raw(socket_path());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(send_launch_message(socket_path(), message_with_args({"prog", "after"})));

  ASSERT_TRUE(m_recorder.wait_messages(1, kLaunchMessageTimeLimit + kWatchdog));
  EXPECT_EQ(m_recorder.messages(), (std::vector<LaunchMessage>{{"/else", {"prog", "after"}}}));
  ASSERT_TRUE(m_recorder.wait_record("single_instance failed to be notified: ", kWatchdog));
  EXPECT_EQ(m_recorder.records().front().level, platform::DiagnosticLevel::Debug);

  // The listener closed the silent connection.
  char byte;
  EXPECT_EQ(::read(silent.get(), &byte, 1), 0);
}

TEST_F(SingleInstanceTest, MessageOverTheSizeCapIsDroppedAndTheListenerGoesOn) {
  listen();
  // Directory "/", two zero bytes and one long argument: 3 bytes plus the limit less 3 make
  // exactly the limit, which must still be accepted. The s suffix is needed because a plain
  // literal would end at its first zero byte.
  std::string at_limit = "/\0\0"s + std::string(kLaunchMessageLimit - 3, 'a');
  ASSERT_TRUE(send_launch_message(socket_path(), at_limit).has_value());
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));

  // The listener stops reading at the cap and closes, so this send may fail part-way.
  (void)send_launch_message(socket_path(), at_limit + "b");
  // Waiting for the diagnostic before the next send shows that the drop has happened, so the later
  // count of 2 cannot hide an oversized message that is still being read.
  ASSERT_TRUE(m_recorder.wait_record("single_instance failed to be notified: ", kWatchdog));

  ASSERT_TRUE(send_launch_message(socket_path(), message_with_args({"prog", "small"})));
  ASSERT_TRUE(m_recorder.wait_messages(2, kWatchdog));
  const auto messages = m_recorder.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].args.at(0).size(), kLaunchMessageLimit - 3);
  EXPECT_EQ(messages[1].args, (std::vector<std::string>{"prog", "small"}));
}

TEST_F(SingleInstanceTest, InvalidUtf8IsDroppedWithoutCallback) {
  listen();
  // The directory and the first argument are valid; only the last argument, the lone byte 0xff, is
  // not. One bad argument discards the whole message. The same message without it gets through,
  // and being the only one received it proves that the first was dropped.
  ASSERT_TRUE(send_launch_message(socket_path(), "/\0\0prog\0\xff"s));
  ASSERT_TRUE(m_recorder.wait_record("single_instance failed to be notified: ", kWatchdog));
  ASSERT_TRUE(send_launch_message(socket_path(), "/\0\0prog"s));
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
  EXPECT_EQ(m_recorder.messages(), (std::vector<LaunchMessage>{{"/", {"prog"}}}));
}

TEST_F(SingleInstanceTest, MessageWithoutPairGivesEmptyDirectoryAndOneEmptyArgument) {
  listen();
  // The text holds no pair of zero bytes, so nothing separates a directory from the arguments. It
  // still counts as a launch, with none of the text passed on.
  ASSERT_TRUE(send_launch_message(socket_path(), "no pair here"));
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
  EXPECT_EQ(m_recorder.messages(), (std::vector<LaunchMessage>{{"", {""}}}));
}

TEST_F(SingleInstanceTest, BothSidesRefuseAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  listen();
  // File modes alone would otherwise keep the other user out, as mkdtemp makes the folder 0700.
  // Opening both up makes sure that the refusals come from the user checks.
  ASSERT_EQ(::chmod(socket_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);

  constexpr uid_t kOther = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first, because after setuid the process no longer has the right to change
    // it. The exit code tells the parent what went wrong: 3 for switching the user, 1 for a send
    // that went through, 2 for the wrong kind of error, 4 for a raw connection that failed. _exit
    // keeps the child from running the parent's exit handlers and destructors.
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(3);
    auto sent = send_launch_message(socket_path(), "/\0\0prog"s);
    if (sent || sent.error().kind != Error::Kind::PermissionDenied) ::_exit(sent ? 1 : 2);
    // The listener's own check, for a client that connects anyway.
    // The listener may already have closed it, so the write's result says nothing.
    UniqueFd raw = connect_raw(socket_path());
    if (!raw) ::_exit(4);
    (void)::send(raw.get(), "/\0\0prog", 7, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  // The client saw a listener of another user and did not hand off.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listener saw a connection of another user and did not call back.
  ASSERT_TRUE(m_recorder.wait_record(
      "single_instance failed to be notified: connection from another user", kWatchdog));
  EXPECT_TRUE(m_recorder.messages().empty());
}

TEST_F(SingleInstanceTest, LinkAtThePathIsNotFollowedAndTheLaunchesMoveToTheirOwnPath) {
  // A listener of this user elsewhere, and a link to it planted at the fixed path.
  Recorder linked;
  const std::string elsewhere = (m_dir / "real_si.sock").string();
  auto listener = serve_second_launches(elsewhere, m_app, linked.callback());
  ASSERT_NE(listener, nullptr);
  m_listeners.push_back(listener);
  fs::create_symlink(elsewhere, socket_path());

  auto sent = send_launch_message(socket_path(), message_with_args({"prog"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, Error::Kind::PermissionDenied);
  // The first launch listens at its own path, in a folder only this user may enter; the next one
  // finds it there.
  auto first = decide(message_with_args({"first"}));
  EXPECT_EQ(first.role, Role::Listening);
  EXPECT_EQ(first.path, own_path());
  // The mask drops special bits such as setgid and leaves the permission bits, which have to be
  // exactly 0700.
  EXPECT_EQ(fs::status(fs::path(own_path()).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto second = decide(message_with_args({"second"}));
  EXPECT_EQ(second.role, Role::HandedOff);
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
  EXPECT_EQ(m_recorder.messages().front().args, (std::vector<std::string>{"second"}));
  EXPECT_TRUE(fs::is_symlink(socket_path()));
  // Absence can only be shown by waiting, so a passing run spends the full 300 ms here.
  EXPECT_FALSE(linked.wait_messages(1, 300ms)) << "a launch went through the link";
}

// The runtime folder is used when it is an absolute path, with or without a final slash. Null,
// empty and relative values fall back to a folder beside the given socket, named after it with the
// user id in place of "sock": com_corvanta_desktop_si.sock and user 1000 give
// com_corvanta_desktop_si.1000.
TEST(OwnInstanceSocketPath, IsInTheRuntimeFolderOrAFolderOfTheUsersOwn) {
  EXPECT_EQ(own_instance_socket_path("/tmp/com_corvanta_desktop_si.sock", "/run/user/1000", 1000),
            "/run/user/1000/com_corvanta_desktop_si.sock");
  EXPECT_EQ(own_instance_socket_path("/tmp/com_corvanta_desktop_si.sock", "/run/user/7/", 7),
            "/run/user/7/com_corvanta_desktop_si.sock");
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"})
    EXPECT_EQ(own_instance_socket_path("/tmp/com_corvanta_desktop_si.sock", runtime, 1000),
              "/tmp/com_corvanta_desktop_si.1000/com_corvanta_desktop_si.sock");
}

TEST_F(SingleInstanceTest, FirstLaunchListensAndHoldsTheLock) {
  auto decision = decide(message_with_args({"first"}));
  ASSERT_EQ(decision.role, Role::Listening);
  EXPECT_TRUE(is_socket(socket_path()));
  // The result has two layers: an error when the lock file is refused, or else a value that is
  // empty while another descriptor holds the lock. The empty value is expected here.
  auto lock = try_instance_lock(lock_path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(lock->has_value()) << "the listener must hold the lock";

  auto second = decide(message_with_args({"second"}));
  EXPECT_EQ(second.role, Role::HandedOff);
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
  EXPECT_EQ(m_recorder.messages().front().args, (std::vector<std::string>{"second"}));
}

TEST_F(SingleInstanceTest, StaleSocketIsTakenOver) {
  make_stale_socket(socket_path());
  ASSERT_TRUE(is_socket(socket_path()));
  // The refusal comes from connecting, so the content "x" is never delivered. This confirms the
  // starting state: a socket file that exists with nobody behind it.
  ASSERT_EQ(send_launch_message(socket_path(), "x").error().kind, Error::Kind::ConnectionRefused);

  auto decision = decide(message_with_args({"first"}));
  ASSERT_EQ(decision.role, Role::Listening);
  ASSERT_TRUE(send_launch_message(socket_path(), message_with_args({"next"})));
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
}

TEST_F(SingleInstanceTest, ForeignFileAtThePathIsLeftAloneAndTheLaunchListensAtItsOwnPath) {
  std::ofstream(socket_path()) << "not a socket";
  auto decision = decide(message_with_args({"first"}));
  EXPECT_EQ(decision.role, Role::Listening);
  EXPECT_EQ(decision.path, own_path());
  EXPECT_TRUE(fs::is_regular_file(socket_path()));
}

// The user's own folder must be a folder nobody else may enter; anything else there is left
// alone, and the launch runs unattached without keeping the lock.
TEST_F(SingleInstanceTest, AnOwnFolderThatIsNotPrivateIsRefusedAndTheLaunchRunsUnattached) {
  // Blocks the fixed path, so the launch has to turn to its own folder, which each round below
  // spoils in a different way.
  std::ofstream(socket_path()) << "not a socket";
  const fs::path folder = fs::path(own_path()).parent_path();
  for (bool is_file : {true, false}) {
    SCOPED_TRACE(is_file ? "a file" : "a folder others may write to");
    fs::remove_all(folder);
    if (is_file) {
      std::ofstream(folder.string()) << "x";
    } else {
      fs::create_directory(folder);
      // A separate step, because the umask limits the mode that create_directory gives, while this
      // sets 0777 exactly.
      fs::permissions(folder, fs::perms::all);
    }
    auto decision = decide(message_with_args({"first"}));
    EXPECT_EQ(decision.role, Role::Unattached);
    EXPECT_FALSE(decision.listener);
    // A planted file must still be a file; in the other round the path must not have become one.
    EXPECT_EQ(fs::is_regular_file(folder), is_file);
    ASSERT_TRUE(m_recorder.wait_record("single_instance failed to notify - launching normally: ",
                                       kWatchdog));
    auto lock = try_instance_lock(lock_path());
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->has_value()) << "an unattached copy keeps the lock";
  }
}

// Without a runtime folder the user's own folder and the lock file sit in the shared /tmp,
// where another user may make them first. Neither may switch the hand-off off: a folder that is
// not this user's private one is never asked or used, a lock file of another user is done
// without. Only when the fixed path is taken as well is there nowhere to listen, and the launch
// says which folder stands in the way.
TEST_F(SingleInstanceTest, AnotherUsersOwnFolderOrLockFileDoesNotSwitchTheHandOffOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  constexpr uid_t kOther = 65534;
  const fs::path folder = fs::path(own_path()).parent_path();
  struct Case {
    std::string name;
    bool folder;
    bool lock;
    // Puts a regular file at the fixed path, which leaves the private folder as the only other
    // place to listen.
    bool fixed_taken;
  };
  const std::vector<Case> cases = {
      {"their folder", true, false, false},
      {"their lock file", false, true, false},
      {"their folder and lock file", true, true, false},
      {"their folder, the fixed path taken", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) {
      ASSERT_TRUE(fs::create_directory(folder));
      ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
      // Mode 0700 is just what a private folder has, so the owner is the only ground left for
      // refusing it.
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    if (c.lock) {
      UniqueFd fd(::open(lock_path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::fchown(fd.get(), kOther, kOther), 0);
    }
    if (c.fixed_taken) std::ofstream(socket_path()) << "not a socket";

    // A fresh recorder for each case keeps the messages and diagnostics of an earlier case from
    // satisfying the waits of this one.
    Recorder recorder;
    recorder.attach(m_app);
    auto first = decide_instance_role(paths(), lock_path(), message_with_args({"first"}), m_app,
                                      recorder.callback());
    if (first.listener) m_listeners.push_back(first.listener);
    if (c.fixed_taken) {
      EXPECT_EQ(first.role, Role::Unattached);
      EXPECT_TRUE(recorder.wait_record(
          "single_instance failed to notify - launching normally: " + folder.string() +
              " is not a private folder of this user (owner uid 65534, mode 700)",
          kWatchdog));
    } else {
      EXPECT_EQ(first.role, Role::Listening);
      EXPECT_EQ(first.path, socket_path());
      // In the lock file cases this shows that a later launch still finds the listener through the
      // socket, although the lock file belongs to somebody else.
      auto second = decide_instance_role(paths(), lock_path(), message_with_args({"second"}), m_app,
                                         recorder.callback());
      EXPECT_EQ(second.role, Role::HandedOff);
      ASSERT_TRUE(recorder.wait_messages(1, kWatchdog));
      EXPECT_EQ(recorder.messages().front().args, (std::vector<std::string>{"second"}));
    }
    // What the other user made is theirs and stays.
    struct stat status {};
    if (c.folder) {
      EXPECT_TRUE(::lstat(folder.c_str(), &status) == 0 && status.st_uid == kOther);
    }
    if (c.lock) {
      EXPECT_TRUE(::lstat(lock_path().c_str(), &status) == 0 && status.st_uid == kOther);
    }

    // Each case has to start from an empty state. The listeners stop while the local recorder they
    // call still exists, then "first" gives up its share of the listener, and only after that are
    // the files removed. The sink goes back to m_recorder because the local recorder ends with
    // this round.
    for (auto& listener : m_listeners) listener->stop();
    m_listeners.clear();
    first = {};
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove(lock_path(), ignored);
    fs::remove(socket_path(), ignored);
    m_recorder.attach(m_app);
  }
}

TEST_F(SingleInstanceTest, LaunchWaitsForACopyThatHoldsTheLockUntilItListens) {
  // The test itself plays the other copy by holding the lock. With the 300 ms delay the launch
  // normally finds neither a listener nor a free lock at first, so it can hand over only by trying
  // the socket again while it waits.
  auto held = try_instance_lock(lock_path());
  ASSERT_TRUE(held && *held);
  // Another copy has taken the lock and will listen shortly.
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    listen();
  });
  auto decision = decide(message_with_args({"late"}));
  starter.join();
  EXPECT_EQ(decision.role, Role::HandedOff);
  ASSERT_TRUE(m_recorder.wait_messages(1, kWatchdog));
}

TEST_F(SingleInstanceTest, LockHeldWithoutListenerEndsUnattachedAfterTheWait) {
  auto held = try_instance_lock(lock_path());
  ASSERT_TRUE(held && *held);
  // Nobody will listen this time, so the call returns only after its own wait has run out. The
  // held lock still bars the launch from listening, so no socket file may appear at the fixed
  // path.
  auto decision = decide(message_with_args({"late"}));
  EXPECT_EQ(decision.role, Role::Unattached);
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(
      m_recorder.wait_record("single_instance failed to notify - launching normally: ", kWatchdog));
}

TEST_F(SingleInstanceTest, OfTenSimultaneousLaunchesExactlyOneListens) {
  constexpr int kLaunches = 10;
  // Sized before the threads start, so that each one writes its own element and the vector never
  // reallocates under them.
  std::vector<InstanceDecision> decisions(kLaunches);
  std::atomic<int> waiting{kLaunches};
  std::vector<std::thread> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.emplace_back([&, i] {
      // A simple barrier: each thread counts itself off and spins until the counter reaches 0, so
      // that all ten enter the decision as close together as possible.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      decisions[i] =
          decide_instance_role(paths(), lock_path(), message_with_args({std::to_string(i)}), m_app,
                               m_recorder.callback());
    });
  }
  for (auto& t : launches) t.join();

  int listening = -1;
  for (int i = 0; i < kLaunches; ++i) {
    if (decisions[i].role == Role::Listening) {
      EXPECT_EQ(listening, -1) << "two listeners: " << listening << " and " << i;
      listening = i;
      m_listeners.push_back(decisions[i].listener);
    } else {
      // Losing the race has one valid outcome. An unattached launch would mean that it never
      // reached the winner.
      EXPECT_EQ(decisions[i].role, Role::HandedOff) << i;
    }
  }
  ASSERT_NE(listening, -1);

  // Every other launch's message reached the one listener.
  ASSERT_TRUE(m_recorder.wait_messages(kLaunches - 1, kWatchdog));
  // Ten launches have to give nine messages. The set drops duplicates, so its size is 9 only if
  // nine different launches got through; if launch 3 listens, "3" must be missing from it.
  std::set<std::string> senders;
  for (const auto& message : m_recorder.messages()) senders.insert(message.args.at(0));
  EXPECT_EQ(senders.size(), static_cast<std::size_t>(kLaunches - 1));
  EXPECT_FALSE(senders.contains(std::to_string(listening)));
}

TEST_F(SingleInstanceTest, RemovesOnlyThisUsersSockets) {
  const std::string path = socket_path();
  EXPECT_TRUE(remove_stale_instance_socket(path).has_value()) << "a missing file is fine";

  make_stale_socket(path);
  EXPECT_TRUE(remove_stale_instance_socket(path).has_value());
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "data";
  EXPECT_EQ(remove_stale_instance_socket(path).error().kind, Error::Kind::PermissionDenied);
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path);

  // Now the path is a link to a real socket. Neither the link nor its target may go, so both are
  // checked.
  const std::string target = (m_dir / "target.sock").string();
  make_stale_socket(target);
  fs::create_symlink(target, path);
  EXPECT_FALSE(remove_stale_instance_socket(path).has_value());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(is_socket(target));

  remove_instance_socket(path);
  EXPECT_TRUE(fs::is_symlink(path)) << "the ignoring form keeps the same rule";
}

TEST_F(SingleInstanceTest, LockIsExclusiveAndRefusesLinks) {
  {
    // The lock lives as long as this descriptor; the end of the inner scope closes it, and nothing
    // else in the test releases the lock.
    auto first = try_instance_lock(lock_path());
    ASSERT_TRUE(first && *first);
    // With close-on-exec a program started by this one does not inherit the descriptor, which
    // could otherwise keep the lock held after this copy has ended.
    EXPECT_NE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC, 0);
    auto second = try_instance_lock(lock_path());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
  }
  auto after_release = try_instance_lock(lock_path());
  ASSERT_TRUE(after_release && *after_release);

  const std::string linked = (m_dir / "linked_si.lock").string();
  // The target does not exist, so following the link would create a file there. Its absence
  // afterwards shows that the link was refused before anything was made.
  fs::create_symlink(m_dir / "elsewhere", linked);
  EXPECT_FALSE(try_instance_lock(linked).has_value());
  EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
}

TEST_F(SingleInstanceTest, ServiceStopsListeningWhenTheExitIsRequested) {
  // A per-test identifier keeps this away from the product's real socket.
  AppConfig config;
  config.identifier = "test.instance-" + std::to_string(::getpid());
  AppShell app(std::move(config),
               std::make_unique<platform::HeadlessPlatform>(m_devnull.get(), -1));
  // Spelled out to pin the rule: dots and dashes of the identifier become underscores and _si.sock
  // is appended, so test.instance-42 gives /tmp/test_instance_42_si.sock. The process id keeps
  // runs at the same time apart.
  const std::string path = "/tmp/test_instance_" + std::to_string(::getpid()) + "_si.sock";
  ASSERT_EQ(instance_socket_path(app.config().identifier), path);

  SingleInstanceService service([] { FAIL() << "this launch must not hand over"; });
  ASSERT_TRUE(service.initialize(app).has_value());
  EXPECT_TRUE(is_socket(path));
  EXPECT_FALSE(*try_instance_lock(instance_lock_path(path))) << "the listener holds the lock";

  // The request alone has to give up both the socket and the lock, without waiting for the Exit
  // event sent further down.
  service.on_event(app, ShellEvent{.kind = ShellEvent::Kind::ExitRequested, .exit_code = 0});
  EXPECT_FALSE(fs::exists(path)) << "a launch now must not reach the copy that is ending";
  {
    auto lock = try_instance_lock(instance_lock_path(path));
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->has_value()) << "the lock is free for the next copy";
  }

  // The next copy takes over while this one waits for its server; this one's final exit event
  // leaves the new socket alone.
  Recorder next;
  auto decision =
      decide_instance_role(instance_socket_paths(app.config().identifier), instance_lock_path(path),
                           message_with_args({"n"}), m_app, next.callback());
  ASSERT_EQ(decision.role, Role::Listening);
  m_listeners.push_back(decision.listener);
  // The service has already given its socket up, so it must not delete by path a second time: the
  // file there now belongs to the next copy.
  service.on_event(app, ShellEvent{.kind = ShellEvent::Kind::Exit});
  EXPECT_TRUE(is_socket(path));
  ASSERT_TRUE(send_launch_message(path, message_with_args({"after"})).has_value());
  EXPECT_TRUE(next.wait_messages(1, kWatchdog));

  // These files lie directly in /tmp, so the fixture's destructor does not remove them. The
  // listener stops before "next", which its callback refers to, goes out of scope, and "decision"
  // drops its share before the files go.
  m_listeners.back()->stop();
  m_listeners.pop_back();
  decision = {};
  remove_instance_socket(path);
  fs::remove(instance_lock_path(path));
}

TEST_F(SingleInstanceTest, ServiceRemovesALeftoverSocketOnTheFinalExitEvent) {
  AppConfig config;
  config.identifier = "test.leftover-" + std::to_string(::getpid());
  AppShell app(std::move(config),
               std::make_unique<platform::HeadlessPlatform>(m_devnull.get(), -1));
  const std::string path = instance_socket_path(app.config().identifier);
  SingleInstanceService service([] { FAIL() << "this launch must not hand over"; });
  ASSERT_TRUE(service.initialize(app).has_value());
  // The system ended the run: no exit request, only the final event.
  service.on_event(app, ShellEvent{.kind = ShellEvent::Kind::Exit});
  // No exit request came first, so the socket is still the service's own and Exit has to remove
  // it, unlike in the test above.
  EXPECT_FALSE(fs::exists(path));
  fs::remove(instance_lock_path(path));
}

// Another account (or a `sudo` run) that launched first leaves its lock file behind; this
// user's launches must still be able to take over.
TEST_F(SingleInstanceTest, LockFileLeftByAnotherUserDoesNotStopTheTakeOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  AppConfig config;
  config.identifier = "test.foreign-lock-" + std::to_string(::getpid());
  AppShell app(std::move(config),
               std::make_unique<platform::HeadlessPlatform>(m_devnull.get(), -1));
  const std::string path = instance_socket_path(app.config().identifier);
  // Cuts the five characters of .sock and adds .lock: /tmp/x_si.sock gives /tmp/x_si.lock, a name
  // with no user id in it that several accounts would share.
  const std::string shared_lock = path.substr(0, path.size() - 5) + ".lock";
  // Both the shared name and the lock path worked out for user 65534 are planted, owned by that
  // user and with mode 0600.
  for (const std::string& foreign : {shared_lock, instance_lock_path(path, nullptr, 65534)}) {
    UniqueFd fd(::open(foreign.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fchown(fd.get(), 65534, 65534), 0);
  }

  SingleInstanceService service([] { FAIL() << "this launch must not hand over"; });
  ASSERT_TRUE(service.initialize(app).has_value());
  EXPECT_TRUE(is_socket(path)) << "this launch must listen";
  service.on_event(app, ShellEvent{.kind = ShellEvent::Kind::Exit});
  EXPECT_FALSE(fs::exists(path));
  fs::remove(shared_lock);
  fs::remove(instance_lock_path(path, nullptr, 65534));
  fs::remove(instance_lock_path(path));
}

}  // namespace
}  // namespace corvanta
