#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "handoff/instance_client.h"
#include "handoff/launch_message.h"
#include "headless_session.h"
#include "other_user.h"
#include "settings/build_settings.h"

namespace corvanta::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kStart = 30s;
constexpr auto kHandOff = 20s;

bool is_socket(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool is_window_op(const json& record, const std::string& op) {
  return is_op(record, op) && record.value("label", "") == "main";
}

// Launch records that a second launch must never print.
bool is_app_record(const json& record) {
  for (const char* op :
       {"ready", "window", "tray", "show", "unminimize", "focus", "navigate", "dialog"})
    if (is_op(record, op)) return true;
  return false;
}

// A listener of the test's own: what a launch sends is read back byte for byte.
class FakeListener {
 public:
  explicit FakeListener(std::string path) : m_path(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(m_path.begin(), m_path.end(), address.sun_path);
    m_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_fd.get(), 8), 0);
  }
  ~FakeListener() { ::unlink(m_path.c_str()); }

  // The bytes of a connection already made, read to its end; nullopt when none is queued.
  std::optional<std::string> queued_message() {
    pollfd ready{m_fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return std::nullopt;
    UniqueFd connection(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::read(connection.get(), chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  std::string m_path;
  UniqueFd m_fd;
};

// One run of a program to its end: what it wrote on each stream and its status (-1 when it did
// not end within `limit`, and was killed).
struct Finished {
  int status = -1;
  std::string out, err;
};

Finished run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, std::chrono::milliseconds limit) {
  Finished result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  UniqueFd out_end(out[0]), err_end(err[0]);
  if (spawned != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd ends[2] = {{out_end.get(), POLLIN, 0}, {err_end.get(), POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_ends = 2;
  while (open_ends > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(ends, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(ends[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        ends[i].fd = -1;
        --open_ends;
      }
    }
  }
  if (open_ends > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (open_ends == 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Whether `session` has printed a record that satisfies `match`, or does so within `timeout`.
bool printed(HeadlessSession& session, const std::function<bool(const json&)>& match,
             std::chrono::milliseconds timeout) {
  return std::ranges::any_of(session.history(), match) || session.wait_for(match, timeout);
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder.write_server(kQuietServerScript);
    // The identifier is fixed when the shell is built, so these tests use the real path; the
    // ctest resource lock keeps them from running beside other users of it.
    ASSERT_FALSE(is_socket(m_path) && connects())
        << "another copy is already listening at " << m_path;
  }

  std::unique_ptr<HeadlessSession> launch(std::vector<std::string> args = {},
                                          std::filesystem::path cwd = {}) {
    return std::make_unique<HeadlessSession>(HeadlessSession::Options{
        .executable = m_folder.shell(),
        .env = {{"HOME", m_folder.dir().string()}},
        .cwd = cwd.empty() ? m_folder.dir() : cwd,
        .args = std::move(args),
    });
  }

  // A running copy: its main window exists, so the listener was bound during the build. Its
  // server never answers, so a second into its start the window comes on screen with the
  // splash page; the copy is taken once that has happened, so that nothing the test does next
  // meets it half-way.
  std::unique_ptr<HeadlessSession> launch_first() {
    auto first = launch();
    EXPECT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "window"); }, kStart))
        << "the first copy did not start";
    EXPECT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "focus"); }, kStart))
        << "the slow start did not show the window";
    return first;
  }

  void quit(HeadlessSession& session) {
    session.send({{"op", "tray-menu"}, {"id", "quit"}});
    EXPECT_EQ(session.wait_exit(kStart), 0);
  }

  bool connects() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(m_path.begin(), m_path.end(), address.sun_path);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // The show, unminimize and focus requests for "main" that follow the given record index.
  static std::vector<std::string> activation_after(const std::vector<json>& history,
                                                   std::size_t from) {
    std::vector<std::string> ops;
    for (std::size_t i = from; i < history.size(); ++i) {
      for (const char* op : {"show", "unminimize", "focus"})
        if (is_window_op(history[i], op)) ops.push_back(op);
    }
    return ops;
  }

  ShellFolder m_folder;
  const std::string m_path = instance_socket_path(build_settings::kIdentifier);
};

TEST_F(SingleInstance, SecondLaunchHandsOffAndBringsTheMinimizedWindowForward) {
  auto first = launch_first();
  ASSERT_TRUE(is_socket(m_path));
  first->send({{"op", "minimize"}, {"label", "main"}});
  ASSERT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "minimize"); }, kHandOff));
  const std::size_t before = first->history().size();

  // Extra arguments (one not UTF-8) and another working directory change nothing.
  auto second = launch({"--x", "caf\xe9"}, "/");
  EXPECT_EQ(second->wait_exit(kHandOff), 0);
  second->drain();
  for (const auto& record : second->history()) {
    EXPECT_FALSE(is_app_record(record)) << "the second launch printed " << record.dump();
  }

  ASSERT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
  EXPECT_EQ(activation_after(first->history(), before),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  first->send({{"op", "get-state"}});
  auto state = first->wait_for_op("state", kHandOff);
  ASSERT_TRUE(state);
  const json& main = (*state)["windows"].at(0);
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["minimized"], false);
  EXPECT_EQ(main["focused"], true);

  quit(*first);
}

// What the desktop gave the second launch reaches the window of the running copy, through the
// launcher and through the full shell alike; a launch without it brings the window forward as
// before.
TEST_F(SingleInstance, SecondLaunchCarriesTheDesktopsActivationToTheWindow) {
  auto first = launch_first();
  struct Case {
    std::filesystem::path executable;
    std::map<std::string, std::optional<std::string>> env;
    std::string token;
    std::string startup_id;
  };
  const Case cases[] = {
      {m_folder.launcher(),
       {{"XDG_ACTIVATION_TOKEN", "wayland-token-1"}, {"DESKTOP_STARTUP_ID", std::nullopt}},
       "wayland-token-1",
       ""},
      {m_folder.shell(),
       {{"XDG_ACTIVATION_TOKEN", std::nullopt}, {"DESKTOP_STARTUP_ID", "x11-launch_TIME42"}},
       "",
       "x11-launch_TIME42"},
      {m_folder.shell(),
       {{"XDG_ACTIVATION_TOKEN", std::nullopt}, {"DESKTOP_STARTUP_ID", std::nullopt}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable.filename().string() + " " + c.token + c.startup_id);
    first->drain();
    const std::size_t before = first->history().size();
    auto env = c.env;
    env["HOME"] = m_folder.dir().string();
    HeadlessSession second({.executable = c.executable, .env = env, .cwd = m_folder.dir()});
    EXPECT_EQ(second.wait_exit(kHandOff), 0);
    ASSERT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
    const auto& history = first->history();
    auto focus = std::find_if(history.begin() + static_cast<std::ptrdiff_t>(before), history.end(),
                              [](const json& r) { return is_window_op(r, "focus"); });
    ASSERT_NE(focus, history.end());
    EXPECT_EQ(focus->value("token", ""), c.token);
    EXPECT_EQ(focus->value("startup_id", ""), c.startup_id);
  }
  quit(*first);
}

// Another user takes the fixed path in the shared /tmp before this user's first launch: a file
// there, or a socket of their own with a listener. This user's copies move to a path of their
// own (the runtime folder, else a private folder in /tmp) and a second launch, through the full
// shell or the launcher, still brings the first copy's window forward.
TEST_F(SingleInstance, AnotherUsersSocketOrFileAtTheFixedPathDoesNotSwitchTheHandOffOff) {
  if (!can_play_other_users()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string name;
    bool socket;
    bool runtime_dir;
  };
  for (const Case& c : {Case{"a file, no runtime folder", false, false},
                        Case{"a listening socket, a runtime folder", true, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<OtherUserProcess> squatter;
    if (c.socket) {
      squatter.emplace(std::vector<std::string>{
          "/usr/bin/python3", "-c",
          "import socket, time\ns = socket.socket(socket.AF_UNIX)\ns.bind('" + m_path +
              "')\ns.listen()\nprint('ready', flush=True)\ntime.sleep(600)\n"});
      ASSERT_TRUE(squatter->wait_for_line("ready", kStart));
    } else {
      ASSERT_EQ(run_as_user({"/usr/bin/touch", m_path}), 0);
    }
    std::map<std::string, std::optional<std::string>> env{{"HOME", m_folder.dir().string()},
                                                          {"XDG_RUNTIME_DIR", std::nullopt}};
    const auto runtime = m_folder.dir() / "run";
    if (c.runtime_dir) {
      std::filesystem::create_directories(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
      env["XDG_RUNTIME_DIR"] = runtime.string();
    }
    const std::string own =
        own_instance_socket_path(m_path, c.runtime_dir ? runtime.c_str() : nullptr, ::geteuid());

    HeadlessSession first({.executable = m_folder.shell(), .env = env, .cwd = m_folder.dir()});
    ASSERT_TRUE(first.wait_for([](const json& r) { return is_window_op(r, "window"); }, kStart));
    EXPECT_TRUE(is_socket(own)) << own;
    first.drain();
    const std::size_t before = first.history().size();
    for (const auto& program : {m_folder.shell(), m_folder.launcher()}) {
      SCOPED_TRACE(program.filename().string());
      HeadlessSession second({.executable = program, .env = env, .cwd = m_folder.dir()});
      EXPECT_EQ(second.wait_exit(kHandOff), 0);
      EXPECT_TRUE(first.wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
    }
    EXPECT_EQ(activation_after(first.history(), before).size(), 6u) << "both launches came forward";
    quit(first);
    EXPECT_FALSE(std::filesystem::exists(own));
    // What the other user put there is theirs and stays.
    struct stat status {};
    ASSERT_EQ(::lstat(m_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser);
    squatter.reset();
    ::unlink(m_path.c_str());
    std::error_code ignored;
    if (!c.runtime_dir)
      std::filesystem::remove_all(std::filesystem::path(own).parent_path(), ignored);
  }
}

// Without a runtime folder, another user makes this user's folder and lock file in /tmp before
// the first launch. The first copy still listens (at the fixed path, which is free) and a
// second launch, through the full shell or the launcher, hands over instead of starting a copy
// of its own.
TEST_F(SingleInstance, AnotherUsersFolderAndLockFileInTmpDoNotSwitchTheHandOffOff) {
  if (!can_play_other_users()) GTEST_SKIP() << "needs root to act as another user";
  const std::string own = own_instance_socket_path(m_path, nullptr, ::geteuid());
  const std::string folder = std::filesystem::path(own).parent_path().string();
  const std::string lock = instance_lock_path(m_path, nullptr, ::geteuid());
  // Earlier runs of this user leave the lock file (it is never deleted) and may leave the folder.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(lock, ignored);
  ASSERT_EQ(run_as_user({"/bin/mkdir", "-m", "0700", folder}), 0);
  ASSERT_EQ(run_as_user({"/usr/bin/touch", lock}), 0);
  const std::map<std::string, std::optional<std::string>> env{{"HOME", m_folder.dir().string()},
                                                              {"XDG_RUNTIME_DIR", std::nullopt}};

  HeadlessSession first({.executable = m_folder.shell(), .env = env, .cwd = m_folder.dir()});
  ASSERT_TRUE(first.wait_for([](const json& r) { return is_window_op(r, "window"); }, kStart));
  EXPECT_TRUE(is_socket(m_path));
  first.drain();
  const std::size_t before = first.history().size();
  for (const auto& program : {m_folder.shell(), m_folder.launcher()}) {
    SCOPED_TRACE(program.filename().string());
    HeadlessSession second({.executable = program, .env = env, .cwd = m_folder.dir()});
    EXPECT_EQ(second.wait_exit(kHandOff), 0);
    EXPECT_TRUE(first.wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
  }
  EXPECT_EQ(activation_after(first.history(), before).size(), 6u) << "both launches came forward";
  quit(first);
  EXPECT_FALSE(is_socket(m_path));
  // What the other user made is theirs and stays.
  for (const std::string& theirs : {folder, lock}) {
    struct stat status {};
    ASSERT_EQ(::lstat(theirs.c_str(), &status), 0) << theirs;
    EXPECT_EQ(status.st_uid, kOtherUser) << theirs;
  }
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(lock, ignored);
}

TEST_F(SingleInstance, NormalQuitLeavesNoSocketFile) {
  auto first = launch_first();
  ASSERT_TRUE(is_socket(m_path));
  quit(*first);
  EXPECT_FALSE(std::filesystem::exists(m_path));
}

// Logout, Ctrl+C and a closed terminal end the run as the tray's Quit does: the server is signalled
// once, status 0, and the socket removed.
TEST_F(SingleInstance, EveryTerminationSignalEndsTheRunCleanly) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    auto first = launch_first();
    ASSERT_TRUE(printed(
        *first, [](const json& r) { return is_op(r, "tray"); }, kStart));
    ASSERT_EQ(::kill(first->pid(), signal_number), 0);
    EXPECT_EQ(first->wait_exit(kStart), 0);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    int shutdowns = 0;
    for (const auto& record : first->history())
      if (is_op(record, "log") &&
          record.value("message", "").find("shutdown signal") != std::string::npos)
        ++shutdowns;
    EXPECT_EQ(shutdowns, 1);
  }
}

// During the 3-second wait after a quit the ending copy no longer listens, so a launch then
// becomes the next copy instead of handing its window request to the one going away.
TEST_F(SingleInstance, LaunchDuringTheShutdownWaitBecomesTheNextCopy) {
  // The shell waits only as long as the server takes to end: this one takes its time.
  m_folder.write_server(
      "#!/bin/sh\n"
      "trap 'echo leaving; sleep 2; exit 0' TERM\n"
      "echo started\n"
      "while [ \"$PPID\" -ne 1 ] && kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  auto first = launch_first();
  ASSERT_TRUE(printed(
      *first,
      [](const json& r) {
        return is_op(r, "log") && r.value("message", "") == "[sidecar] started";
      },
      kStart));
  first->send({{"op", "tray-menu"}, {"id", "quit"}});
  ASSERT_TRUE(first->wait_for(
      [](const json& r) { return is_op(r, "log") && r["message"] == "[sidecar] leaving"; },
      kStart));

  auto next = launch();
  EXPECT_TRUE(next->wait_for([](const json& r) { return is_window_op(r, "window"); }, kStart))
      << "the launch was handed to the copy that is ending";
  EXPECT_EQ(first->wait_exit(kStart), 0);
  EXPECT_FALSE(next->wait_exit(1s).has_value());
  EXPECT_TRUE(is_socket(m_path)) << "the ending copy removed the next copy's socket";
  quit(*next);
}

// The product built with the window toolkit, run without any display.
std::unique_ptr<HeadlessSession> launch_without_display() {
  return std::make_unique<HeadlessSession>(HeadlessSession::Options{
      .executable = std::filesystem::path(CORVANTA_BUILD_BIN) / "corvanta",
      .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
      .cwd = "/",
  });
}

bool have_toolkit_build() {
  return std::filesystem::exists(std::filesystem::path(CORVANTA_BUILD_BIN) / "corvanta");
}

// Without a display there is no application to build: one line on standard error, status 101,
// and no socket left behind.
TEST_F(SingleInstance, NoDisplayEndsWithOneLineAndStatus101) {
  if (!have_toolkit_build()) GTEST_SKIP() << "built without the toolkit backend";
  auto launch = launch_without_display();
  EXPECT_EQ(launch->wait_exit(kStart), 101);
  std::vector<std::string> lines;
  for (const auto& record : launch->drain()) lines.push_back(record.value("text", record.dump()));
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("error while building the application: ")) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(m_path));
}

// The hand-off is decided before the window toolkit starts, so a second launch hands over even
// where it could not open a window itself.
TEST_F(SingleInstance, SecondLaunchWithoutADisplayHandsOver) {
  if (!have_toolkit_build()) GTEST_SKIP() << "built without the toolkit backend";
  auto first = launch_first();
  const std::size_t before = first->history().size();
  auto second = launch_without_display();
  EXPECT_EQ(second->wait_exit(kHandOff), 0);
  EXPECT_TRUE(second->drain().empty()) << "the second launch printed something";
  ASSERT_TRUE(first->wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
  EXPECT_EQ(activation_after(first->history(), before),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  quit(*first);
}

TEST_F(SingleInstance, LaunchAfterAKilledCopyTakesOver) {
  auto killed = launch_first();
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_EQ(killed->wait_exit(kStart), -SIGKILL);
  ASSERT_TRUE(is_socket(m_path)) << "a killed copy leaves its socket file";

  auto next = launch_first();
  EXPECT_FALSE(next->wait_exit(1s).has_value()) << "the next launch must keep running";
  const std::size_t before = next->history().size();

  auto third = launch();
  EXPECT_EQ(third->wait_exit(kHandOff), 0);
  ASSERT_TRUE(next->wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
  EXPECT_EQ(activation_after(next->history(), before),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  quit(*next);
}

TEST_F(SingleInstance, OfTenSimultaneousLaunchesOneKeepsRunning) {
  constexpr std::size_t kLaunches = 10;
  std::vector<std::unique_ptr<HeadlessSession>> launches;
  for (std::size_t i = 0; i < kLaunches; ++i) launches.push_back(launch({std::to_string(i)}));

  // Nine hand off and end with status 0; the tenth is the listener and stays.
  std::vector<HeadlessSession*> running;
  for (auto& session : launches) running.push_back(session.get());
  const auto deadline = std::chrono::steady_clock::now() + kHandOff;
  while (running.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(running, [](HeadlessSession* session) {
      auto status = session->wait_exit(10ms);
      if (status) {
        EXPECT_EQ(*status, 0);
      }
      return status.has_value();
    });
  }
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(
      running.front()->wait_for([](const json& r) { return is_window_op(r, "window"); }, kStart));
  EXPECT_FALSE(running.front()->wait_exit(1s).has_value());
  EXPECT_TRUE(is_socket(m_path));
  quit(*running.front());
  EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(SingleInstance, SilentClientDoesNotBlockALaterLaunch) {
  auto first = launch_first();
  UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(m_path.begin(), m_path.end(), address.sun_path);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const auto before = static_cast<std::ptrdiff_t>(first->history().size());
  auto second = launch();
  EXPECT_EQ(second->wait_exit(kHandOff), 0);
  // The silent connection is given up after the 5 s limit, then the launch is served.
  ASSERT_TRUE(
      first->wait_for([](const json& r) { return is_window_op(r, "focus"); }, 5s + kHandOff));
  const auto& history = first->history();
  auto dropped = std::find_if(history.begin(), history.end(), [](const json& r) {
    return is_op(r, "log") && r.value("level", "") == "debug" &&
           r.value("message", "").starts_with("single_instance failed to be notified: ");
  });
  auto focus = std::find_if(history.begin() + before, history.end(),
                            [](const json& r) { return is_window_op(r, "focus"); });
  EXPECT_TRUE(dropped < focus) << "the silent client is dropped before the launch is served";
  quit(*first);
}

// The launcher users start: a second launch is settled there, before any toolkit library is
// loaded; everything else is left to the full shell it becomes.

// It sends the message itself: the full shell is not beside it here, so reaching for it would
// end with status 101. The message carries its own argv[0] as invoked.
TEST_F(SingleInstance, LauncherHandsOverWithItsOwnArgumentsAndWorkingDirectory) {
  std::filesystem::remove(m_folder.full_shell());
  FakeListener listener(m_path);
  const auto cwd = m_folder.dir() / "work dir";
  std::filesystem::create_directory(cwd);
  HeadlessSession attempt({.executable = m_folder.launcher(),
                           .env = {},
                           .cwd = cwd,
                           .args = {"--x", "", "caf\xe9"},
                           .argv0 = "as-typed/corvanta"});
  EXPECT_EQ(attempt.wait_exit(kHandOff), 0);
  EXPECT_TRUE(attempt.drain().empty()) << attempt.history().front().dump();
  const std::vector<std::string> argv{"as-typed/corvanta", "--x", "", "caf\xe9"};
  EXPECT_EQ(listener.queued_message(), encode_launch_message(cwd.string(), argv));
  EXPECT_EQ(listener.queued_message(), std::nullopt) << "more than one message";
}

// --version and --help are answered by the launcher on standard output, whether a copy runs or
// not: the full shell is not beside it (reaching for it would end with status 101), and a
// listening copy hears nothing.
TEST_F(SingleInstance, LauncherAnswersVersionAndHelpInTheTerminalOnly) {
  std::filesystem::remove(m_folder.full_shell());
  const std::string version = "Corvanta " + std::string(build_settings::kVersion) + "\n";
  for (const bool copy_runs : {false, true}) {
    SCOPED_TRACE(copy_runs ? "a copy runs" : "no copy runs");
    std::optional<FakeListener> listener;
    if (copy_runs) listener.emplace(m_path);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--help"}, {"-h"}, {"some-file", "--version"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const Finished run = run_to_end(m_folder.launcher(), args, m_folder.dir(), kHandOff);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      if (args.back() == "--version") {
        EXPECT_EQ(run.out, version);
      } else {
        EXPECT_EQ(run.out.rfind(version.substr(0, version.size() - 1) + ": ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("/Corvanta/sidecar.log"), std::string::npos) << run.out;
      }
      if (listener) {
        EXPECT_EQ(listener->queued_message(), std::nullopt);
      }
    }
  }
  // After a double dash the option is an argument like any other: it is handed over.
  FakeListener listener(m_path);
  const Finished handed = run_to_end(m_folder.launcher(), {"--", "--version"}, "/", kHandOff);
  EXPECT_EQ(handed.status, 0) << handed.err;
  EXPECT_EQ(handed.out, "");
  EXPECT_TRUE(listener.queued_message().has_value());
}

// Whatever the launcher does not settle goes to the full shell unannounced: with none beside
// it, the launch ends with the one line of a failed build, and no listener saw a connection.
TEST_F(SingleInstance, LauncherLeavesEveryOtherLaunchToTheFullShell) {
  std::filesystem::remove(m_folder.full_shell());
  const std::string elsewhere = (m_folder.dir() / "elsewhere.sock").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"nobody listens", {}, [] {}},
      {"a socket nobody listens on",
       {},
       [&] {
         // Bound, never listened on: a connect is refused, as at a killed copy's socket.
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::copy(m_path.begin(), m_path.end(), address.sun_path);
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
      {"a link to a listener", {}, [&] { std::filesystem::create_symlink(elsewhere, m_path); }},
      {"the privileged install form", {"--corvanta-privileged-install"}, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The privileged form must not reach even a real listener of this user.
    std::optional<FakeListener> listener;
    listener.emplace(c.args.empty() ? elsewhere : m_path);
    c.plant();
    HeadlessSession attempt(
        {.executable = m_folder.launcher(), .env = {}, .cwd = "/", .args = c.args});
    EXPECT_EQ(attempt.wait_exit(kHandOff), 101);
    std::vector<std::string> lines;
    for (const auto& record : attempt.drain()) lines.push_back(record.value("text", record.dump()));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("error while building the application: cannot start " +
                                 m_folder.full_shell().string() + ": ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(listener->queued_message(), std::nullopt);
    listener.reset();
    std::filesystem::remove(m_path);
    std::filesystem::remove(elsewhere);
  }
}

// A first launch becomes the full shell in the same process: the PID the user started runs
// the full shell, which listens and starts its server as its child.
TEST_F(SingleInstance, FirstLaunchThroughTheLauncherBecomesTheFullShell) {
  m_folder.write_server(
      "#!/bin/sh\n"
      "trap 'exit 0' TERM\n"
      "echo \"started by $PPID\"\n"
      "while [ \"$PPID\" -ne 1 ] && kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n");
  HeadlessSession first({.executable = m_folder.launcher(),
                         .env = {{"HOME", m_folder.dir().string()}},
                         .cwd = m_folder.dir(),
                         .args = {}});
  const std::string started = "[sidecar] started by " + std::to_string(first.pid());
  ASSERT_TRUE(first.wait_for(
      [&](const json& r) { return is_op(r, "log") && r.value("message", "") == started; }, kStart))
      << "no server started by the launched process";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe"),
            std::filesystem::canonical(m_folder.full_shell()));
  EXPECT_TRUE(is_socket(m_path));

  const std::size_t before = first.history().size();
  HeadlessSession second({.executable = m_folder.launcher(), .env = {}, .cwd = "/", .args = {}});
  EXPECT_EQ(second.wait_exit(kHandOff), 0);
  EXPECT_TRUE(second.drain().empty());
  ASSERT_TRUE(first.wait_for([](const json& r) { return is_window_op(r, "focus"); }, kHandOff));
  EXPECT_EQ(activation_after(first.history(), before),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
  quit(first);
  EXPECT_FALSE(std::filesystem::exists(m_path));
}

}  // namespace
}  // namespace corvanta::testing
