// The server supervision of the real headless shell: launch, log file, health gate, fatal
// dialogs and shutdown, against the scriptable fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "headless_session.h"
#include "other_user.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::demo_port_in_use;
using corvanta::testing::HeadlessSession;
using corvanta::testing::is_op;
using corvanta::testing::read_text;
using corvanta::testing::ShellFolder;
using corvanta::testing::wait_until;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToolPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::vector<json> read_records(const fs::path& path) {
  std::vector<json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(record);
  }
  return records;
}

// A shell copy with the fake server beside it, a private HOME and a record of the server's life.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server left by a previous case may still be on its way out.
    for (auto until = Clock::now() + 10s; demo_port_in_use() && Clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(demo_port_in_use()) << "127.0.0.1:4890 is taken by another program";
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
    env.try_emplace("XDG_STATE_HOME", std::nullopt);
    env.try_emplace("FAKE_RECORD", m_record.string());
    m_started = Clock::now();
    m_session.emplace(HeadlessSession::Options{.executable = m_folder.shell(), .env = env});
    return *m_session;
  }

  fs::path log_file() const { return m_home / ".local/state/Corvanta/sidecar.log"; }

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
    EXPECT_EQ((*dialog)["parent"], "main");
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

// The quit of the system (the standard Quit command, a logout) takes the exit path of the tray's
// Quit: a server left running would hold the port and block the next launch.
TEST_F(Supervision, HandsOverOnA204AndAppQuitStopsTheServer) {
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
  EXPECT_EQ(shell.wait_exit(10s), 0);
  EXPECT_EQ(server_events("TERM").size(), 1u);
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
}

// A start that shows nothing looks failed where no status area shows the tray: a server that has
// not answered a second into its start gets the window shown with the splash page, which the
// hand-over then replaces. (That a server ready sooner never shows the splash page is the health
// gate's unit test, on a clock of its own.)
TEST_F(Supervision, SlowServerShowsTheSplashPageUntilTheHandOver) {
  install_fake_server();
  auto& shell = launch({{"FAKE_HEALTH_DELAY_MS", "3000"}});
  ASSERT_TRUE(shell.wait_for_op("navigate", 10s));
  ASSERT_TRUE(shell.wait_for_op("focus", 5s));
  std::vector<std::string> ops;
  for (const auto& record : shell.history())
    for (const char* op : {"show", "focus", "navigate"})
      if (is_op(record, op) && record.value("label", "") == "main") ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"show", "focus", "navigate", "show", "focus"}));
  shell.send({{"op", "app-quit"}});
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

// A server that ended has said why in its own dialog: the health gate stops, so no "Server didn't
// start" follows while that dialog waits for the user, and the exit waits for nothing.
TEST_F(Supervision, OneDialogWhenTheServerEndsBeforeItAnswers) {
  install_fake_server();
  auto& shell = launch({{"FAKE_NO_LISTEN", "1"}, {"FAKE_EXIT_CODE", "3"}});
  auto dialog = shell.wait_for_op("dialog", 10s);
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["title"], "Corvanta stopped");
  // Past the gate's 15 s, with the dialog still open.
  const auto until = m_started + 17500ms;
  EXPECT_FALSE(shell.wait_for([](const json& r) { return is_op(r, "dialog"); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(until - Clock::now(), Clock::duration(0)))))
      << "a second dialog followed";
  shell.send({{"op", "dismiss-dialog"}});
  const auto dismissed = Clock::now();
  EXPECT_EQ(shell.wait_exit(10s), 1);
  EXPECT_LT(Clock::now() - dismissed, 2s) << "the exit waited for a server that had ended";
  int dialogs = 0;
  for (const auto& record : shell.history()) dialogs += is_op(record, "dialog");
  EXPECT_EQ(dialogs, 1);
}

// Another user's listener on every IPv6 address, marked IPv6-only, never receives a connection
// to 127.0.0.1: the gate does not count it, probes this user's server and hands over.
TEST_F(Supervision, AnotherUsersIpv6OnlyListenerOnThePortDoesNotStopTheHandOver) {
  if (!corvanta::testing::can_play_other_users())
    GTEST_SKIP() << "needs root to act as another user";
  corvanta::testing::OtherUserProcess other(
      {"/usr/bin/python3", "-c",
       "import socket, sys, time\n"
       "s = socket.socket(socket.AF_INET6)\n"
       "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
       "s.bind(('::', 4890))\n"
       "s.listen()\n"
       "print('ready', flush=True)\n"
       "time.sleep(600)\n"});
  ASSERT_TRUE(other.wait_for_line("ready", 10s)) << "the other user could not listen on [::]:4890";

  install_fake_server();
  auto& shell = launch({{"FAKE_HEALTH_STATUS", "200"}});
  auto navigate = shell.wait_for_op("navigate", 10s);
  ASSERT_TRUE(navigate) << "the gate never handed over";
  EXPECT_EQ((*navigate)["url"], "http://127.0.0.1:4890/");
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
  shell.send({{"op", "tray-menu"}, {"id", "quit"}});
  EXPECT_EQ(shell.wait_exit(10s), 0);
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
  const std::string after_first = read_text(log_file());
  const std::string expected_out =
      "[out] hello\n[out] \n[out]   x\n[out] \xEF\xBF\xBD\n[out] a\rb\n[out] 12%\n[out] tail\n";
  // The shell's own lines open and close the run: version, process id and time; the end.
  const std::regex run_line(
      R"(\[shell\] Corvanta \d+\.\d+\.\d+\S* started: process (\d+), \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  const std::string end_line = "[shell] the server ended with status 0";
  std::string out_records;
  std::vector<std::string> shell_lines;
  std::istringstream lines(after_first);
  int err_records = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[err] ")) {
      EXPECT_EQ(line, "[err] warn");
      ++err_records;
    } else if (line.starts_with("[shell] ")) {
      shell_lines.push_back(line);
    } else {
      out_records += line + "\n";
    }
  }
  EXPECT_EQ(out_records, expected_out);
  EXPECT_EQ(err_records, 1);
  ASSERT_EQ(shell_lines.size(), 2u);
  std::smatch run;
  ASSERT_TRUE(std::regex_match(shell_lines[0], run, run_line)) << shell_lines[0];
  EXPECT_EQ(run[1], std::to_string(first.pid()));
  EXPECT_TRUE(after_first.starts_with(shell_lines[0] + "\n"));
  EXPECT_TRUE(after_first.ends_with(end_line + "\n"));

  m_session.reset();
  auto& second =
      launch({{"FAKE_NO_LISTEN", "1"}, {"FAKE_OUTPUT", "second run\\n"}, {"FAKE_EXIT_CODE", "0"}});
  ASSERT_EQ(second.wait_exit(15s), 0);
  const std::string after_second = read_text(log_file());
  ASSERT_TRUE(after_second.starts_with(after_first));
  std::istringstream added(after_second.substr(after_first.size()));
  std::vector<std::string> second_lines;
  for (std::string line; std::getline(added, line);) second_lines.push_back(line);
  ASSERT_EQ(second_lines.size(), 3u) << after_second;
  EXPECT_TRUE(std::regex_match(second_lines[0], run_line)) << second_lines[0];
  EXPECT_EQ(second_lines[1], "[out] second run");
  EXPECT_EQ(second_lines[2], end_line);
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

// Without HOME the log follows the state folder (or the account's home), never the shared /tmp.
TEST_F(Supervision, HomeUnsetNeverLogsUnderTmp) {
  const fs::path state = m_folder.dir() / "state";
  const std::string marker = "marker " + std::to_string(::getpid());
  install_fake_server();
  launch({{"HOME", std::nullopt},
          {"XDG_STATE_HOME", state.string()},
          {"FAKE_NO_LISTEN", "1"},
          {"FAKE_OUTPUT", marker + "\\n"},
          {"FAKE_EXIT_CODE", "1"}});
  expect_dialog_then_exit_1("Corvanta couldn't start", "The embedded server crashed during boot.");
  const fs::path log = state / "Corvanta/sidecar.log";
  EXPECT_TRUE(m_dialog_message.ends_with("\n\n" + log.string()));
  EXPECT_NE(read_text(log).find("[out] " + marker + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists("/tmp/Library/Logs/Corvanta/sidecar.log"));
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ended: no such process, or one that only waits to be collected by whoever adopted it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

struct QuitCase {
  const char* name;
  json action;
  bool server_ignores_term;
};

class QuitAction : public Supervision, public ::testing::WithParamInterface<QuitCase> {};

// The window goes at once; the shell then waits for the server, 3 s at most, after one SIGTERM,
// and ends a server still running then with SIGKILL.
TEST_P(QuitAction, HidesTheWindowThenWaitsForTheServerUpToTheGracePeriod) {
  install_fake_server();
  std::map<std::string, std::optional<std::string>> env = {{"FAKE_NO_LISTEN", "1"}};
  if (GetParam().server_ignores_term) env["FAKE_IGNORE_TERM"] = "1";
  auto& shell = launch(env);
  ASSERT_TRUE(wait_server_start());
  const double sent_wall = wall_seconds();
  shell.send(GetParam().action);
  const auto sent = Clock::now();
  auto gone = shell.wait_for(
      [](const json& r) {
        return (is_op(r, "hide") && r["label"] == "main") || is_op(r, "destroyed") ||
               is_op(r, "exit");
      },
      10s);
  ASSERT_TRUE(gone);
  EXPECT_NE((*gone)["op"], "exit") << "the window stayed until the process ended";
  EXPECT_EQ(shell.wait_exit(10s), 0);
  const auto took = Clock::now() - sent;
  // One SIGTERM per quit, also for a server that ignores it (it then gets SIGKILL).
  const auto terms = server_events("TERM");
  ASSERT_EQ(terms.size(), 1u) << ::testing::PrintToString(terms);
  EXPECT_LT(terms[0]["t"].get<double>() - sent_wall, 2.0) << "the server was signalled late";
  if (GetParam().server_ignores_term) {
    EXPECT_GE(took, 2700ms);
    EXPECT_LE(took, 6000ms);
    const auto server = server_events("start");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return process_gone(server[0]["pid"].get<pid_t>()); }, 5s))
        << "the server outlived the quit";
  } else {
    EXPECT_LT(took, 2500ms) << "the shell waited although the server had ended";
  }
  for (const auto& record : shell.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
}

INSTANTIATE_TEST_SUITE_P(
    Actions, QuitAction,
    ::testing::Values(
        QuitCase{"tray_quit", {{"op", "tray-menu"}, {"id", "quit"}}, true},
        QuitCase{"close_window", {{"op", "close-window"}, {"label", "main"}}, true},
        QuitCase{"tray_quit_server_stops_at_once", {{"op", "tray-menu"}, {"id", "quit"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
  // The log holds the run's first line and the dialog's, nothing of a server.
  const std::string log = read_text(log_file());
  EXPECT_TRUE(log.starts_with("[shell] Corvanta ")) << log;
  EXPECT_TRUE(
      log.ends_with("[shell] fatal dialog: Failed to start Corvanta: " + m_dialog_message + "\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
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

namespace {

// The demo server's process id, from its first line in the shell's diagnostics.
std::optional<pid_t> demo_server_pid(HeadlessSession& shell) {
  const std::string prefix = "[sidecar] corvanta-server (demo) starting, pid ";
  auto line = shell.wait_for(
      [&](const json& r) { return is_op(r, "log") && r.value("message", "").starts_with(prefix); },
      10s);
  if (!line) return std::nullopt;
  return static_cast<pid_t>(std::stol((*line)["message"].get<std::string>().substr(prefix.size())));
}

// The page is shown: the hand-over's navigation, then the window's show.
bool shows_the_page(HeadlessSession& shell) {
  return shell.wait_for_op("navigate", 20s) && shell.wait_for_op("show", 5s);
}

struct EndCase {
  const char* name;
  int signal_number;
  int status;
};

class ShellEnd : public Supervision, public ::testing::WithParamInterface<EndCase> {};

// However the shell ends, its server ends with it: the port is free again and the next launch
// shows the page.
TEST_P(ShellEnd, LeavesNoServerBehindAndTheNextLaunchShowsThePage) {
  m_folder.copy_server(std::filesystem::path(CORVANTA_BUILD_BIN) / "corvanta-server");
  auto& shell = launch();
  auto server = demo_server_pid(shell);
  ASSERT_TRUE(server) << ::testing::PrintToString(shell.drain());
  ASSERT_TRUE(shows_the_page(shell));
  ASSERT_TRUE(demo_port_in_use());

  ASSERT_EQ(::kill(shell.pid(), GetParam().signal_number), 0);
  EXPECT_EQ(shell.wait_exit(10s), GetParam().status);
  EXPECT_TRUE(wait_until([&] { return process_gone(*server); }, 10s))
      << "the server outlived the shell";
  EXPECT_TRUE(wait_until([] { return !demo_port_in_use(); }, 10s)) << "the port is still taken";

  m_session.reset();
  auto& next = launch();
  EXPECT_TRUE(shows_the_page(next));
  next.send({{"op", "tray-menu"}, {"id", "quit"}});
  EXPECT_EQ(next.wait_exit(10s), 0);
  for (const auto& record : next.history()) EXPECT_FALSE(is_op(record, "dialog")) << record;
}

INSTANTIATE_TEST_SUITE_P(Signals, ShellEnd,
                         ::testing::Values(EndCase{"sigterm", SIGTERM, 0},
                                           EndCase{"sighup", SIGHUP, 0},
                                           EndCase{"sigint", SIGINT, 0},
                                           EndCase{"sigkill", SIGKILL, -SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second server of the same user must not share the port with the first: it ends with the code
// that names a taken port.
TEST_F(Supervision, DemoServerEndsWithCode2WhenThePortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int yes = 1;
  // The options a listener sets when it is willing to share.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string demo = std::string(CORVANTA_BUILD_BIN) + "/corvanta-server";
  const int status = std::system(("timeout 20 " + demo + " >/dev/null 2>&1").c_str());
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "124 means the demo server bound the taken port";
}

// The server's whole process tree ends with the shell: a wrapper script that starts the real
// server without exec, a worker beside it, and a server and worker that ignore SIGTERM. After a
// quit and after a SIGKILL of the shell nothing of it is left, nothing listens on 4890, and each
// of them got exactly one SIGTERM.
struct TreeCase {
  const char* name;
  bool kill_shell;
};

class ServerTree : public Supervision, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ServerTree, NothingOfTheServersProcessTreeOutlivesTheShell) {
  fs::copy_file(CORVANTA_FAKE_SERVER, m_folder.dir() / "real-server");
  const fs::path worker_terms = m_folder.dir() / "worker-terms";
  const fs::path worker_pid = m_folder.dir() / "worker-pid";
  {
    std::ofstream worker(m_folder.dir() / "worker");
    // Its output goes nowhere: after a SIGKILL of the shell, a write to the shell's pipe would
    // end it by SIGPIPE before it could record the SIGTERM.
    worker << "#!/bin/sh\n"
              "exec >/dev/null 2>&1\n"
              "trap 'echo TERM >>\"$WORKER_TERMS\"' TERM\n"
              "echo $$ >\"$WORKER_PID.tmp\"; mv \"$WORKER_PID.tmp\" \"$WORKER_PID\"\n"
              "while :; do sleep 0.2; done\n";
  }
  fs::permissions(m_folder.dir() / "worker", fs::perms::owner_all, fs::perm_options::add);
  m_folder.write_server(
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "\"$here/worker\" &\n"
      "\"$here/real-server\"\n"
      "echo \"the server ended with $?\"\n");
  auto& shell = launch({{"FAKE_IGNORE_TERM", "1"},
                        {"WORKER_TERMS", worker_terms.string()},
                        {"WORKER_PID", worker_pid.string()}});
  const auto server = wait_server_start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(shows_the_page(shell));
  ASSERT_TRUE(wait_until([&] { return fs::exists(worker_pid); }, 10s));
  const pid_t worker = std::stoi(read_text(worker_pid));

  if (GetParam().kill_shell) {
    ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
    EXPECT_EQ(shell.wait_exit(10s), -SIGKILL);
  } else {
    shell.send({{"op", "tray-menu"}, {"id", "quit"}});
    EXPECT_EQ(shell.wait_exit(10s), 0);
  }
  EXPECT_TRUE(wait_until([&] { return process_gone((*server)["pid"].get<pid_t>()); }, 10s))
      << "the server outlived the shell";
  EXPECT_TRUE(wait_until([&] { return process_gone(worker); }, 10s))
      << "the worker outlived the shell";
  EXPECT_TRUE(wait_until([] { return !demo_port_in_use(); }, 10s)) << "the port is still taken";
  EXPECT_EQ(server_events("TERM").size(), 1u);
  EXPECT_EQ(read_text(worker_terms), "TERM\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerTree,
                         ::testing::Values(TreeCase{"quit", false}, TreeCase{"sigkill", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
