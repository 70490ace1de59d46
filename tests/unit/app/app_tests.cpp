/*
 * Runs the application shell on a headless platform that writes its operations as lines of JSON to
 * a descriptor. A typical test hands a script to the shell's loop; the script performs simulated
 * user actions or shell calls, and something it starts must request an exit, or the run doesn't
 * end by itself. Services added before the run log the events they get, and the log and the pipe
 * are checked once the loop has ended. Worker threads reach the UI thread through that loop, so it
 * must stay free while they wait. Failures that end the process run as death tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/app_shell.h"
#include "app/navigation.h"
#include "app/task_runtime.h"
#include "app/tray.h"
#include "composition/run.h"
#include "platform/headless/headless_platform.h"
#include "watched_run.h"

namespace corvanta {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The check is EXPECT_TRUE because googletest's ASSERT macros return without a value, which
// doesn't compile in a function that returns one.
AppConfig test_config() {
  auto config = build_app_config();
  EXPECT_TRUE(config.has_value());
  return *config;
}

// A shell on the headless platform inside the test process. Operation records go to a pipe
// that the test reads after the run.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps the write end open during the reads, so a drained pipe never reports end
    // of file. O_NONBLOCK makes read() fail there instead, which ends the loop in records();
    // without it that loop would block forever.
    ASSERT_EQ(pipe2(m_out, O_CLOEXEC | O_NONBLOCK), 0);
    auto platform = std::make_unique<platform::HeadlessPlatform>(m_out[1], -1);
    // Taken before the move hands the platform to the shell. The pointer doesn't own it and is
    // valid only until m_app is reset.
    m_platform = platform.get();
    m_app = std::make_unique<AppShell>(test_config(), std::move(platform));
  }
  void TearDown() override {
    // The shell goes first because its platform holds the number of the write end. After the close
    // that number could belong to another file.
    m_app.reset();
    close(m_out[0]);
    close(m_out[1]);
  }

  // Runs the script on the UI thread, inside the shell's loop, and gives back how the run ended.
  // The script, or a task it starts, has to bring about the exit.
  RunOutcome run_with(std::function<void()> script) {
    return corvanta::testing::run_watched(*m_app, std::move(script));
  }

  // Drains the pipe and parses one JSON record per line. Reading consumes the data, so a second
  // call returns just what was written since the first; a test that needs the records twice has to
  // keep the vector.
  std::vector<json> records() {
    std::vector<json> all;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(m_out[0], chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(n));
    std::size_t start = 0, end;
    // Takes one line at a time. With {"op":"show"} as the first line, start is 0 and the newline
    // is at 13, so 13 characters are parsed and the next line starts at 14. Text after the last
    // newline is dropped.
    while ((end = text.find('\n', start)) != std::string::npos) {
      all.push_back(json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return all;
  }

  // Keeps the order of the records, which lets tests check what follows what. It empties the pipe
  // through records(), so a test uses one or the other for a run.
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (auto& r : records()) names.push_back(r["op"]);
    return names;
  }

  int m_out[2] = {-1, -1};
  platform::HeadlessPlatform* m_platform = nullptr;
  std::unique_ptr<AppShell> m_app;
};

// Turns the ready, exit-requested and exit events into strings and skips other kinds, so a test
// can compare a whole run with a short list. The log is held by reference and must outlive the run
// that fills it.
class RecordingService final : public Service {
 public:
  explicit RecordingService(std::vector<std::string>& log) : m_log(log) {}
  std::string_view name() const override { return "recording"; }
  void on_event(AppShell&, const ShellEvent& event) override {
    switch (event.kind) {
      case ShellEvent::Kind::Ready: m_log.push_back("ready"); break;
      case ShellEvent::Kind::ExitRequested:
        // The code is optional: request_exit(7) is logged as "exit-requested:7", while closing the
        // last window carries no code and is logged as "exit-requested:none".
        m_log.push_back("exit-requested:" +
                        (event.exit_code ? std::to_string(*event.exit_code) : std::string("none")));
        break;
      case ShellEvent::Kind::Exit: m_log.push_back("exit"); break;
      default: break;
    }
  }

 private:
  std::vector<std::string>& m_log;
};

TEST_F(ShellFixture, CreatesTheHiddenMainWindowBeforeTheSetupStepRuns) {
  bool window_existed_in_setup = false;
  // The setup step notes what it sees and requests the exit itself, so run() returns without a
  // script. The record checked below shows that the window was created hidden.
  m_app->set_setup([&](AppShell& app) -> Result<void> {
    window_existed_in_setup = app.get_window("main").has_value();
    app.request_exit(0);
    return {};
  });
  m_app->run();
  EXPECT_TRUE(window_existed_in_setup);
  auto all = records();
  auto window = std::find_if(all.begin(), all.end(), [](auto& r) { return r["op"] == "window"; });
  ASSERT_NE(window, all.end());
  EXPECT_EQ((*window)["label"], "main");
  EXPECT_EQ((*window)["visible"], false);
  EXPECT_EQ((*window)["url"], "corvanta://localhost/splash.html");
  EXPECT_EQ((*window)["title"], "Corvanta");
  EXPECT_EQ((*window)["width"], 1280);
  EXPECT_EQ((*window)["height"], 800);
  EXPECT_EQ((*window)["min_size"], json::array({900, 600}));
  EXPECT_TRUE((*window)["max_size"].is_null());
}

TEST_F(ShellFixture, ExitStatusFollowsHowTheRunEnded) {
  struct Case {
    const char* name;
    std::function<void(AppShell&, platform::HeadlessPlatform&)> end;
    int status;
    std::vector<std::string> events;
  };
  // Three ways to end a run, told apart by the code in the event. A closed last window carries
  // none, yet the run still ends with status 0; the system's quit carries an explicit 0.
  const std::vector<Case> cases = {
      {"exit request with a code",
       [](AppShell& app, auto&) { app.request_exit(7); },
       7,
       {"ready", "exit-requested:7", "exit"}},
      {"last window closed",
       [](AppShell&, auto& p) {
         p.perform({{"op", "close-window"}, {"label", "main"}});
       },
       0,
       {"ready", "exit-requested:none", "exit"}},
      {"termination by the system, as the tray's Quit",
       [](AppShell&, auto& p) {
         p.perform({{"op", "app-quit"}});
       },
       0,
       {"ready", "exit-requested:0", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's shell and pipe by hand, since each case needs a shell that hasn't run
    // yet. The framework's own TearDown then cleans up after the last case.
    TearDown();
    SetUp();
    std::vector<std::string> events;
    m_app->add_service(std::make_unique<RecordingService>(events));
    auto outcome = run_with([&] { c.end(*m_app, *m_platform); });
    EXPECT_EQ(outcome.exit_code, c.status);
    EXPECT_FALSE(outcome.relaunch);
    EXPECT_EQ(events, c.events);
  }
}

// The user sees the app go at once: the windows are off the screen before anyone handles the
// request (the server's grace period runs there).
TEST_F(ShellFixture, WindowsAreHiddenBeforeTheExitRequestIsHandled) {
  class VisibilityAtExit final : public Service {
   public:
    explicit VisibilityAtExit(std::optional<bool>& visible) : m_visible(visible) {}
    std::string_view name() const override { return "visibility"; }
    void on_event(AppShell& app, const ShellEvent& event) override {
      // Keeps the answer from the first exit request; a later one must not overwrite it.
      if (event.kind != ShellEvent::Kind::ExitRequested || m_visible) return;
      auto* window = app.platform().find_window("main");
      m_visible = window && window->state().visible;
    }

   private:
    std::optional<bool>& m_visible;
  };
  std::optional<bool> visible;
  m_app->add_service(std::make_unique<VisibilityAtExit>(visible));
  auto outcome = run_with([&] {
    // The main window starts hidden, so it has to be shown first. Otherwise the check below would
    // hold even if the exit hid nothing.
    ASSERT_TRUE(m_app->get_window("main")->show());
    m_app->request_exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  // An empty value would mean that the service never saw an exit request, so this has to hold
  // before the value is read.
  ASSERT_TRUE(visible.has_value());
  EXPECT_FALSE(*visible);
}

TEST(Navigation, OnlyTheAppAndTheServerStayInTheWindow) {
  struct Case {
    const char* url;
    bool stays;
    bool to_browser;
  };
  // The two answers are independent: the server's address may stay in the window and may also open
  // in the browser, as a popup does. Scheme, host and port must all match to stay: https,
  // localhost, port 9999 or no port each fail, though an upper-case HTTP is accepted. A
  // custom-scheme address stays with host localhost but not with elsewhere, and about:blank stays
  // while about:config doesn't.
  for (const Case& c : {
           Case{"corvanta://localhost/splash.html", true, false},
           Case{"http://127.0.0.1:4890/", true, true},
           Case{"http://127.0.0.1:4890/settings?tab=2#x", true, true},
           Case{"HTTP://127.0.0.1:4890/upper", true, true},
           Case{"http://127.0.0.1:9999/external-site", false, true},
           Case{"https://127.0.0.1:4890/", false, true},
           Case{"http://localhost:4890/", false, true},
           Case{"http://127.0.0.1/", false, true},
           Case{"https://example.com/docs", false, true},
           Case{"mailto:someone@example.com", false, true},
           Case{"corvanta://elsewhere/splash.html", false, false},
           Case{"file:///etc/passwd", false, false},
           Case{"javascript:alert(1)", false, false},
           Case{"not a url", false, false},
           Case{"about:blank", true, false},
           Case{"about:srcdoc", true, false},
           Case{"data:text/html,<p>frame</p>", true, false},
           Case{"about:config", false, false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(stays_in_app(c.url), c.stays);
    EXPECT_EQ(opens_in_browser(c.url), c.to_browser);
  }
}

// What the page may not show goes to the desktop's handler, and only web and mail addresses do.
TEST_F(ShellFixture, MainWindowSendsOtherSitesToTheBrowser) {
  // The four addresses cover the possible ends: another port goes to the browser, a new window
  // goes there even for the server's own address, a file address goes nowhere, and the server's
  // page loads in place.
  auto outcome = run_with([&] {
    for (const auto& [url, new_window] :
         std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:9999/external-site", false},
                                                   {"http://127.0.0.1:4890/popup", true},
                                                   {"file:///etc/passwd", false},
                                                   {"http://127.0.0.1:4890/next", false}})
      m_platform->perform({{"op", "page-navigate"}, {"url", url}, {"new_window", new_window}});
    m_app->request_exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  std::vector<std::string> opened;
  for (const auto& record : records()) {
    if (record["op"] == "open-uri") opened.push_back(record["uri"]);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:9999/external-site",
                                              "http://127.0.0.1:4890/popup"}));
  // The last navigation is the one that was let through, so the window must hold its address and
  // not one of the three before it.
  EXPECT_EQ(m_platform->find_window("main")->url(), "http://127.0.0.1:4890/next");
}

TEST_F(ShellFixture, FirstExitRequestDecidesTheStatusAndLaterOnesSeeTheEventToo) {
  std::vector<std::string> events;
  m_app->add_service(std::make_unique<RecordingService>(events));
  auto outcome = run_with([&] {
    m_app->request_exit(3);
    m_app->request_exit(5);
  });
  EXPECT_EQ(outcome.exit_code, 3);
  // Only the two ends of the log and the first request are pinned down; where the second request's
  // event falls is left open. The status is 3 because the later request with 5 doesn't replace it.
  EXPECT_EQ(events.front(), "ready");
  EXPECT_EQ(events[1], "exit-requested:3");
  EXPECT_EQ(events.back(), "exit");
}

TEST_F(ShellFixture, RelaunchRequestEndsTheRunWithTheRelaunchCode) {
  std::vector<std::string> events;
  m_app->add_service(std::make_unique<RecordingService>(events));
  auto outcome = run_with([&] { m_app->request_relaunch(); });
  EXPECT_TRUE(outcome.relaunch);
  // Services see a relaunch as an exit request with the largest 32-bit signed number as its code.
  // The caller of run() tells it from a plain exit by the relaunch flag.
  EXPECT_EQ(events[1], "exit-requested:2147483647");
}

TEST_F(ShellFixture, WorkFromOtherThreadsRunsOnTheUiThreadInOrder) {
  std::vector<int> order;
  std::thread::id ui;
  auto outcome = run_with([&] {
    // Stored before the task is spawned, so the worker's closure compares against a value that is
    // already set.
    ui = std::this_thread::get_id();
    m_app->spawn_task([&] {
      // Blocks the worker until the UI thread has run the closure and brings its return value
      // back. That is why 1 is in the list before either post is queued.
      auto value = m_app->run_on_ui_and_wait([&] {
        EXPECT_EQ(std::this_thread::get_id(), ui);
        order.push_back(1);
        return 42;
      });
      // A failed call has no value and counts as 0 here, so it fails this check too.
      EXPECT_EQ(value.value_or(0), 42);
      m_app->post([&] { order.push_back(2); });
      m_app->post([&] { order.push_back(3); });
      // Requested after both posts: they must still run, in the order they were queued, before the
      // loop ends. The list needs no lock because just the UI thread appends to it and it is read
      // after the run.
      m_app->request_exit(0);
    });
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ShellFixture, WaitingForTheUiThreadFailsOnceTheLoopHasEnded) {
  run_with([&] { m_app->request_exit(0); });
  std::promise<Result<int>> result;
  // The call sits on a detached thread and the wait is bounded, so a call that never returns shows
  // up as a failed assertion after 5 s. Joining the thread would hang the test instead.
  std::thread([&] { result.set_value(m_app->run_on_ui_and_wait([] { return 1; })); }).detach();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto value = future.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, Error::Kind::LoopEnded);
}

TEST_F(ShellFixture, DialogFromAWorkerBlocksItUntilDismissed) {
  // Atomic because one worker writes it while another reads it.
  std::atomic<bool> returned{false};
  auto outcome = run_with([&] {
    m_app->spawn_task([&] {
      (void)m_app->show_message_dialog({.title = "T", .message = "M"});
      returned = true;
      m_app->request_exit(1);
    });
    // Give the worker time to be blocked, then check it still is.
    m_app->spawn_task([&] {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(returned);
      // Posted so that the platform is driven from the UI thread. Dismissing the dialog is what
      // lets the first worker go on to request the exit, so status 1 also shows that it was
      // released.
      m_app->post([&] { m_platform->perform({{"op", "dismiss-dialog"}}); });
    });
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(outcome.exit_code, 1);
  auto names = ops();
  auto dialog = std::find(names.begin(), names.end(), "dialog");
  ASSERT_NE(dialog, names.end());
  EXPECT_EQ(*std::next(dialog), "dialog-dismissed");
}

TEST_F(ShellFixture, TrayHasTheTwoItemsAndTheDefaultIcon) {
  run_with([&] {
    ASSERT_TRUE(build_tray(*m_app).has_value());
    m_app->request_exit(0);
  });
  auto all = records();
  auto tray = std::find_if(all.begin(), all.end(), [](auto& r) { return r["op"] == "tray"; });
  ASSERT_NE(tray, all.end());
  EXPECT_EQ((*tray)["id"], "main-tray");
  EXPECT_EQ((*tray)["menu_on_left_click"], false);
  EXPECT_EQ((*tray)["icon"]["width"], 32);
  // 32 x 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ((*tray)["icon"]["bytes"], 4096);
  EXPECT_EQ((*tray)["icon"]["template"], false);
  // JSON arrays compare in order, so Show must come before Quit; the order of the keys within an
  // item doesn't matter.
  EXPECT_EQ((*tray)["menu"], json::parse(R"([{"id":"show","label":"Show Corvanta","enabled":true},
                                               {"id":"quit","label":"Quit","enabled":true}])"));
}

TEST_F(ShellFixture, OnlyACompletedLeftClickOrTheExactShowIdBringsTheWindowForward) {
  struct Case {
    json action;
    bool shows;
  };
  // A left click counts on release, not on press, and a double click or a pointer entering does
  // nothing. Menu ids match exactly: a capital letter or a trailing space makes "Show" and "show "
  // unknown.
  const std::vector<Case> cases = {
      {{{"op", "tray-click"}, {"button", "left"}, {"state", "up"}}, true},
      {{{"op", "tray-click"}, {"button", "left"}, {"state", "down"}}, false},
      {{{"op", "tray-click"}, {"button", "right"}, {"state", "up"}}, false},
      {{{"op", "tray-click"}, {"button", "middle"}, {"state", "up"}}, false},
      {{{"op", "tray-click"}, {"kind", "double-click"}, {"button", "left"}}, false},
      {{{"op", "tray-click"}, {"kind", "enter"}}, false},
      {{{"op", "tray-menu"}, {"id", "show"}}, true},
      {{{"op", "tray-menu"}, {"id", "Show"}}, false},
      {{{"op", "tray-menu"}, {"id", "show "}}, false},
      {{{"op", "tray-menu"}, {"id", "Quit"}}, false},
      {{{"op", "tray-menu"}, {"id", "quit "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    // A fresh shell and an empty pipe, so that a "show" from an earlier case can't be taken for
    // this one's.
    TearDown();
    SetUp();
    auto outcome = run_with([&] {
      ASSERT_TRUE(build_tray(*m_app).has_value());
      m_platform->perform(c.action);
      m_app->request_exit(0);
    });
    EXPECT_EQ(outcome.exit_code, 0);
    auto names = ops();
    // The main window starts hidden and nothing else in the script shows it, so a "show" record
    // can come from the tray action alone.
    auto show = std::find(names.begin(), names.end(), "show");
    EXPECT_EQ(show != names.end(), c.shows);
    if (c.shows) {
      // No unminimize step from the tray: show is followed directly by focus.
      ASSERT_NE(std::next(show), names.end());
      EXPECT_EQ(*std::next(show), "focus");
    }
  }
}

// The main window starts as the user left it: closed after a move and a resize, then quit from
// the tray while maximized. A place no monitor shows any more is the system's to choose, and on a
// small screen the size and the minimum size shrink to its work area.
TEST_F(ShellFixture, MainWindowStartsAsTheUserLeftIt) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time apart. The directory is removed
  // first so that the first run finds nothing saved.
  const fs::path file =
      fs::temp_directory_path() / ("corvanta-window-" + std::to_string(getpid())) / "main.conf";
  fs::remove_all(file.parent_path());
  const auto files = [file](std::string_view) { return std::optional<fs::path>(file); };
  using Leave = std::function<void(AppShell&, platform::HeadlessPlatform&)>;
  // One run of a fresh shell on `desktop` (null: the default one); `leave` is what the user does
  // there, and must end the run. Answers the window record.
  const auto run_once = [&](json desktop, Leave leave) {
    // Each run has its own platform and shell but writes to the fixture's pipe; the fixture's own
    // shell stays idle. What the runs share is the placement file.
    auto platform = std::make_unique<platform::HeadlessPlatform>(m_out[1], -1);
    auto* headless = platform.get();
    // Done before the shell runs, because the starting place is chosen from the monitors when the
    // main window is created.
    if (!desktop.is_null()) headless->perform({{"op", "set-desktop"}, {"monitors", desktop}});
    AppShell app(test_config(), std::move(platform));
    app.set_placement_files(files);
    app.set_setup([&](AppShell& shell) -> Result<void> {
      // Posted rather than called, so the user's actions happen in the running loop after the
      // setup step has returned.
      shell.post([&] {
        (void)shell.get_window("main")->show();
        leave(shell, *headless);
      });
      return {};
    });
    std::atomic<bool> finished{false};
    // Gives the run 200 waits of 50 ms, about 10 s, then ends it with status 99, which no leave
    // step uses. It refers to app, so it is joined before app goes out of scope.
    std::thread watchdog([&] {
      for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(50ms);
      if (!finished) app.request_exit(99);
    });
    EXPECT_NE(app.run().exit_code, 99) << "watchdog ended the run";
    finished = true;
    watchdog.join();
    // Also empties the pipe, so the next run's first window record is its own.
    for (auto& record : records())
      if (record["op"] == "window") return record;
    return json();
  };

  // With nothing saved, the window starts at the default size with no position. The move and
  // resize come later, so they show up in the second run's record.
  const json first = run_once(nullptr, [](AppShell&, platform::HeadlessPlatform& headless) {
    headless.perform(
        {{"op", "window-place"}, {"x", 100}, {"y", 120}, {"width", 1000}, {"height", 700}});
    headless.perform({{"op", "close-window"}});
  });
  EXPECT_TRUE(first["position"].is_null());
  EXPECT_EQ(first["width"], 1280);

  // Starts from what the first run left. Its record still says not maximized because the record is
  // written at creation, before the window is maximized here; the third run is the one that sees
  // it.
  const json second = run_once(nullptr, [](AppShell& shell, platform::HeadlessPlatform& headless) {
    headless.perform({{"op", "window-place"}, {"maximized", true}});
    ASSERT_TRUE(build_tray(shell).has_value());
    headless.perform({{"op", "tray-menu"}, {"id", "quit"}});
  });
  EXPECT_EQ(second["width"], 1000);
  EXPECT_EQ(second["height"], 700);
  EXPECT_EQ(second["position"], json::array({100, 120}));
  EXPECT_EQ(second["maximized"], false);
  EXPECT_EQ(second["min_size"], json::array({900, 600}));

  // Maximized at the quit: it comes back maximized, with the size it returns to.
  const json third = run_once(
      nullptr, [](AppShell& shell, platform::HeadlessPlatform&) { shell.request_exit(0); });
  EXPECT_EQ(third["maximized"], true);
  EXPECT_EQ(third["width"], 1000);
  EXPECT_EQ(third["position"], json::array({100, 120}));

  // The only monitor covers x from 2000 to 2960, while the saved window spans 100 to 1100, so its
  // position is dropped. The work area is 960 x 510: the size 1000 x 700 becomes 960 x 510 and the
  // minimum 900 x 600 becomes 900 x 510.
  const json small = json::array({{{"name", "small"},
                                   {"x", 2000},
                                   {"width", 960},
                                   {"height", 540},
                                   {"work_x", 2000},
                                   {"work_y", 30},
                                   {"work_width", 960},
                                   {"work_height", 510},
                                   {"primary", true}}});
  const json fourth =
      run_once(small, [](AppShell& shell, platform::HeadlessPlatform&) { shell.request_exit(0); });
  EXPECT_TRUE(fourth["position"].is_null());
  EXPECT_EQ(fourth["width"], 960);
  EXPECT_EQ(fourth["height"], 510);
  EXPECT_EQ(fourth["min_size"], json::array({900, 510}));
  fs::remove_all(file.parent_path());
}

TEST_F(ShellFixture, QuitFromTheTrayRequestsExitWithCodeZero) {
  std::vector<std::string> events;
  m_app->add_service(std::make_unique<RecordingService>(events));
  auto outcome = run_with([&] {
    ASSERT_TRUE(build_tray(*m_app).has_value());
    // Nothing else asks for an exit here, so the run ends through the menu item alone.
    m_platform->perform({{"op", "tray-menu"}, {"id", "quit"}});
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(events[1], "exit-requested:0");
}

TEST(WindowRef, AFailureOnTheUiThreadReachesACallerOnAnotherThread) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  AppShell app(test_config(), std::make_unique<platform::HeadlessPlatform>(out[1], -1));
  Result<void> shown;
  Result<void> navigated;
  std::thread worker;
  app.set_setup([&](AppShell&) -> Result<void> {
    // The operations wait for the UI thread, which is busy until this step returns. The worker is
    // therefore joined after run(); a join in here would leave both threads waiting for each
    // other.
    worker = std::thread([&] {
      // The window is gone by the time the UI thread runs the operation.
      shown = WindowRef(app, "gone").show();
      navigated = WindowRef(app, "gone").navigate("http://127.0.0.1:4890/");
      app.request_exit(0);
    });
    return {};
  });
  app.run();
  worker.join();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "window not found");
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().message, "window not found");
  close(out[0]);
  close(out[1]);
}

// The shell is made on the test's thread, which is its UI thread until a loop claims one; each
// call below comes from another thread instead.
TEST(UiThreadDeathTest, UiOnlyCallsFromAnotherThreadEndADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds carry no thread assertions";
#else
  // In this style googletest starts the test binary again for each death statement instead of just
  // forking, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Call = std::function<void(AppShell&, platform::Window&)>;
  // The name serves as the trace and as the start of the expected message, so it must match the
  // text that the assertion prints.
  const std::pair<std::string, Call> cases[] = {
      {"AppShell::window_labels", [](AppShell& app, platform::Window&) { app.window_labels(); }},
      {"HeadlessPlatform::create_window",
       [](AppShell& app, platform::Window&) {
         (void)app.platform().create_window({.label = "second"});
       }},
      {"HeadlessPlatform::show_message_dialog",
       [](AppShell& app, platform::Window&) { app.platform().show_message_dialog({}); }},
      {"HeadlessPlatform::quit", [](AppShell& app, platform::Window&) { app.platform().quit(); }},
      {"HeadlessWindow::show", [](AppShell&, platform::Window& window) { (void)window.show(); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The shell and the window are built within the statement, so in the child process their
    // thread is the UI thread and the second thread is the wrong one.
    EXPECT_DEATH(
        {
          AppShell app(test_config(), std::make_unique<platform::HeadlessPlatform>(-1, -1));
          platform::Window* window = *app.platform().create_window({.label = "main"});
          std::thread([&] { call(app, *window); }).join();
        },
        name + ".* called off the UI thread");
  }
#endif
}

TEST(ShowMainWindow, SecondLaunchActivationUnminimizesBetweenShowAndFocus) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  auto platform = std::make_unique<platform::HeadlessPlatform>(out[1], -1);
  auto* headless = platform.get();
  AppShell app(test_config(), std::move(platform));
  // The activation runs on a thread of its own and waits for the UI thread at each step, so the
  // loop must stay free while it runs.
  std::thread activation;
  app.set_setup([&](AppShell& shell) -> Result<void> {
    shell.post([&] {
      // Minimized first, on the UI thread and before the activation starts, so that the unminimize
      // step has something to undo.
      headless->perform({{"op", "minimize"}, {"label", "main"}});
      activation = std::thread([&] {
        show_main_window(app, Unminimize::Yes);
        app.request_exit(0);
      });
    });
    return {};
  });
  app.run();
  activation.join();
  std::string text(65536, '\0');
  // A failed read gives -1, which becomes an empty text, and the searches below then find nothing.
  text.resize(std::size_t(std::max<ssize_t>(0, read(out[0], text.data(), text.size()))));
  // The opening quote matters: without it the search would also match inside "unminimize".
  auto minimize = text.find("\"minimize\"");
  auto show = text.find("\"op\":\"show\"");
  auto unminimize = text.find("\"unminimize\"");
  auto focus = text.find("\"op\":\"focus\"");
  // A missing text gives npos, the largest value. A missing show or unminimize then fails its
  // comparison with the next position, but a missing focus would pass, so it is checked by itself.
  ASSERT_NE(minimize, std::string::npos);
  ASSERT_NE(focus, std::string::npos);
  EXPECT_LT(minimize, show);
  EXPECT_LT(show, unminimize);
  EXPECT_LT(unminimize, focus);
  close(out[0]);
  close(out[1]);
}

// The first task holds its thread until the latch opens, so the second can finish only on another
// one. The check is EXPECT so that the latch is opened even when it fails; otherwise the first
// task would stay blocked.
TEST(TaskRuntime, ABlockedTaskDoesNotStarveOthers) {
  TaskRuntime runtime;
  std::latch release(1);
  std::promise<void> second_ran;
  runtime.spawn([&] { release.wait(); });
  runtime.spawn([&] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(5s), std::future_status::ready);
  release.count_down();
}

TEST(ConfigurationThread, BuildsOnAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  // The size is read inside the callback, since that runs on the thread whose stack matters. It
  // may be rounded up, so the check asks for at least 8388608 bytes.
  auto config = build_on_large_stack([&]() -> Result<AppConfig> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    return build_app_config();
  });
  ASSERT_TRUE(config.has_value());
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
}

// Starts from the default parts and swaps in a headless platform and the given configuration and
// services. Records go to standard error, the stream that death tests match.
ShellParts parts_with(std::function<Result<AppConfig>()> config,
                      std::function<std::vector<std::unique_ptr<Service>>()> services) {
  auto parts = default_shell_parts();
  parts.make_platform = [] {
    return std::make_unique<platform::HeadlessPlatform>(STDERR_FILENO, -1);
  };
  parts.make_config = std::move(config);
  parts.make_services = std::move(services);
  return parts;
}

// The line break in its error checks that the message is printed on one line.
class FailingService final : public Service {
 public:
  std::string_view name() const override { return "updater"; }
  Result<void> initialize(AppShell&) override { return fail("endpoint refused\nsecond line"); }
};

// The pattern ends with a newline and the end of the output, so nothing may be printed after the
// message.
TEST(StartupFailureDeathTest, ConfigurationFailureEndsWithStatus101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_shell(parts_with([]() -> Result<AppConfig> { return fail("bad version"); },
                                   [] { return std::vector<std::unique_ptr<Service>>{}; })),
              ::testing::ExitedWithCode(101),
              "building the application configuration: bad version\n$");
}

// The configuration is valid here, so the failure comes from initializing the service. The output
// names the service and puts a space where the error had its line break.
TEST(StartupFailureDeathTest, ApplicationBuildFailureEndsWithStatus101AndTheError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_shell(parts_with(build_app_config,
                                   [] {
                                     std::vector<std::unique_ptr<Service>> services;
                                     services.push_back(std::make_unique<FailingService>());
                                     return services;
                                   })),
              ::testing::ExitedWithCode(101),
              "error while building the application: updater: endpoint refused second line");
}

}  // namespace
}  // namespace corvanta
