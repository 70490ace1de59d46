/*
 * Drives a running shell process through its headless protocol and checks which bridge commands a
 * page may run, judged by the address the page is at. A test sends an invoke record, waits for the
 * invoke-result with the same id, and then reads the session's history to see what the shell did
 * besides answering. Refusals are compared by their exact text, so a change of wording in the
 * bridge shows up here. The exit and restart tests also look at the process itself, through its
 * exit status and /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/grant_table.h"
#include "headless_session.h"

namespace corvanta::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLocal = "corvanta://localhost/splash.html";
constexpr const char* kServer = "http://127.0.0.1:4890/";

class BridgeE2e : public ShellSessionTest {
 protected:
  // The space in the second argument lets the restart test tell an argument list passed on intact
  // from one joined and split again. If the shell does not start, SetUp fails fatally and gtest
  // skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_shell({"--first", "second arg"})); }

  // One request through the headless protocol; the answer carries the same id.
  json invoke(const json& key, const std::string& url, json args = json::object()) {
    // Ids start at 1, so the default of -1 used in the match below can never be taken for a real
    // answer.
    const int id = ++m_next_id;
    json action = {{"op", "invoke"}, {"url", url}, {"label", "main"}, {"args", args}, {"id", id}};
    // A null key is left out of the record altogether, which is how a request without a key is
    // made.
    if (!key.is_null()) action["key"] = key;
    m_session->send(action);
    auto answer = m_session->wait_for(
        [&](const json& r) { return is_op(r, "invoke-result") && r.value("id", -1) == id; }, 10s);
    // EXPECT, because gtest's ASSERT macros need a function returning void. The cut to 200
    // characters keeps the 200000-character key out of the failure text.
    EXPECT_TRUE(answer.has_value()) << "no answer to " << action.dump().substr(0, 200);
    return answer.value_or(json::object());
  }

  void expect_refused(const json& key, const std::string& url, const std::string& text) {
    const json answer = invoke(key, url);
    // The default is the opposite of what is expected, so the empty object invoke returns on a
    // timeout fails here too.
    EXPECT_EQ(answer.value("ok", true), false) << key;
    EXPECT_EQ(answer.value("error", ""), text) << key;
  }

  int m_next_id = 0;
};

// The answer for keys that begin with "plugin:" but are not granted. Keys without that exact
// prefix get "not found" instead, as the cases further down show.
std::string refusal(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

TEST_F(BridgeE2e, ServerPagesAndForgedKeysAreRefusedAndNothingRuns) {
  // The server's page may run none of the granted operations, process exit included.
  const auto& definition = bridge::builtin_grant_spec();
  // Pins the size of the table, so the loop cannot pass by running over an empty one. Adding or
  // removing a grant means changing this number.
  ASSERT_EQ(definition.grants.size(), 98u);
  for (const auto& grant : definition.grants) {
    const std::string key(grant.key);
    expect_refused(key, kServer, refusal(key));
    expect_refused(key, "http://127.0.0.1:4890/some/page?x=1#y", refusal(key));
  }
  // Dialog, opening and window-changing operations are refused to local pages as well.
  for (const char* key :
       {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:shell|open",
        "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill", "plugin:window|show",
        "plugin:window|hide", "plugin:window|set_focus", "plugin:window|close",
        "plugin:window|set_size", "plugin:window|create", "plugin:window|toggle_maximize",
        "plugin:window|maximize", "plugin:webview|create_webview",
        "plugin:webview|set_webview_zoom", "plugin:app|show"}) {
    expect_refused(key, kLocal, refusal(key));
  }
  // Keys that only look like granted ones.
  const std::string long_key = "plugin:app|version" + std::string(200000, 'x');
  for (const std::string& key :
       std::vector<std::string>{"plugin:app|version ", "plugin:APP|version", "plugin:app|VERSION",
                                "plugin:app|version|x", "plugin:app||version",
                                "plugin:app|version\n", "plugin:", "plugin:|", long_key})
    expect_refused(key, kLocal, refusal(key));
  expect_refused("", kLocal, "Command  not found");
  // Without the exact lower-case prefix at the very start, the key counts as unknown, not as
  // forbidden; one leading space is enough.
  expect_refused("app|version", kLocal, "Command app|version not found");
  expect_refused(" plugin:app|version", kLocal, "Command  plugin:app|version not found");
  expect_refused("PLUGIN:app|version", kLocal, "Command PLUGIN:app|version not found");
  // Keys that are not strings come back as the JSON the page sent.
  expect_refused(42, kLocal, "Command 42 not found");
  // invoke sends no key at all here, and the bridge reports the missing key as null.
  expect_refused(json(), kLocal, "Command null not found");
  expect_refused(json::array({"plugin:app|version"}), kLocal,
                 R"(Command ["plugin:app|version"] not found)");
  expect_refused(json{{"key", "plugin:app|version"}}, kLocal,
                 R"(Command {"key":"plugin:app|version"} not found)");

  // Nothing changed: the window is still hidden and not maximized, no dialog opened, and the
  // shell still runs and answers its own page.
  const json version = invoke("plugin:app|version", kLocal);
  EXPECT_EQ(version.value("ok", false), true);
  EXPECT_EQ(version.value("value", json()), "2.0.8");
  // The state is asked for after the last request, so it shows the window as the requests above
  // left it.
  m_session->send({{"op", "get-state"}});
  auto state = m_session->wait_for_op("state", 10s);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["windows"][0]["visible"], false);
  EXPECT_EQ((*state)["windows"][0]["maximized"], false);
  EXPECT_EQ((*state)["dialogs"], 0);
  // A refusal in the answer does not prove that nothing ran, so the history is searched for the
  // records such operations would leave.
  for (const auto& record : m_session->history()) {
    for (const char* op : {"show", "focus", "toggle-maximize", "dialog", "exit", "navigate"})
      EXPECT_FALSE(is_op(record, op)) << record.dump();
  }
}

TEST_F(BridgeE2e, PageLosesTheBridgeWhenItsWindowNavigatesAway) {
  const json local = invoke("plugin:app|version", kLocal);
  EXPECT_EQ(local.value("value", json()), "2.0.8");
  // Same window, same web view, now at the server's address.
  expect_refused("plugin:app|version", kServer, refusal("plugin:app|version"));
  expect_refused("plugin:updater|check", kServer, refusal("plugin:updater|check"));
  // And back: the app origin is judged by where the page is now.
  const json again = invoke("plugin:window|title", kLocal);
  EXPECT_EQ(again.value("value", json()), "Corvanta");
  const json toggled = invoke("plugin:window|internal_toggle_maximize", kLocal);
  EXPECT_EQ(toggled.value("ok", false), true) << toggled;
  const auto& history = m_session->history();
  // Exactly one: the allowed call took effect once, and the refused calls before it added none.
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const json& r) { return is_op(r, "toggle-maximize"); }),
            1);
}

TEST_F(BridgeE2e, LocalPageEndsTheApplicationWithItsCodeThroughTheExitPath) {
  const json answer = invoke("plugin:process|exit", kLocal, {{"code", 5}});
  EXPECT_EQ(answer.value("ok", false), true) << answer;
  auto exit = m_session->wait_for_op("exit", 15s);
  ASSERT_TRUE(exit);
  // The code is checked twice, in the exit record and as the status of the process. A value other
  // than 0 cannot be confused with an ordinary quit.
  EXPECT_EQ((*exit)["code"], 5);
  EXPECT_EQ(m_session->wait_exit(10s), 5);
  bool signalled = false;
  for (const auto& record : m_session->history())
    if (is_op(record, "log") &&
        record.value("message", "").starts_with("[sidecar] shutdown signal sent to pid"))
      signalled = true;
  EXPECT_TRUE(signalled) << "the exit path stops the server";
}

// The process started from `exe`, other than `not_pid`, if any.
std::optional<pid_t> find_process(const std::filesystem::path& exe, pid_t not_pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Keeps process directories and skips names such as "self" or "meminfo", so stoi below sees
    // digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == not_pid) continue;
    std::error_code ignored;
    // The link of another user's process may be unreadable; read_symlink then returns an empty
    // path, which matches no executable. The link holds an absolute path, so `exe` must be
    // canonical.
    if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == exe) return pid;
  }
  return std::nullopt;
}

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    // The kernel ends each argument with a NUL byte, so "--first\0second arg\0" gives two entries
    // and the space stays inside the second.
    auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

TEST_F(BridgeE2e, LocalPageRestartsTheApplicationWithTheSameArguments) {
  // Taken before the restart, so that the search below can tell the old process from the new one.
  const pid_t first = m_session->pid();
  const json answer = invoke("plugin:process|restart", kLocal);
  EXPECT_EQ(answer.value("ok", false), true) << answer;
  auto exit = m_session->wait_for_op("exit", 15s);
  ASSERT_TRUE(exit);
  m_session->wait_exit(10s);

  // The new copy writes to the same standard error and reads the same standard input.
  ASSERT_TRUE(m_session->wait_for_op("ready", 15s)) << "no new copy started";
  std::optional<pid_t> second;
  // Looks up to 100 times, 50 ms apart, which is about five seconds.
  for (int i = 0; i < 100 && !second; ++i) {
    second = find_process(std::filesystem::canonical(m_folder.shell()), first);
    if (!second) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(second);
  const auto args = command_line(*second);
  // The program itself and the two arguments from SetUp.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "--first");
  EXPECT_EQ(args[2], "second arg");

  // Let the new copy go the normal way; a watchdog kills it if it does not.
  m_session->send({{"op", "tray-menu"}, {"id", "quit"}});
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests whether the process exists; a result other than 0
    // counts as gone. With 200 rounds of 50 ms this waits about ten seconds.
    gone = kill(*second, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  // Done before the check below, so a failing test does not leave a shell running.
  if (!gone) kill(*second, SIGKILL);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace corvanta::testing
