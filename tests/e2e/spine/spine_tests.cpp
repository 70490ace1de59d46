/*
 * Drives a running headless shell with JSON commands and checks the records it reports back. The
 * fixture starts a session for each test; the test waits for a startup record, the tray or the
 * server's start line, before it acts. Single answers are awaited one at a time, while questions
 * of order or number are put to the session's history afterwards. Waits carry a time limit, so a
 * shell that stays silent fails the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "headless_session.h"
#include "settings/build_settings.h"

namespace corvanta::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Spine : public ShellSessionTest {
 protected:
  // Readiness is not awaited here, so a test must first wait for the record it depends on.
  void SetUp() override { start_shell({}, /*wait_ready=*/false); }
};

TEST_F(Spine, HiddenSplashWindowComesBeforeTheTrayAndTheServer) {
  // The server's line is the last of the three expected, so once it has arrived the history can be
  // judged for order.
  ASSERT_TRUE(m_session->wait_for(
      [](const json& r) { return is_op(r, "log") && r["message"] == "[sidecar] started"; }, 10s));
  std::vector<std::string> order;
  for (const auto& r : m_session->history()) {
    if (is_op(r, "window") || is_op(r, "tray")) order.push_back(r["op"]);
    if (is_op(r, "log") && r["message"] == "[sidecar] started") order.push_back("server");
  }
  // Exact equality also rejects a second window or tray record before the server's line, not just
  // a wrong order.
  EXPECT_EQ(order, (std::vector<std::string>{"window", "tray", "server"}));
  const auto& window = *std::find_if(m_session->history().begin(), m_session->history().end(),
                                     [](const json& r) { return is_op(r, "window"); });
  EXPECT_EQ(window["visible"], false);
  EXPECT_EQ(window["url"], "corvanta://localhost/splash.html");
}

TEST_F(Spine, AppOriginServesTheSplashPageAndNothingElse) {
  struct Case {
    std::string url;
    int status;
    std::string type;
    std::string body_start;
  };
  // The extension may be left out: /splash gives the same page as /splash.html. The bare root is
  // looked up as index.html, which is not among the assets, and the answer is a 500 in plain text.
  const std::vector<Case> cases = {
      {"corvanta://localhost/splash.html", 200, "text/html", "<!DOCTYPE html>"},
      {"corvanta://localhost/splash", 200, "text/html", "<!DOCTYPE html>"},
      {"corvanta://localhost/", 500, "text/plain", "asset not found: index.html"},
  };
  ASSERT_TRUE(m_session->wait_for_op("tray", 10s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    m_session->send({{"op", "fetch"}, {"url", c.url}});
    auto response = m_session->wait_for_op("response", 5s);
    // Stops here on a timeout, since the checks below dereference the response.
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["status"], c.status);
    EXPECT_EQ((*response)["headers"]["Content-Type"], c.type);
    EXPECT_EQ((*response)["headers"]["Access-Control-Allow-Origin"], "corvanta://localhost");
    EXPECT_FALSE((*response)["headers"].contains("Content-Security-Policy"));
    auto body = decode_base64((*response)["body_base64"].get<std::string>());
    ASSERT_TRUE(body) << body.error().message;
    // rfind with position 0 can match only at the very start, so this is a prefix test. A failure
    // prints no more than the first 80 bytes of the body.
    EXPECT_EQ(body->rfind(c.body_start, 0), 0u) << body->substr(0, 80);
  }
}

TEST_F(Spine, ClosingTheLastWindowEndsWithStatusZero) {
  ASSERT_TRUE(m_session->wait_for_op("tray", 10s));
  m_session->send({{"op", "close-window"}, {"label", "main"}});
  auto status = m_session->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(Spine, TerminationSignalEndsTheLoopWithStatusZeroAndStopsTheServer) {
  ASSERT_TRUE(m_session->wait_for_op("tray", 10s));
  // Unhandled, SIGTERM would end the process by signal; status 0 below therefore shows that the
  // shell caught it and left its loop normally.
  kill(m_session->pid(), SIGTERM);
  auto status = m_session->wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const auto& history = m_session->history();
  // Exactly one such line is expected, so handling the signal twice fails as well as not at all.
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const json& r) {
                            return is_op(r, "log") && r["message"].get<std::string>().find(
                                                          "shutdown signal") != std::string::npos;
                          }),
            1);
}

TEST_F(Spine, OnlyACompletedLeftClickOrTheExactShowItemBringsTheWindowForward) {
  struct Case {
    json action;
    bool shows;
  };
  // Order matters: the rows that must not show the window come first, while it is still hidden.
  // After a row that shows it, the state would report visible, and a later false row would fail.
  const std::vector<Case> cases = {
      {{{"op", "tray-click"}, {"button", "left"}, {"state", "down"}}, false},
      {{{"op", "tray-click"}, {"button", "right"}, {"state", "up"}}, false},
      {{{"op", "tray-click"}, {"button", "middle"}, {"state", "up"}}, false},
      {{{"op", "tray-click"}, {"kind", "double-click"}, {"button", "left"}}, false},
      {{{"op", "tray-menu"}, {"id", "Show"}}, false},
      {{{"op", "tray-menu"}, {"id", "show "}}, false},
      {{{"op", "tray-menu"}, {"id", "QUIT"}}, false},
      {{{"op", "tray-menu"}, {"id", "quit "}}, false},
      {{{"op", "tray-click"}, {"button", "left"}, {"state", "up"}}, true},
      {{{"op", "tray-menu"}, {"id", "show"}}, true},
  };
  ASSERT_TRUE(m_session->wait_for_op("tray", 10s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    m_session->send(c.action);
    // The state request marks the end of the action's effects: a show record must come before the
    // state record, so its absence is noticed without waiting out a timeout.
    m_session->send({{"op", "get-state"}});
    bool shown = false;
    // The predicate also takes notes: it remembers a show record it passes over and stops only at
    // the state record.
    auto state = m_session->wait_for(
        [&](const json& r) {
          if (is_op(r, "show")) shown = true;
          return is_op(r, "state");
        },
        5s);
    ASSERT_TRUE(state);
    EXPECT_EQ(shown, c.shows);
    EXPECT_EQ((*state)["windows"][0]["visible"], c.shows || shown);
  }
  EXPECT_FALSE(m_session->wait_exit(200ms)) << "no tray action above may end the run";
}

// The status area hands over an activation token with a click or a menu choice; the window is
// brought forward with it, and the tray names the application's own icon by the app id.
TEST_F(Spine, TrayActivationBringsTheWindowForwardWithTheTokenGiven) {
  auto tray = m_session->wait_for_op("tray", 10s);
  ASSERT_TRUE(tray);
  EXPECT_EQ((*tray)["id"], "main-tray");
  EXPECT_EQ((*tray)["icon_name"], std::string(build_settings::kIdentifier));
  m_session->send({{"op", "get-state"}});
  auto state = m_session->wait_for_op("state", 5s);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["application_id"], std::string(build_settings::kIdentifier));
  const json actions[] = {
      {{"op", "tray-click"}, {"button", "left"}, {"state", "up"}, {"token", "click-token"}},
      {{"op", "tray-menu"}, {"id", "show"}, {"token", "menu-token"}},
  };
  // The window may already be visible from the first action, so the focus record is awaited rather
  // than show; each must carry its own action's token.
  for (const json& action : actions) {
    SCOPED_TRACE(action.dump());
    m_session->send(action);
    auto focus = m_session->wait_for_op("focus", 5s);
    ASSERT_TRUE(focus);
    EXPECT_EQ((*focus)["token"], action["token"]);
  }
}

}  // namespace
}  // namespace corvanta::testing
