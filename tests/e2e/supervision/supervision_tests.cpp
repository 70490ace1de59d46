// The server supervision of the real headless shell: launch, log file, health gate, fatal
// dialogs and shutdown, against the scriptable fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "headless_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::HeadlessSession;
using corvanta::testing::is_op;
using corvanta::testing::ShellFolder;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToolPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<json> read_records(const fs::path& path) {
  std::vector<json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(record);
  }
  return records;
}

bool port_in_use() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return in_use;
}

// A shell copy with the fake server beside it, a private HOME and a record of the server's life.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server left by a previous case may still be on its way out.
    for (auto until = Clock::now() + 10s; port_in_use() && Clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(port_in_use()) << "127.0.0.1:4890 is taken by another program";
    m_home = m_folder.dir() / "home";
    fs::create_directories(m_home);
    m_record = m_folder.dir() / "record.jsonl";
  }

  void TearDown() override {
    m_session.reset();
    // Servers outlive the shell by design (app-quit, ignored SIGTERM); end the ones we started.
    for (const auto& record : read_records(m_record))
      if (record.value("event", "") == "start") ::kill(record["pid"].get<pid_t>(), SIGKILL);
  }

  void install_fake_server() { m_folder.copy_server(CORVANTA_FAKE_SERVER); }

  HeadlessSession& launch(std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("HOME", m_home.string());
    env.try_emplace("FAKE_RECORD", m_record.string());
    m_started = Clock::now();
    m_session.emplace(HeadlessSession::Options{.executable = m_folder.shell(), .env = env});
    return *m_session;
  }

  fs::path log_file() const { return m_home / "Library/Logs/Corvanta/sidecar.log"; }

  std::vector<json> server_events(const std::string& event) const {
    std::vector<json> found;
    for (auto& record : read_records(m_record))
      if (record.value("event", "") == event) found.push_back(record);
    return found;
  }

  std::optional<json> wait_server_start() {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (auto starts = server_events("start"); !starts.empty()) return starts.front();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Expects the dialog, checks that the run waits for it, dismisses it and returns the exit code.
  void expect_dialog_then_exit_1(const std::string& title, const std::string& message_prefix,
                                 std::chrono::milliseconds within = 10s) {
    auto& shell = *m_session;
    auto dialog = shell.wait_for_op("dialog", within);
    ASSERT_TRUE(dialog) << "no dialog";
    EXPECT_EQ((*dialog)["title"], title);
    EXPECT_EQ((*dialog)["message"].get<std::string>().substr(0, message_prefix.size()),
              message_prefix);
    EXPECT_EQ((*dialog)["level"], "error");
    EXPECT_EQ((*dialog)["buttons"], json::array({"OK"}));
    m_dialog_message = (*dialog)["message"].get<std::string>();
    // Nothing ends the run while the dialog is open.
    EXPECT_FALSE(shell.wait_for(
        [](const json& r) { return is_op(r, "exit") || is_op(r, "loop-ended"); }, 500ms));
    shell.send({{"op", "dismiss-dialog"}});
    m_dismissed = Clock::now();
    auto exit = shell.wait_for_op("exit", 10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], 1);
    EXPECT_EQ(shell.wait_exit(5s), 1);
  }

  ShellFolder m_folder;
  fs::path m_home;
  fs::path m_record;
  std::optional<HeadlessSession> m_session;
  Clock::time_point m_started;
  Clock::time_point m_dismissed;
  std::string m_dialog_message;
};

struct ExitCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  const char* title;  // nullptr: no dialog, exit 0
  std::string message;
};

class ServerExit : public Supervision, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ServerExit, EndsTheRunAsItsCodeSays) {
  install_fake_server();
  auto env = GetParam().env;
  env["FAKE_NO_LISTEN"] = "1";
  auto& shell = launch(env);
  if (!GetParam().title) {
    EXPECT_EQ(shell.wait_exit(15s), 0);
    for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
    return;
  }
  std::string message = GetParam().message;
  if (message.empty()) {
    message =
        "The embedded server crashed during boot.\n\nThis is usually a packaging issue (e.g. a "
        "missing native module). Please attach the sidecar log when reporting:\n\n" +
        log_file().string();
  }
  expect_dialog_then_exit_1(GetParam().title, message);
  EXPECT_EQ(m_dialog_message, message);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServerExit,
    ::testing::Values(
        ExitCase{"code0", {{"FAKE_EXIT_CODE", "0"}}, nullptr, ""},
        ExitCase{"code1", {{"FAKE_EXIT_CODE", "1"}}, "Corvanta couldn't start", ""},
        ExitCase{"code2",
                 {{"FAKE_EXIT_CODE", "2"}},
                 "Port 4890 in use",
                 "Corvanta can't start because port 4890 is already in use.\n\nQuit the "
                 "conflicting Corvanta (or npm CLI) instance and try again."},
        ExitCase{"code3",
                 {{"FAKE_EXIT_CODE", "3"}},
                 "Corvanta stopped",
                 "The embedded server exited unexpectedly (code 3). Please relaunch."},
        ExitCase{"killed",
                 {{"FAKE_KILL_SELF", "9"}},
                 "Corvanta stopped",
                 "The embedded server exited unexpectedly (code -1). Please relaunch."},
        ExitCase{"code1_late",
                 {{"FAKE_EXIT_CODE", "1"}, {"FAKE_EXIT_AFTER_MS", "1500"}},
                 "Corvanta couldn't start",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, HandsOverOnA204AndAppQuitLeavesTheServerAlone) {
  install_fake_server();
  auto& shell = launch({{"FAKE_HEALTH_STATUS", "204"}});
  auto navigate = shell.wait_for_op("navigate", 10s);
  ASSERT_TRUE(navigate);
  EXPECT_EQ((*navigate)["url"], "http://127.0.0.1:4890/");
  EXPECT_EQ((*navigate)["label"], "main");
  auto next =
      shell.wait_for([](const json& r) { return is_op(r, "show") || is_op(r, "focus"); }, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["op"], "show");
  ASSERT_TRUE(shell.wait_for_op("focus", 5s));

  shell.send({{"op", "app-quit"}});
  const auto quit = Clock::now();
  EXPECT_EQ(shell.wait_exit(5s), 0);
  EXPECT_LT(Clock::now() - quit, 2s);  // no grace period: the server was not signalled
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server_events("TERM").empty());
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
}

TEST_F(Supervision, TimesOutAfterFifteenSecondsWithoutAnswer) {
  install_fake_server();
  auto& shell = launch({{"FAKE_HEALTH_STATUS", "503"}});
  auto dialog = shell.wait_for_op("dialog", 20s);
  const auto elapsed = Clock::now() - m_started;
  ASSERT_TRUE(dialog);
  EXPECT_GE(elapsed, 14900ms);
  EXPECT_LE(elapsed, 17000ms);
  EXPECT_EQ((*dialog)["title"], "Server didn't start");
  EXPECT_EQ(
      (*dialog)["message"],
      "The embedded Corvanta server didn't come up within 15 seconds. Please relaunch the app.");
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "navigate")) << record;
  EXPECT_FALSE(shell.wait_for_op("exit", 300ms));
  shell.send({{"op", "dismiss-dialog"}});
  auto exit = shell.wait_for_op("exit", 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 1);
  EXPECT_EQ(server_events("TERM").size(), 1u);
}

TEST_F(Supervision, LogFileHoldsOneTrimmedRecordPerLineAndGrowsAcrossLaunches) {
  install_fake_server();
  // Two separate writes keep the order of the stdout lines apart from the stderr line.
  auto& first = launch({{"FAKE_NO_LISTEN", "1"},
                        {"FAKE_OUTPUT", "hello\\n\\n  x\\n\\xff\\na\\rb\\n12%\\rtail"},
                        {"FAKE_STDERR", "warn  \\r\\n"},
                        {"FAKE_EXIT_CODE", "0"}});
  ASSERT_EQ(first.wait_exit(15s), 0);
  const std::string after_first = read_file(log_file());
  const std::string expected_out =
      "[out] hello\n[out] \n[out]   x\n[out] \xEF\xBF\xBD\n[out] a\rb\n[out] 12%\n[out] tail\n";
  std::string out_records;
  std::istringstream lines(after_first);
  int err_records = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[err] ")) {
      EXPECT_EQ(line, "[err] warn");
      ++err_records;
    } else {
      out_records += line + "\n";
    }
  }
  EXPECT_EQ(out_records, expected_out);
  EXPECT_EQ(err_records, 1);

  m_session.reset();
  auto& second =
      launch({{"FAKE_NO_LISTEN", "1"}, {"FAKE_OUTPUT", "second run\\n"}, {"FAKE_EXIT_CODE", "0"}});
  ASSERT_EQ(second.wait_exit(15s), 0);
  EXPECT_EQ(read_file(log_file()), after_first + "[out] second run\n");
}

struct PathCase {
  const char* name;
  std::optional<std::string> shell_path;
  std::string server_path;
};

class ServerPath : public Supervision, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ServerPath, ExtendsTheInheritedPath) {
  install_fake_server();
  auto& shell = launch({{"PATH", GetParam().shell_path},
                        {"FAKE_NO_LISTEN", "1"},
                        {"FAKE_EXIT_CODE", "0"},
                        {"CORVANTA_MARKER", "kept"}});
  ASSERT_EQ(shell.wait_exit(15s), 0);
  auto starts = server_events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["PATH"], GetParam().server_path);
  EXPECT_EQ(starts[0]["HOME"], m_home.string());
  EXPECT_EQ(starts[0]["argv"], json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ServerPath,
    ::testing::Values(PathCase{"usr_bin", "/usr/bin", "/usr/bin:" + std::string(kToolPath)},
                      PathCase{"listed_twice", "/usr/bin:/usr/bin",
                               "/usr/bin:/usr/bin:" + std::string(kToolPath)},
                      PathCase{"empty", "", std::string(kToolPath)},
                      PathCase{"unset", std::nullopt, std::string(kToolPath)},
                      PathCase{"not_utf8", "/usr/bin:/opt/\xff", std::string(kToolPath)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, HomeUnsetLogsUnderTmp) {
  const fs::path tmp_log = "/tmp/Library/Logs/Corvanta/sidecar.log";
  const bool existed = fs::exists(tmp_log);
  const std::string marker = "marker " + std::to_string(::getpid()) + " " +
                             std::to_string(Clock::now().time_since_epoch().count());
  install_fake_server();
  launch({{"HOME", std::nullopt},
          {"FAKE_NO_LISTEN", "1"},
          {"FAKE_OUTPUT", marker + "\\n"},
          {"FAKE_EXIT_CODE", "1"}});
  expect_dialog_then_exit_1("Corvanta couldn't start", "The embedded server crashed during boot.");
  EXPECT_TRUE(m_dialog_message.ends_with("\n\n/tmp/Library/Logs/Corvanta/sidecar.log"));
  EXPECT_NE(read_file(tmp_log).find("[out] " + marker + "\n"), std::string::npos);
  std::error_code ignored;
  if (!existed) {
    fs::remove(tmp_log, ignored);
    for (fs::path dir : {"/tmp/Library/Logs/Corvanta", "/tmp/Library/Logs", "/tmp/Library"})
      fs::remove(dir, ignored);  // only removes directories that are empty
  }
}

class QuitAction : public Supervision, public ::testing::WithParamInterface<json> {};

TEST_P(QuitAction, SignalsTheServerOnceAndEndsAfterTheGracePeriod) {
  install_fake_server();
  auto& shell = launch({{"FAKE_NO_LISTEN", "1"}, {"FAKE_IGNORE_TERM", "1"}});
  ASSERT_TRUE(wait_server_start());
  shell.send(GetParam());
  const auto sent = Clock::now();
  EXPECT_EQ(shell.wait_exit(10s), 0);
  const auto took = Clock::now() - sent;
  EXPECT_GE(took, 2700ms);
  EXPECT_LE(took, 6000ms);
  EXPECT_EQ(server_events("TERM").size(), 1u);
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
}

INSTANTIATE_TEST_SUITE_P(Actions, QuitAction,
                         ::testing::Values(json{{"op", "tray-menu"}, {"id", "quit"}},
                                           json{{"op", "close-window"}, {"label", "main"}}),
                         [](const auto& info) {
                           return info.param["op"] == "tray-menu" ? std::string("tray_quit")
                                                                  : std::string("close_window");
                         });

struct LaunchFailure {
  const char* name;
  int server;  // 0 none, 1 not executable
};

class ServerCannotStart : public Supervision,
                          public ::testing::WithParamInterface<LaunchFailure> {};

TEST_P(ServerCannotStart, ShowsFailedToStartAndEndsWithoutGracePeriod) {
  if (GetParam().server == 1) {
    install_fake_server();
    fs::permissions(m_folder.dir() / "corvanta-server",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  launch();
  expect_dialog_then_exit_1("Failed to start Corvanta", "Could not launch the embedded server: ");
  EXPECT_GT(m_dialog_message.size(), std::string("Could not launch the embedded server: ").size());
  EXPECT_LT(Clock::now() - m_dismissed, 2s);
  EXPECT_TRUE(server_events("start").empty());
  EXPECT_FALSE(fs::exists(log_file()));
}

INSTANTIATE_TEST_SUITE_P(Files, ServerCannotStart,
                         ::testing::Values(LaunchFailure{"missing", 0},
                                           LaunchFailure{"not_executable", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started directly, or through the launcher, which finds the full shell by its resolved path
// but passes on the path the user typed.
TEST_F(Supervision, ShellStartedThroughASymlinkedDirectoryReportsSidecarMissing) {
  install_fake_server();
  const fs::path link =
      m_folder.dir().parent_path() / (m_folder.dir().filename().string() + "-link");
  fs::create_directory_symlink(m_folder.dir(), link);
  for (const fs::path& program : {m_folder.shell(), m_folder.launcher()}) {
    SCOPED_TRACE(program.filename().string());
    m_started = Clock::now();
    m_session.emplace(HeadlessSession::Options{
        .executable = link / program.filename(),
        .env = {{"HOME", m_home.string()}, {"FAKE_RECORD", m_record.string()}}});
    expect_dialog_then_exit_1("Sidecar missing",
                              "Corvanta could not locate its bundled server binary: ");
    EXPECT_LT(Clock::now() - m_dismissed, 2s);
    EXPECT_TRUE(server_events("start").empty());
  }
  fs::remove(link);
}

}  // namespace
