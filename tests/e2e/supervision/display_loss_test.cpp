// The product shell (the window toolkit's build) on an X server of the test's own, which the test
// then kills under it: the shell cannot go on, and its server must not stay behind holding the
// port, or no later launch could start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_session.h"

// POSIX leaves this declaration to the program; it is passed on so that Xvfb inherits the test's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::demo_port_in_use;
using corvanta::testing::HeadlessSession;
using corvanta::testing::read_text;
using corvanta::testing::wait_until;
using Clock = std::chrono::steady_clock;

// An Xvfb on a display number of its own choosing.
class XServer {
 public:
  // Returns once Xvfb has reported its display number or failed. Failure leaves m_display empty,
  // which callers must check before launching a shell on it.
  XServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With -displayfd Xvfb picks a free display itself and writes its number and a newline to
    // descriptor 3, the pipe's write end put there above.
    std::vector<std::string> args = {"Xvfb", "-displayfd",   "3",         "-screen",
                                     "0",    "1600x1000x24", "-nolisten", "tcp"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      // The pid is unspecified after a failed spawn; -1 makes kill() do nothing.
      m_pid = -1;
      ::close(fds[0]);
      return;
    }
    // Reads up to the newline: the bytes 9, 9, newline give ":99". The parent's write end is
    // already closed, so an Xvfb that dies early brings end of file and not an endless wait.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) m_display = ":" + number;
  }
  // A copy would kill and reap the same pid a second time.
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() { kill(); }

  const std::string& display() const { return m_display; }
  // Can be called in mid-test and again by the destructor: once the process is reaped, m_pid is -1
  // and the call returns at once. Without that reset a reused pid could be hit.
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

class DisplayLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program or build skips the test, while a port that stays taken fails it.
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is missing";
    const fs::path bin = CORVANTA_BUILD_BIN;
    if (!fs::exists(bin / "corvanta-shell")) GTEST_SKIP() << "built without the toolkit backend";
    ASSERT_TRUE(wait_until([] { return !demo_port_in_use(); }, 10s)) << "127.0.0.1:4890 is taken";
    // mkdtemp replaces the X's in place, so the string then holds the real path. m_dir is set only
    // after success, which keeps TearDown from removing anything otherwise.
    std::string pattern = (fs::temp_directory_path() / "corvanta-display-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    m_dir = pattern;
    fs::copy_file(bin / "corvanta-shell", m_dir / "corvanta-shell");
    fs::copy_file(bin / "corvanta-server", m_dir / "corvanta-server");
    // The web-process module the shell loads from beside its executable.
    if (fs::exists(bin / "webkit-extension"))
      fs::copy(bin / "webkit-extension", m_dir / "webkit-extension", fs::copy_options::recursive);
    fs::create_directories(m_dir / "home");
  }
  void TearDown() override {
    // The session ends before the folder it runs from is deleted. TearDown also runs after a skip,
    // when both are still empty.
    m_shell.reset();
    std::error_code ignored;
    if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
  }

  // Unsets WAYLAND_DISPLAY so that the toolkit uses the given X display, and points the session
  // bus at a path that does not exist. A second call replaces the earlier session.
  HeadlessSession& launch(const XServer& x, const fs::path& trace) {
    m_shell.emplace(HeadlessSession::Options{
        .executable = m_dir / "corvanta-shell",
        .env = {{"DISPLAY", x.display()},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"HOME", (m_dir / "home").string()},
                {"XDG_STATE_HOME", (m_dir / "home/state").string()},
                {"CORVANTA_STARTUP_TRACE", trace.string()},
                // No GPU and no accessibility bus under Xvfb.
                {"NO_AT_BRIDGE", "1"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}},
    });
    return *m_shell;
  }

  // The window was shown and the server's page has loaded in it.
  static bool shows_the_page(const fs::path& trace) {
    // Each poll reads the whole trace again and needs both lines, in either order.
    return wait_until(
        [&] {
          const std::string all = read_text(trace);
          return all.find(" window shown") != std::string::npos &&
                 all.find(" load finished http://127.0.0.1:4890/") != std::string::npos;
        },
        60s);
  }

  fs::path m_dir;
  std::optional<HeadlessSession> m_shell;
};

TEST_F(DisplayLoss, EndsTheServerAndTheNextLaunchShowsThePage) {
  {
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    auto& shell = launch(x, m_dir / "first.trace");
    ASSERT_TRUE(shows_the_page(m_dir / "first.trace")) << read_text(m_dir / "first.trace");
    // Shows that the server held the port before the kill; otherwise finding it free later would
    // prove nothing.
    ASSERT_TRUE(demo_port_in_use());
    x.kill();
    // Any exit status will do here, as only the end itself is required.
    EXPECT_TRUE(shell.wait_exit(30s).has_value()) << "the shell outlived its display";
    EXPECT_TRUE(wait_until([] { return !demo_port_in_use(); }, 15s))
        << "the server outlived the shell";
  }
  // The first session goes before the second launch, which gets a display of its own and a
  // separate trace, so old lines cannot satisfy the check.
  m_shell.reset();
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto& next = launch(x, m_dir / "second.trace");
  EXPECT_TRUE(shows_the_page(m_dir / "second.trace")) << read_text(m_dir / "second.trace");
  ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
  // Unlike the lost display, SIGTERM must give status 0; a timeout yields no value and fails the
  // comparison too.
  EXPECT_EQ(next.wait_exit(30s), 0);
  EXPECT_TRUE(wait_until([] { return !demo_port_in_use(); }, 15s));
}

}  // namespace
