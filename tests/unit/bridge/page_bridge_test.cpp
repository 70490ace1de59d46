/*
 * Drives a page bridge against a shell on the headless platform and checks what each page gets
 * back. A request carries a key, JSON arguments, the page's address, window, document number and a
 * top-frame flag; the bridge's callback writes the outcome into a shared Answer slot. Tests that
 * need operations to run send their requests from a script on the shell's loop, end it through an
 * exit request or a page's own exit or restart, and compare the slots once the loop has returned.
 * Plain refusals need no loop. The last test stands apart and compares the embedded script with
 * its source.
 */
#include "bridge/page_bridge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_shell.h"
#include "config/app_config.h"
#include "platform/bridge_limits.h"
#include "platform/headless/headless_platform.h"
#include "watched_run.h"

namespace corvanta::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Requests from this address in window "main" can be granted, depending on their key. Those from
// kServer below are refused, except for the channel fetch, which needs no grant.
constexpr const char* kLocal = "corvanta://localhost/splash.html";
constexpr const char* kServer = "http://127.0.0.1:4890/";

// What a page got back: a value, an error text, or nothing yet.
struct Answer {
  // Stays false while a request is pending, which is how tests tell a channel fetch that is still
  // waiting from one that was refused. The other fields mean something only once this is true.
  bool answered = false;
  bool ok = false;
  json value;
  std::string error;
};

// The bridge inside a shell on the headless platform in this process.
class PageBridgeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body but still call TearDown, so the
  // members may be left half set up.
  void SetUp() override {
    m_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(m_null, 0);
    auto config = build_app_config();
    ASSERT_TRUE(config.has_value());
    m_app = std::make_unique<AppShell>(std::move(*config),
                                       std::make_unique<platform::HeadlessPlatform>(m_null, -1));
    auto bridge = install_page_bridge(*m_app);
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
    m_bridge = *bridge;
  }
  // The fixture lets go of the bridge before destroying the shell it was installed on, and closes
  // the descriptor last because the platform was built with it. After a SetUp that stopped early
  // this still works: resetting a null pointer does nothing, and close(-1) merely returns an
  // error.
  void TearDown() override {
    m_bridge.reset();
    m_app.reset();
    close(m_null);
  }

  // Sends one request as the page at `url` in `window` would; answers given at once land in the
  // returned slot, later ones too as long as it lives.
  // `page` is the document's number in its web view: the shell's first page is 1.
  std::shared_ptr<Answer> ask(const std::string& key, json args = json::object(),
                              const std::string& url = kLocal, const std::string& window = "main",
                              std::uint64_t page = 1, bool top_frame = true) {
    // The callback holds its own reference to the slot, so a test may drop the returned pointer,
    // as many do for listen and emit, and a late answer still writes to live memory.
    auto answer = std::make_shared<Answer>();
    m_bridge->handle(
        platform::BridgeRequest{
            .key = key,
            .args_json = args.dump(),
            .page_url = url,
            .window_label = window,
            .webview_label = window,
            .page = page,
            .top_frame = top_frame,
        },
        [answer](Result<std::string> value) {
          answer->answered = true;
          answer->ok = value.has_value();
          // A success carries JSON text and is parsed, so tests compare values and not spacing or
          // key order. An error is a plain message and is kept as it came.
          if (value) {
            answer->value = json::parse(*value);
          } else {
            answer->error = value.error().message;
          }
        });
    return answer;
  }

  // Scripts capture the test's locals by reference, which holds because the test waits here for
  // the outcome before it leaves their scope. A script has to bring about an exit itself, or the
  // run lasts until the limit.
  RunOutcome run_with(std::function<void()> script,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return corvanta::testing::run_watched(*m_app, std::move(script), limit);
  }

  // The cast is unchecked. It holds because SetUp builds the shell with a HeadlessPlatform and
  // nothing else.
  platform::HeadlessPlatform& headless() {
    return static_cast<platform::HeadlessPlatform&>(m_app->platform());
  }

  int m_null = -1;
  std::unique_ptr<AppShell> m_app;
  std::shared_ptr<PageBridge> m_bridge;
};

// A failed ASSERT leaves only this helper, not the calling test, so a loop over many cases goes on
// to the next one. The whole text must match, not a part of it.
void expect_error(const std::shared_ptr<Answer>& answer, const std::string& text) {
  ASSERT_TRUE(answer->answered);
  EXPECT_FALSE(answer->ok) << answer->value;
  EXPECT_EQ(answer->error, text);
}

// Objects compare equal whatever the order of their keys, arrays only in the same order, and
// numbers by value, so 1 and 1.0 match.
void expect_value(const std::shared_ptr<Answer>& answer, const json& value) {
  ASSERT_TRUE(answer->answered);
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_EQ(answer->value, value);
}

// Two texts are expected, chosen by the key's form: one that starts with exactly "plugin:" is "not
// allowed by ACL", and one that does not, such as "Plugin:app|version" or the empty key, is "not
// found", even when sent from the server page.
TEST_F(PageBridgeTest, RefusalsComeBeforeAnythingRunsAndNameTheKeyAsSent) {
  // None of these may reach an operation: the loop is not running, so an allowed request would
  // stay unanswered here instead of being refused.
  struct Case {
    std::string key;
    std::string url;
    std::string window;
    std::string error;
  };
  // The 100011 characters must come back whole in the error, neither shortened nor replaced.
  const std::string long_key = "plugin:app|" + std::string(100000, 'v');
  // Several rows are near misses that a loose comparison would let through: the local address
  // inside a server URL's path, a host that only begins with "localhost", the window "main2", and
  // a granted key with a trailing space, other letter case or an extra part. The dialog, shell and
  // window rows come from the local page in "main", so there the key alone decides.
  const std::vector<Case> cases = {
      {"plugin:app|version", kServer, "main", "Command plugin:app|version not allowed by ACL"},
      {"plugin:updater|check", kServer, "main", "Command plugin:updater|check not allowed by ACL"},
      {"plugin:process|exit", kServer, "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:app|version", "http://127.0.0.1:4890/corvanta://localhost/", "main",
       "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", "corvanta://localhost.evil/", "main",
       "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", kLocal, "other", "Command plugin:app|version not allowed by ACL"},
      {"plugin:process|exit", kLocal, "main2", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:dialog|open", kLocal, "main", "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|message", kLocal, "main", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:shell|open", kLocal, "main", "Command plugin:shell|open not allowed by ACL"},
      {"plugin:window|show", kLocal, "main", "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|hide", kLocal, "main", "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|set_size", kLocal, "main",
       "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:app|version ", kLocal, "main", "Command plugin:app|version  not allowed by ACL"},
      {"plugin:APP|version", kLocal, "main", "Command plugin:APP|version not allowed by ACL"},
      {"plugin:app|version|x", kLocal, "main", "Command plugin:app|version|x not allowed by ACL"},
      {"plugin:", kLocal, "main", "Command plugin: not allowed by ACL"},
      {long_key, kLocal, "main", "Command " + long_key + " not allowed by ACL"},
      {"", kLocal, "main", "Command  not found"},
      {"version", kLocal, "main", "Command version not found"},
      {"Plugin:app|version", kLocal, "main", "Command Plugin:app|version not found"},
      {"42", kLocal, "main", "Command 42 not found"},
      {"null", kServer, "main", "Command null not found"},
  };
  for (const Case& c : cases) {
    // The key is cut to 60 characters here so that the long one does not fill the trace.
    SCOPED_TRACE(c.key.substr(0, 60) + " from " + c.url + " in " + c.window);
    expect_error(ask(c.key, json::object(), c.url, c.window), c.error);
  }
}

// A page without a grant or without the token is refused by its key, page and window alone: the
// arguments are never read, so sending the largest body the cap lets through costs the shell a
// copy, not a parse. The body here is not JSON; the same body in a request that runs
// is read, and refused for what it is, which shows the refusals come first.
TEST_F(PageBridgeTest, RefusalsDoNotReadTheArguments) {
  struct Case {
    std::string key;
    std::string url;
    bool top_frame;
    std::string error;
  };
  const std::string fetch(kChannelFetchKey);
  // The channel fetch has its own refusal text, "invalid channel", and gives the same text when
  // the fetch is let through but the body is unusable. The last row is the counterpart to the
  // refusals: a granted key from the top frame gets as far as the arguments, and only then fails.
  const std::vector<Case> cases = {
      {"plugin:app|version", kServer, true, "Command plugin:app|version not allowed by ACL"},
      {"plugin:updater|check", kServer, true, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:app|version", kLocal, false, "Command plugin:app|version not allowed by ACL"},
      {"plugin:dialog|open", kLocal, true, "Command plugin:dialog|open not allowed by ACL"},
      {"version", kServer, true, "Command version not found"},
      {fetch, kServer, true, "invalid channel"},
      {fetch, kLocal, false, "invalid channel"},
      {fetch, kLocal, true, "invalid channel"},
      {"plugin:app|version", kLocal, true, "invalid arguments: expected an object"},
  };
  // An unterminated string as long as the cap lets through.
  const std::string body = '"' + std::string(platform::kMaxBridgeRequestBytes - 64, 'a');
  std::vector<std::shared_ptr<Answer>> answers;
  // Reading the granted request's 16 MiB takes seconds in a sanitizer build.
  run_with(
      [&] {
        for (const Case& c : cases) {
          // This calls the bridge directly because ask() serialises a json value, and such a dump
          // is well-formed, which this body must not be. With its opening quote the body is 63
          // bytes below the cap.
          auto answer = std::make_shared<Answer>();
          m_bridge->handle(
              platform::BridgeRequest{
                  .key = c.key,
                  .args_json = body,
                  .page_url = c.url,
                  .window_label = "main",
                  .webview_label = "main",
                  .page = 1,
                  .top_frame = c.top_frame,
              },
              [answer](Result<std::string> value) {
                answer->answered = true;
                answer->ok = value.has_value();
                if (!value) answer->error = value.error().message;
              });
          answers.push_back(answer);
        }
        m_app->request_exit(0);
      },
      std::chrono::seconds(60));
  // Answers were stored in table order, so the index pairs each one with its case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key + " from " + cases[i].url +
                 (cases[i].top_frame ? " (top frame)" : " (no token)"));
    expect_error(answers[i], cases[i].error);
  }
}

// Each slot is stored next to its expected result while the script runs, and compared only after
// the loop has ended, since an answer may arrive later than the call that asked for it.
TEST_F(PageBridgeTest, LocalPageReadsTheApplicationAndItsWindow) {
  std::vector<std::pair<std::shared_ptr<Answer>, json>> checks;
  std::vector<std::pair<std::shared_ptr<Answer>, std::string>> failures;
  run_with([&] {
    // The request goes out as soon as this is called, so the order of the lines below is the order
    // in which the shell sees them.
    auto value = [&](std::string key, json expected, json args = json::object()) {
      checks.emplace_back(ask(key, std::move(args)), std::move(expected));
    };
    value("plugin:app|version", "2.0.8");
    value("plugin:app|name", "Corvanta");
    value("plugin:app|identifier", m_app->config().identifier);
    value("plugin:app|bundle_type", "app");
    value("plugin:app|runtime_version", "headless");
    value("plugin:app|supports_multiple_windows", false);
    value("plugin:window|get_all_windows", json::array({"main"}));
    value("plugin:window|title", "Corvanta");
    value("plugin:window|is_visible", false);
    value("plugin:window|is_resizable", true);
    value("plugin:window|is_closable", true, {{"label", "main"}});
    value("plugin:window|is_always_on_top", false);
    value("plugin:window|inner_size", {{"width", 1280}, {"height", 800}});
    value("plugin:window|is_maximized", false);
    // Order matters here: the window reads as not maximized before the toggle and as maximized
    // after it, which shows that requests take effect in the order sent. The toggle itself answers
    // null.
    value("plugin:window|internal_toggle_maximize", nullptr);
    value("plugin:window|is_maximized", true);
    value("plugin:webview|get_all_webviews",
          json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
    value("plugin:webview|webview_size", {{"width", 1280}, {"height", 800}});
    value("plugin:path|join", "a/c", {{"paths", {"a", "b", "../c"}}});
    value("plugin:path|basename", "page", {{"path", "/x/page.html"}, {"ext", ".html"}});
    value("plugin:path|is_absolute", true, {{"path", "/x"}});

    auto error = [&](std::string key, std::string text, json args = json::object()) {
      failures.emplace_back(ask(key, std::move(args)), std::move(text));
    };
    // The label is optional, as the title request above shows by leaving it out. When given, it
    // must be a string that names an existing window, and the two failures have different texts.
    error("plugin:window|title", "window not found: nowhere", {{"label", "nowhere"}});
    error("plugin:window|title", "invalid argument `label`: expected a string", {{"label", 3}});
    // Image, menu and tray keys run their operations, which check what they are given.
    error("plugin:image|new", "invalid argument `rgba`: expected an array of bytes");
    error("plugin:menu|new", "invalid argument `kind`: expected a menu kind");
    error("plugin:tray|set_title", "The resource id 999 is invalid.", {{"rid", 999}});
    // 5 is a well-formed id that the page's table does not hold, while -1 below cannot be an id at
    // all and is refused as an argument.
    error("plugin:resources|close", "The resource id 5 is invalid.", {{"rid", 5}});
    error("plugin:resources|close", "invalid argument `rid`: expected an id", {{"rid", -1}});
    error("plugin:path|join", "invalid argument `paths`: expected an array of strings",
          {{"paths", {"a", 1}}});
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits, turning a bad argument into a
    // successful exit. It has to be refused, and so does the string "1", which is not converted.
    error("plugin:process|exit", "invalid argument `code`: expected a 32-bit integer",
          {{"code", 4294967296}});
    error("plugin:process|exit", "invalid argument `code`: expected a 32-bit integer",
          {{"code", "1"}});
    m_app->request_exit(0);
  });
  for (auto& [answer, expected] : checks) {
    SCOPED_TRACE(expected.dump());
    expect_value(answer, expected);
  }
  for (auto& [answer, text] : failures) expect_error(answer, text);
}

TEST_F(PageBridgeTest, ResourcesOfThePageCloseOnceByHandle) {
  std::shared_ptr<Answer> first, second;
  run_with([&] {
    // A page's first request creates its state; an operation of another service then stores a
    // native object there, as the update check does.
    auto page = m_bridge->page_for(platform::BridgeRequest{.key = "",
                                                           .args_json = "{}",
                                                           .page_url = kLocal,
                                                           .window_label = "main",
                                                           .webview_label = "main",
                                                           .page = 1});
    // The table returns the id under which a page can name the object. The first close removes
    // that entry, so the second, with the same id, has nothing left to close.
    const auto rid = page->resources()->add(std::make_shared<int>(7));
    first = ask("plugin:resources|close", {{"rid", rid}});
    second = ask("plugin:resources|close", {{"rid", rid}});
    m_app->request_exit(0);
  });
  expect_value(first, nullptr);
  ASSERT_TRUE(second->answered);
  EXPECT_FALSE(second->ok);
}

// Of the six events sent, four must arrive. The one named "other" and the one aimed at "elsewhere"
// are left out; the plain emits 0, 1 and 2 and the one aimed at "main", with payload 3, come
// through in the order sent.
TEST_F(PageBridgeTest, EventsReachListenersThroughTheirChannelsInOrder) {
  std::shared_ptr<Answer> listen, fetch, after_unlisten, emit_to_other, fetch_after;
  run_with([&] {
    // The handler text names channel 3, the same number that the fetch below passes as its id. The
    // answer to listen is the listener's id, which each delivered message repeats.
    listen = ask("plugin:event|listen",
                 {{"event", "progress"}, {"target", nullptr}, {"handler", "__CHANNEL__:3"}});
    for (int i = 0; i < 3; ++i) ask("plugin:event|emit", {{"event", "progress"}, {"payload", i}});
    ask("plugin:event|emit", {{"event", "other"}, {"payload", "x"}});
    ask("plugin:event|emit_to", {{"target", "elsewhere"}, {"event", "progress"}, {"payload", 9}});
    ask("plugin:event|emit_to", {{"target", "main"}, {"event", "progress"}, {"payload", 3}});
    // The messages were queued before anyone read the channel, so one fetch returns them together,
    // and the channel stays open.
    fetch = ask(std::string(kChannelFetchKey), {{"id", 3}});
    m_app->request_exit(0);
  });
  ASSERT_TRUE(listen->answered && listen->ok) << listen->error;
  const json id = listen->value;
  json expected = json::array();
  for (int i = 0; i <= 3; ++i)
    expected.push_back({{"event", "progress"}, {"id", id}, {"payload", i}});
  expect_value(fetch, {{"messages", expected}, {"closed", false}});
}

// One bad input per request: a space in the event name, a channel number that is not a number, a
// handler that is not a string, and a negative channel id. Only the failure is checked, not its
// text.
TEST_F(PageBridgeTest, InvalidEventNamesAndChannelsAreRejected) {
  std::vector<std::shared_ptr<Answer>> answers;
  run_with([&] {
    answers.push_back(
        ask("plugin:event|listen", {{"event", "bad name"}, {"handler", "__CHANNEL__:1"}}));
    answers.push_back(ask("plugin:event|listen", {{"event", "ok"}, {"handler", "__CHANNEL__:x"}}));
    answers.push_back(ask("plugin:event|listen", {{"event", "ok"}, {"handler", 1}}));
    answers.push_back(ask(std::string(kChannelFetchKey), {{"id", -1}}));
    m_app->request_exit(0);
  });
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer->answered);
    EXPECT_FALSE(answer->ok) << answer->value;
  }
}

// The server's requests keep document number 1, the default of ask(), so the changed address alone
// must be enough to give the new page an empty state.
TEST_F(PageBridgeTest, PageOfAnotherOriginStartsWithNothingOfThePreviousOne) {
  std::shared_ptr<Answer> local_fetch, remote_fetch, remote_emit;
  run_with([&] {
    ask("plugin:event|listen", {{"event", "secret"}, {"handler", "__CHANNEL__:1"}});
    ask("plugin:event|emit", {{"event", "secret"}, {"payload", "token"}});
    // The window has navigated to the server: its first request (the exempt channel fetch)
    // must not see the old page's queued message.
    remote_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}}, kServer);
    remote_emit = ask("plugin:event|emit", {{"event", "secret"}, {"payload", "x"}}, kServer);
    m_app->request_exit(0);
  });
  // No answer is the wanted result: the fetch waits on an empty channel. Had the old queue
  // survived, it would have been answered with the "token" message.
  EXPECT_FALSE(remote_fetch->answered) << remote_fetch->value;
  expect_error(remote_emit, "Command plugin:event|emit not allowed by ACL");
}

TEST_F(PageBridgeTest, ReloadEndsThePagesListenersChannelsAndResourcesAtOnce) {
  std::shared_ptr<Answer> old_fetch, new_fetch, late_request, new_close, listen;
  std::shared_ptr<ResourceTable> old_resources;
  std::uint32_t rid = 0;
  run_with([&] {
    listen = ask("plugin:event|listen", {{"event", "tick"}, {"handler", "__CHANNEL__:1"}});
    // Holding the table keeps it alive after its page has gone, so its size can still be read at
    // the end of the test.
    old_resources =
        m_bridge
            ->page_for(
                {.page_url = kLocal, .window_label = "main", .webview_label = "main", .page = 1})
            ->resources();
    rid = old_resources->add(std::make_shared<std::string>(1 << 20, 'x'));
    // Nothing has been emitted yet, so this fetch waits, and the reload has to end it.
    old_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}});
    // A reload of the same address: the platform reports a new document, nothing else.
    headless().perform({{"op", "reload"}});
    // The new page's channel 1 must never carry what was meant for the old page's.
    new_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}}, kLocal, "main", 2);
    // The new page has not registered a listener. If the old one had survived the reload, this
    // event would turn up in new_fetch, which reads the same channel number.
    ask("plugin:event|emit", {{"event", "tick"}, {"payload", 1}}, kLocal, "main", 2);
    // This request still carries document number 1 although document 2 has already spoken. It gets
    // a text of its own, not the ACL one, since key, address and window would all be allowed.
    late_request = ask("plugin:app|version", json::object(), kLocal, "main", 1);
    new_close = ask("plugin:resources|close", {{"rid", rid}}, kLocal, "main", 2);
    m_app->request_exit(0);
  });
  ASSERT_TRUE(listen->ok) << listen->error;
  // The old page's waiting read ends with its channel, without a message.
  expect_value(old_fetch, {{"messages", json::array()}, {"closed", true}});
  // An empty table shows that the objects were released, not merely put out of the new page's
  // reach.
  EXPECT_EQ(old_resources->size(), 0u);
  EXPECT_FALSE(new_fetch->answered) << new_fetch->value;
  expect_error(late_request, "the page has gone");
  expect_error(new_close, fmt::format("The resource id {} is invalid.", rid));
}

// The first and last requests differ only in the top-frame flag, so the flag alone decides between
// the refusal and the version.
TEST_F(PageBridgeTest, OnlyTheTopFrameSpeaksForThePage) {
  std::shared_ptr<Answer> child, child_fetch, top;
  run_with([&] {
    child = ask("plugin:app|version", json::object(), kLocal, "main", 1, false);
    child_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}}, kLocal, "main", 1, false);
    top = ask("plugin:app|version");
    m_app->request_exit(0);
  });
  expect_error(child, "Command plugin:app|version not allowed by ACL");
  expect_error(child_fetch, "invalid channel");
  expect_value(top, "2.0.8");
}

TEST_F(PageBridgeTest, WindowKeysReadTheDesktopInDevicePixels) {
  std::vector<std::pair<std::shared_ptr<Answer>, json>> checks;
  run_with([&] {
    // The desktop is described in unscaled units, and fields may be left out. DP-1 has no position
    // or scale and is reported at 0,0 with factor 1; HDMI-1 has no work area and is reported with
    // its full size.
    headless().perform({{"op", "set-desktop"},
                        {"monitors",
                         {{{"name", "DP-1"},
                           {"width", 1920},
                           {"height", 1080},
                           {"work_y", 30},
                           {"work_height", 1050}},
                          {{"name", "HDMI-1"},
                           {"x", 1920},
                           {"width", 1280},
                           {"height", 720},
                           {"scale_factor", 2.0},
                           {"primary", true}}}},
                        {"cursor", {2000, 10}}});
    auto value = [&](std::string key, json expected, json args = json::object()) {
      checks.emplace_back(ask(key, std::move(args)), std::move(expected));
    };
    const json dp1 = {
        {"name", "DP-1"},
        {"position", {{"x", 0}, {"y", 0}}},
        {"size", {{"width", 1920}, {"height", 1080}}},
        {"workArea",
         {{"position", {{"x", 0}, {"y", 30}}}, {"size", {{"width", 1920}, {"height", 1050}}}}},
        {"scaleFactor", 1.0}};
    // Position and size are multiplied by the monitor's factor of 2: x 1920 becomes 3840, and 1280
    // by 720 becomes 2560 by 1440.
    const json hdmi1 = {
        {"name", "HDMI-1"},
        {"position", {{"x", 3840}, {"y", 0}}},
        {"size", {{"width", 2560}, {"height", 1440}}},
        {"workArea",
         {{"position", {{"x", 3840}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
        {"scaleFactor", 2.0}};
    value("plugin:window|available_monitors", json::array({dp1, hdmi1}));
    value("plugin:window|primary_monitor", hdmi1);
    value("plugin:window|current_monitor", dp1);
    // The point 1919,1079 is the last pixel of DP-1, because the right and bottom edges are
    // exclusive. 1920,1080 below is therefore outside it, and also left of HDMI-1, which starts at
    // 3840, so the answer is null.
    value("plugin:window|monitor_from_point", dp1, {{"x", 1919}, {"y", 1079}});
    value("plugin:window|monitor_from_point", hdmi1, {{"x", 3840.5}, {"y", 0}});
    value("plugin:window|monitor_from_point", nullptr, {{"x", 1920}, {"y", 1080}});
    value("plugin:window|monitor_from_point", nullptr, {{"x", -1}, {"y", 5}});
    // The cursor at 2000,10 lies on HDMI-1, so it is scaled by that monitor's factor to 4000,20.
    value("plugin:window|cursor_position", {{"x", 4000}, {"y", 20}});
    value("plugin:window|outer_size", {{"width", 1280}, {"height", 800}});
    value("plugin:window|outer_position", {{"x", 0}, {"y", 0}});
    value("plugin:window|inner_position", {{"x", 0}, {"y", 0}});
    value("plugin:window|theme", "light");
    value("plugin:window|activity_name", nullptr);
    value("plugin:window|scene_identifier", nullptr);
    // An expected error shares the list with the expected values; the loop after the run tells
    // them apart by the answer's ok flag.
    checks.emplace_back(ask("plugin:window|monitor_from_point", {{"x", "1"}, {"y", 0}}),
                        "invalid argument `x`: expected a number");
    // The requests above must have read the first desktop before this replaces it. Without
    // monitors or a cursor, the answers are null and not errors.
    headless().perform({{"op", "set-desktop"}, {"monitors", json::array()}, {"cursor", nullptr}});
    value("plugin:window|primary_monitor", nullptr);
    value("plugin:window|current_monitor", nullptr);
    value("plugin:window|cursor_position", nullptr);
    m_app->request_exit(0);
  });
  for (auto& [answer, expected] : checks) {
    SCOPED_TRACE(expected.dump());
    ASSERT_TRUE(answer->answered);
    if (answer->ok) {
      EXPECT_EQ(answer->value, expected);
    } else {
      EXPECT_EQ(json(answer->error), expected);
    }
  }
}

TEST_F(PageBridgeTest, ApplicationEventsReachRegisteredListeners) {
  std::shared_ptr<Answer> theme, focus, resumed, other_window, theme_now;
  run_with([&] {
    // Listeners have to be registered before the platform reports its changes. Each event gets its
    // own channel, so the counts of one message below also show that no channel received another's
    // event.
    ask("plugin:app|register_listener", {{"event", "theme-changed"}, {"handler", "__CHANNEL__:1"}});
    ask("plugin:event|listen", {{"event", "corvanta://window-blurred"},
                                {"target", nullptr},
                                {"handler", "__CHANNEL__:2"}});
    ask("plugin:app|register_listener", {{"event", "resumed"}, {"handler", "__CHANNEL__:3"}});
    headless().perform({{"op", "set-desktop"}, {"theme", "dark"}});
    headless().perform({{"op", "window-focus"}, {"focused", false}});
    headless().perform({{"op", "resume"}});
    theme = ask(std::string(kChannelFetchKey), {{"id", 1}});
    focus = ask(std::string(kChannelFetchKey), {{"id", 2}});
    resumed = ask(std::string(kChannelFetchKey), {{"id", 3}});
    theme_now = ask("plugin:window|theme");
    m_app->request_exit(0);
  });
  ASSERT_TRUE(theme->ok) << theme->error;
  ASSERT_EQ(theme->value["messages"].size(), 1u) << theme->value;
  EXPECT_EQ(theme->value["messages"][0]["payload"], "dark");
  // An unanswered fetch leaves value null, and looking up a key in it yields another null of size
  // 0, so this assertion fails cleanly instead of throwing.
  ASSERT_EQ(focus->value["messages"].size(), 1u) << focus->value;
  EXPECT_EQ(focus->value["messages"][0]["payload"], json({{"label", "main"}}));
  ASSERT_EQ(resumed->value["messages"].size(), 1u) << resumed->value;
  expect_value(theme_now, "dark");
}

TEST_F(PageBridgeTest, DroppedFilesReachOnlyALocalPage) {
  std::shared_ptr<Answer> local_fetch, listen_remote;
  std::shared_ptr<Answer> old_fetch;
  run_with([&] {
    ask("plugin:event|listen", {{"event", "corvanta://drag-drop"}, {"handler", "__CHANNEL__:1"}});
    ask("plugin:event|listen", {{"event", "corvanta://drag-enter"}, {"handler", "__CHANNEL__:2"}});
    headless().perform({{"op", "drag"}, {"kind", "enter"}, {"paths", {"/tmp/a b.txt"}}});
    headless().perform({{"op", "drag"},
                        {"kind", "drop"},
                        {"paths", {"/tmp/a b.txt", "/x"}},
                        {"x", 10.4},
                        {"y", 20}});
    local_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}});
    ask(std::string(kChannelFetchKey), {{"id", 2}});
    // The fetch on channel 1 just above took the drop message, so this second one waits until the
    // page ends.
    old_fetch = ask(std::string(kChannelFetchKey), {{"id", 1}});
    // The window moves on to the server: its page may not listen, and the old page's listener
    // ended with it, so a drop reaches nobody.
    m_app->platform().find_window("main")->navigate(kServer);
    // Navigation starts a new document, hence number 2. The refusal comes from the server's
    // address.
    listen_remote =
        ask("plugin:event|listen",
            {{"event", "corvanta://drag-drop"}, {"handler", "__CHANNEL__:1"}}, kServer, "main", 2);
    headless().perform({{"op", "drag"}, {"kind", "drop"}, {"paths", {"/etc/passwd"}}});
    m_app->request_exit(0);
  });
  ASSERT_TRUE(local_fetch->ok) << local_fetch->error;
  // The enter event went to channel 2, so the drop is the only message here. Its position is in
  // whole numbers: 10.4 arrives as 10.
  ASSERT_EQ(local_fetch->value["messages"].size(), 1u) << local_fetch->value;
  EXPECT_EQ(local_fetch->value["messages"][0]["payload"],
            json({{"paths", {"/tmp/a b.txt", "/x"}}, {"position", {{"x", 10}, {"y", 20}}}}));
  expect_value(old_fetch, {{"messages", json::array()}, {"closed", true}});
  expect_error(listen_remote, "Command plugin:event|listen not allowed by ACL");
}

TEST_F(PageBridgeTest, ProcessExitAndRestartGoThroughTheExitPath) {
  std::shared_ptr<Answer> answer;
  // The script asks for no exit of its own: the page's request must end the loop, carry 7 through
  // as the exit code, and still be answered.
  auto outcome = run_with([&] { answer = ask("plugin:process|exit", {{"code", 7}}); });
  expect_value(answer, nullptr);
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_FALSE(outcome.relaunch);
}

TEST_F(PageBridgeTest, RestartRequestsARelaunch) {
  std::shared_ptr<Answer> answer;
  auto outcome = run_with([&] { answer = ask("plugin:process|restart"); });
  expect_value(answer, nullptr);
  EXPECT_TRUE(outcome.relaunch);
}

TEST(BridgeScript, EmbeddedScriptIsTheSourceFileByteForByte) {
  // Binary mode prevents newline translation, which a byte-for-byte comparison could not tolerate.
  // The source tree must be present where the test runs.
  std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/src/bridge/bridge.js", std::ios::binary);
  ASSERT_TRUE(in);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this check, two empty texts would count as a match.
  EXPECT_FALSE(source.empty());
  EXPECT_EQ(bridge_script(), source);
}

}  // namespace
}  // namespace corvanta::bridge
