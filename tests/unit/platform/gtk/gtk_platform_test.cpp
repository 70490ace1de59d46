// Drives the GTK backend through the platform interface only, against a real display (the test
// command provides Xvfb). Each test runs the loop with a ticker thread that posts a tick every
// 50 ms and a watchdog that fails the test and quits the loop when it runs too long.

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge_script.h"
#include "config/serve_app_page.h"
#include "platform/platform.h"
#include "platform/window_system.h"

namespace corvanta::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kOrigin = "corvanta://localhost";

SchemeResponse html(std::string body) {
  return {200, {{"Content-Type", "text/html"}}, std::move(body)};
}

class GtkPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display; run under xvfb-run";
    m_platform = create_platform();
    ASSERT_TRUE(open_window_system(*m_platform));
  }

  void TearDown() override {
    stop_ticker();
    m_platform.reset();
  }

  Platform& platform() { return *m_platform; }

  // A loop that has quit cannot run again, so a test that runs several loops starts afresh.
  void recreate_platform() {
    m_platform = create_platform();
    ASSERT_TRUE(open_window_system(*m_platform));
  }

  // Runs the loop until quit(); `on_ready` runs first on the UI thread.
  void run(std::function<void()> on_ready, std::chrono::seconds limit = 30s,
           LoopHandlers handlers = {}) {
    handlers.on_ready = std::move(on_ready);
    m_ticker = std::jthread([this, limit](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait_for(lock, stop, 50ms, [] { return false; });
        if (stop.stop_requested()) return;
        if (std::chrono::steady_clock::now() > deadline) {
          m_platform->post([this] {
            ADD_FAILURE() << "watchdog: the test did not finish in time";
            m_platform->quit();
          });
          return;
        }
        m_platform->post([this] {
          if (m_tick) m_tick();
        });
      }
    });
    m_platform->run(std::move(handlers));
    stop_ticker();
  }

  // Evaluates `script` on each tick until it yields something other than null.
  void wait_for_script(Window* window, std::string script, std::function<void(json)> then) {
    auto busy = std::make_shared<bool>(false);
    m_tick = [this, window, script, then, busy] {
      if (*busy) return;
      *busy = true;
      window->evaluate_script(script, [this, then, busy](Result<std::string> value) {
        *busy = false;
        if (!value) {
          ADD_FAILURE() << "script failed: " << value.error().message;
          m_tick = nullptr;
          m_platform->quit();
          return;
        }
        if (*value == "null") return;
        m_tick = nullptr;
        then(json::parse(*value));
      });
    };
  }

  // Waits until `url` has finished loading in `window`; scripts evaluated earlier would run in
  // the blank document that precedes it.
  void wait_for_page(Window* window, const std::string& url, std::function<void()> then) {
    wait_for_script(
        window,
        json(url).dump() + " === location.href && document.readyState === 'complete' || null",
        [then](json) { then(); });
  }

  Window* create(WindowOptions options) {
    auto window = m_platform->create_window(std::move(options));
    if (!window) {
      ADD_FAILURE() << "create_window: " << window.error().message;
      m_platform->quit();
      return nullptr;
    }
    return *window;
  }

 private:
  void stop_ticker() {
    if (m_ticker.joinable()) {
      m_ticker.request_stop();
      m_ticker.join();
    }
  }

  std::unique_ptr<Platform> m_platform;
  std::jthread m_ticker;

 protected:
  // Runs on every tick while set; UI thread.
  std::function<void()> m_tick;
};

TEST_F(GtkPlatformTest, HiddenMainWindowServesTheAppOriginAndShows) {
  std::optional<WindowState> before, after;
  json answers;
  Result<void> empty_navigation, bad_navigation;

  run([&] {
    Window* window = create({
        .label = "main",
        .title = "Corvanta",
        .url = std::string(kOrigin) + "/splash.html",
        .width = 1280,
        .height = 800,
        .min_size = std::pair(900, 600),
        .visible = false,
        .scheme = "corvanta",
        .scheme_handler = [](std::string_view url) { return serve_app_page(url, kOrigin); },
    });
    if (!window) return;
    before = window->state();
    empty_navigation = window->navigate("");
    bad_navigation = window->navigate("no scheme here");

    wait_for_page(window, std::string(kOrigin) + "/splash.html", [&, window] {
      window->evaluate_script(R"js(
        Promise.all(['/splash', '/splash.html', '/'].map(path =>
            fetch('corvanta://localhost' + path).then(async response => ({
              path, status: response.status,
              type: response.headers.get('Content-Type'), body: await response.text()}))))
          .then(list => { window.__answers = list; },
                error => { window.__answers = {error: String(error)}; });
        0)js",
                              [](Result<std::string>) {});
      wait_for_script(window, "window.__answers", [&, window](json value) {
        answers = std::move(value);
        EXPECT_TRUE(window->show());
        after = window->state();
        platform().quit();
      });
    });
  });

  ASSERT_TRUE(before && after);
  EXPECT_FALSE(before->visible);
  EXPECT_EQ(before->title, "Corvanta");
  EXPECT_EQ(before->width, 1280);
  EXPECT_EQ(before->height, 800);
  EXPECT_TRUE(after->visible);
  EXPECT_FALSE(empty_navigation);
  EXPECT_FALSE(bad_navigation);

  ASSERT_TRUE(answers.is_array()) << answers.dump();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& page : {answers[0], answers[1]}) {
    SCOPED_TRACE(page.value("path", ""));
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["type"], "text/html");
    EXPECT_NE(page["body"].get<std::string>().find("Starting Corvanta\u2026"), std::string::npos);
  }
  EXPECT_EQ(answers[0]["body"], answers[1]["body"]);
  EXPECT_EQ(answers[2]["status"], 500);
  EXPECT_EQ(answers[2]["type"], "text/plain");
  EXPECT_EQ(answers[2]["body"], "asset not found: index.html");
}

// A held first page is requested only once released or shown; a navigation replaces it.
TEST_F(GtkPlatformTest, HeldFirstPageWaitsForReleaseShowOrNavigation) {
  std::mutex mutex;
  std::vector<std::string> requested;
  const std::string first = std::string(kOrigin) + "/first.html";
  const std::string other = std::string(kOrigin) + "/other.html";
  auto options = [&](std::string label) {
    return WindowOptions{
        .label = label,
        .url = first,
        .visible = false,
        .scheme = "corvanta",
        .scheme_handler =
            [&, label](std::string_view url) {
              std::lock_guard lock(mutex);
              requested.push_back(label + " " + std::string(url));
              return html("<!DOCTYPE html><p>" + label);
            },
    };
  };
  std::vector<std::string> while_held, at_end;
  bool shown = false;

  run([&] {
    Window* released = create(options("released"));
    Window* shown_window = create(options("shown"));
    Window* navigated = create(options("navigated"));
    if (!released || !shown_window || !navigated) return;
    for (Window* window : {released, shown_window, navigated}) window->hold_initial_load();
    EXPECT_TRUE(shown_window->show());
    EXPECT_TRUE(navigated->navigate(other));
    wait_for_page(shown_window, first, [&, released, shown_window, navigated] {
      // The window goes on screen as its page finishes loading, just after this.
      shown = shown_window->state().visible;
      for (int i = 0; i < 100 && !shown; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(20ms);
        shown = shown_window->state().visible;
      }
      wait_for_page(navigated, other, [&, released] {
        {
          std::lock_guard lock(mutex);
          while_held = requested;
        }
        released->release_initial_load();
        // A second release, and one after the load started, change nothing.
        released->release_initial_load();
        wait_for_page(released, first, [&] {
          std::lock_guard lock(mutex);
          at_end = requested;
          platform().quit();
        });
      });
    });
  });

  EXPECT_TRUE(shown);
  std::ranges::sort(while_held);
  EXPECT_EQ(while_held, (std::vector<std::string>{"navigated " + other, "shown " + first}));
  std::ranges::sort(at_end);
  EXPECT_EQ(at_end, (std::vector<std::string>{"navigated " + other, "released " + first,
                                              "shown " + first}));
}

TEST_F(GtkPlatformTest, InitScriptRunsBeforeThePageScripts) {
  json seen;
  run([&] {
    Window* window = create({
        .label = "main",
        .url = std::string(kOrigin) + "/page.html",
        .visible = false,
        .scheme = "corvanta",
        .scheme_handler =
            [](std::string_view) {
              return html("<script>window.__seen = window.__early || 'missing';</script>");
            },
        .init_script = "window.__early = 'early';",
    });
    if (!window) return;
    wait_for_script(window, "window.__seen", [&](json value) {
      seen = std::move(value);
      platform().quit();
    });
  });
  EXPECT_EQ(seen, "early");
}

// A page that sends three messages once loaded: a good one, one the handler refuses, and one
// that does not have the message shape. It records how each promise settled.
constexpr const char* kBridgePage = R"html(<script>
  const post = message => window.webkit.messageHandlers.corvanta.postMessage(message)
      .then(value => ({value}),
             error => ({error: error instanceof Error ? error.message : typeof error}));
  Promise.all([post({key: 'k', args: {b: 1, a: [2]}}), post({key: 'refuse'}),
               post('not an object')])
      .then(results => { window.__results = results; });
</script>)html";

TEST_F(GtkPlatformTest, BridgeMessagesReachTheHandlerAndRepliesSettleThePromise) {
  std::vector<BridgeRequest> requests;
  std::vector<std::jthread> repliers;
  json results;
  const std::string second_page = std::string(kOrigin) + "/second.html";

  run([&] {
    Window* window = create({
        .label = "main",
        .url = std::string(kOrigin) + "/first.html",
        .visible = false,
        .scheme = "corvanta",
        .scheme_handler =
            [](std::string_view url) {
              return html(url.ends_with("/second.html") ? kBridgePage : "<p>first</p>");
            },
        .bridge_handler =
            [&](const BridgeRequest& request, BridgeReply reply) {
              EXPECT_TRUE(platform().on_ui_thread());
              requests.push_back(request);
              // Replies may come from any thread.
              repliers.emplace_back([key = request.key, reply = std::move(reply)] {
                if (key == "refuse") return reply(fail("not allowed"));
                reply(std::string(R"({"ok":true,"n":[1,2]})"));
              });
            },
    });
    if (!window) return;
    // Wait until the first page is in, then move on, so the bridge has to report the
    // address at the time of the message.
    wait_for_page(window, std::string(kOrigin) + "/first.html", [&, window] {
      EXPECT_TRUE(window->navigate(second_page));
      wait_for_script(window, "window.__results", [&](json value) {
        results = std::move(value);
        platform().quit();
      });
    });
  });
  repliers.clear();

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].key, "k");
  // The arguments reach the handler as the page's own JSON text, unread: the bridge parses them
  // only for a request it runs (a parsed and written copy would list "a" first).
  EXPECT_EQ(requests[0].args_json, R"({"b":1,"a":[2]})");
  EXPECT_EQ(requests[0].page_url, second_page);
  EXPECT_EQ(requests[0].window_label, "main");
  EXPECT_EQ(requests[0].webview_label, "main");
  EXPECT_EQ(requests[1].key, "refuse");
  EXPECT_EQ(json::parse(requests[1].args_json), json::object());

  ASSERT_TRUE(results.is_array()) << results.dump();
  EXPECT_EQ(results[0], json({{"value", {{"ok", true}, {"n", {1, 2}}}}}));
  EXPECT_EQ(results[1], json({{"error", "not allowed"}}));
  EXPECT_EQ(results[2], json({{"error", "invalid bridge message"}}));
}

// The web-process part of the bridge is looked for beside the executable only. A copy of this
// program in a folder without it runs the child case below, which opens the window system there.
constexpr const char* kMissingExtensionChild = "CORVANTA_TEST_MISSING_EXTENSION_CHILD";

TEST_F(GtkPlatformTest, WithoutTheBridgesWebProcessPartOnlyWindowsWithoutABridgeOpen) {
  if (std::getenv(kMissingExtensionChild)) GTEST_SKIP() << "the child case runs alone";
  char folder_template[] = "/tmp/corvanta-no-extension-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  std::filesystem::copy_file("/proc/self/exe", folder / "corvanta_gtk_tests");
  const std::filesystem::path output = folder / "child.txt";
  const std::string command = std::string(kMissingExtensionChild) + "=1 '" +
                              (folder / "corvanta_gtk_tests").string() +
                              "' --gtest_filter=GtkPlatformTest.MissingWebProcessPartChild > '" +
                              output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream file(output);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  std::filesystem::remove_all(folder);

  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_NE(text.find("the page bridge's web-process part is missing: " + folder.string() +
                      "/webkit-extension/libcorvanta-page-bridge.so"),
            std::string::npos)
      << text;
}

// Runs only as the copy started above: a window with a bridge is refused with the module's
// expected place in the text; one without a bridge still opens.
TEST_F(GtkPlatformTest, MissingWebProcessPartChild) {
  if (!std::getenv(kMissingExtensionChild)) GTEST_SKIP() << "run by the case above";
  Result<Window*> bridged = fail("not run");
  Result<Window*> plain = fail("not run");
  run([&] {
    bridged = platform().create_window({
        .label = "bridged",
        .visible = false,
        .bridge_handler = [](const BridgeRequest&, BridgeReply reply) { reply(fail("unused")); },
    });
    plain = platform().create_window({.label = "plain", .visible = false});
    platform().quit();
  });
  ASSERT_FALSE(bridged);
  EXPECT_TRUE(
      bridged.error().message.starts_with("the page bridge's web-process part is missing: "));
  // The parent looks for the whole text, with the folder it made.
  std::printf("%s\n", bridged.error().message.c_str());
  EXPECT_TRUE(plain) << plain.error().message;
}

TEST_F(GtkPlatformTest, PostedTasksRunOnTheUiThreadAndAreDroppedAfterTheLoop) {
  std::atomic<bool> ran_on_ui{false};
  bool poster_on_ui = true;
  run([&] {
    std::thread([&] {
      poster_on_ui = platform().on_ui_thread();
      platform().post([&] {
        ran_on_ui = platform().on_ui_thread();
        platform().quit();
      });
    }).detach();
  });
  EXPECT_FALSE(poster_on_ui);
  EXPECT_TRUE(ran_on_ui);

  auto witness = std::make_shared<int>(0);
  bool ran_late = false;
  std::thread([&] { platform().post([&, witness] { ran_late = true; }); }).join();
  EXPECT_FALSE(ran_late);
  EXPECT_EQ(witness.use_count(), 1) << "the dropped task was not destroyed";
}

TEST_F(GtkPlatformTest, QuitEndsAnOpenMessageDialog) {
  int pressed = 0;
  bool returned = false;
  run([&] {
    platform().post([&] { platform().quit(); });
    pressed = platform().show_message_dialog(
        {.title = "Server didn't start", .message = "line one\nline two"});
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(pressed, -1);
  EXPECT_EQ(platform().show_message_dialog({.title = "after", .message = "the loop"}), -1);
}

TEST_F(GtkPlatformTest, PressingTheDialogButtonReturnsItsIndex) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is missing";
  int pressed = -2;
  std::jthread user;
  run([&] {
    // The "user" finds the dialog by its title, focuses it and presses Return on the default
    // button, from outside the process as a real key press would come.
    user = std::jthread([] {
      // Its outcome shows in the dialog's answer.
      [[maybe_unused]] const int status = std::system(
          "xdotool search --sync --name '^Press me$' windowfocus --sync key --clearmodifiers "
          "Return >/dev/null 2>&1");
    });
    pressed = platform().show_message_dialog(
        {.title = "Press me", .message = "a message", .level = DialogLevel::Error});
    platform().quit();
  });
  EXPECT_EQ(pressed, 0);
}

TEST_F(GtkPlatformTest, EveryTerminationSignalReachesTheHandler) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    int terminations = 0;
    LoopHandlers handlers;
    handlers.on_terminate = [&] {
      ++terminations;
      platform().quit();
    };
    run([signal_number] { std::raise(signal_number); }, 30s, std::move(handlers));
    EXPECT_EQ(terminations, 1);
    recreate_platform();
  }
}

// The system shows this name for the application (tray title, window list) instead of the
// program's file name, and the application id is the program name (the Wayland app id).
TEST_F(GtkPlatformTest, ApplicationNameIsTheProductNameAndTheIdThePrgname) {
  platform().set_application_identity({.name = "Corvanta", .id = "com.example.app"});
  EXPECT_STREQ(g_get_application_name(), "Corvanta");
  EXPECT_STREQ(g_get_prgname(), "com.example.app");
  platform().set_application_identity({.name = "Other", .id = "com.example.app"});
  EXPECT_STREQ(g_get_application_name(), "Corvanta") << "the first name stays";
}

// An HTTP server in this process, on the loop of the test, in place of the shell's server: `page`
// at /page.html, and `body` as a file to download at /file.bin.
class HttpServer {
 public:
  HttpServer(std::string page, std::string body = {})
      : m_page(std::move(page)),
        m_body(std::move(body)),
        m_server(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(m_server, nullptr, on_request, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << "no local server: " << error->message;
      g_error_free(error);
      return;
    }
    GSList* uris = soup_server_get_uris(m_server);
    if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~HttpServer() {
    soup_server_disconnect(m_server);
    g_object_unref(m_server);
  }
  std::string page() const { return origin() + "/page.html"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The paths asked for so far.
  const std::vector<std::string>& requests() const { return m_requests; }

 private:
  static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                         gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    self->m_requests.emplace_back(path);
    if (std::string_view(path) == "/file.bin") {
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                       self->m_body.data(), self->m_body.size());
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, self->m_page.data(),
                                     self->m_page.size());
  }

  std::string m_page;
  std::string m_body;
  SoupServer* m_server;
  int m_port = 0;
  std::vector<std::string> m_requests;
};

bool has_xdotool() {
  return std::system("command -v xdotool >/dev/null") == 0;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void give_uri(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {static_cast<gchar*>(g_object_get_data(G_OBJECT(widget), "uri")), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A window of this process that offers one file for dragging, as a file manager would.
GtkWidget* file_drag_source(const std::string& uri, int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_object_set_data_full(G_OBJECT(box), "uri", g_strdup(uri.c_str()), g_free);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), nullptr);
  gtk_widget_show_all(window);
  return window;
}

TEST_F(GtkPlatformTest, FilesDroppedFromOutsideAreReportedAndNeverLoaded) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("corvanta-drop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "dropped file.txt";
  std::ofstream(file) << "dropped";
  HttpServer server("<p>the server's page</p>");
  const std::string page = server.page();

  std::vector<PageEvent> events;
  std::string url_after;
  std::jthread user;
  GtkWidget* source = nullptr;
  run([&] {
    Window* window = create({
        .label = "main",
        .url = page,
        .width = 400,
        .height = 300,
        .visible = true,
        .page_handler = [&](const PageEvent& event) { events.push_back(event); },
    });
    if (!window) return;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    source = file_drag_source(uri, 700, 0);
    g_free(uri);
    wait_for_page(window, page, [&, window] {
      // The user drags the file from the other window onto the page, slowly enough for every
      // step of the drag protocol, then lets go; the page must still be there afterwards.
      user = std::jthread([&, window] {
        [[maybe_unused]] const int status = std::system(
            "xdotool mousemove 750 50 mousedown 1 sleep 0.3 mousemove 740 60 sleep 0.3 "
            "mousemove 400 150 sleep 0.3 mousemove 200 150 sleep 0.3 mousemove 210 160 sleep 0.5 "
            "mouseup 1 >/dev/null 2>&1");
        std::this_thread::sleep_for(1500ms);
        platform().post([&, window] {
          url_after = window->url();
          platform().quit();
        });
      });
    });
  });
  if (user.joinable()) user.join();
  if (source) gtk_widget_destroy(source);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  EXPECT_EQ(url_after, page);
  std::vector<PageEvent::Kind> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, PageEvent::Kind::Committed);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), PageEvent::Kind::Committed), 1)
      << "the drop loaded something";
  auto enter = std::find(kinds.begin(), kinds.end(), PageEvent::Kind::DragEnter);
  auto drop = std::find(kinds.begin(), kinds.end(), PageEvent::Kind::Drop);
  ASSERT_NE(enter, kinds.end());
  ASSERT_NE(drop, kinds.end());
  EXPECT_LT(enter, drop);
  const PageEvent& dropped = events[std::size_t(drop - kinds.begin())];
  EXPECT_EQ(dropped.paths, std::vector<std::string>({file.string()}));
  EXPECT_EQ(dropped.page, 1u);
  EXPECT_NEAR(dropped.x, 210, 2);
  EXPECT_NEAR(dropped.y, 160, 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), PageEvent::Kind::DragLeave), 0);
}

// Runs an xdotool command line, bounded in time so a missing window cannot hold the test.
bool xdotool(const std::string& arguments) {
  return std::system(("timeout 10 xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// xdotool's words for the shown window titled `title`; the commands that follow act on it (%1).
std::string shown_window(const std::string& title) {
  return "search --sync --onlyvisible --name '^" + title + "$' ";
}

// Presses `keys` in the window that `find` names, for keys that may close it. The press runs
// apart from the search: on a window that vanished mid-press, xdotool stops before the release
// and leaves the keys down, repeating into whatever program uses this display next.
void press_closing_keys(const std::string& find, const std::string& keys) {
  xdotool(find + "windowfocus --sync");
  xdotool("key --clearmodifiers " + keys);
}

// The main window a test drives as a user would: 600 x 500, found by its title.
WindowOptions user_window(const std::string& title, const std::string& url) {
  return {.label = "main", .title = title, .url = url, .width = 600, .height = 500};
}

TEST_F(GtkPlatformTest, DownloadWaitsForTheSaveDialogAndWritesOnlyWhereConfirmed) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  namespace fs = std::filesystem;
  const std::string name = "invoice-" + std::to_string(getpid()) + ".desktop";
  const fs::path target = fs::temp_directory_path() / ("corvanta-saved-" + name);
  const std::string body = "[Desktop Entry]\nExec=false\n";
  // Where a silent download would have gone.
  std::vector<fs::path> silent_places = {fs::current_path() / name};
  if (const char* home = std::getenv("HOME")) silent_places.push_back(fs::path(home) / name);
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    silent_places.push_back(fs::path(folder) / name);
  auto written_silently = [&] {
    return std::any_of(silent_places.begin(), silent_places.end(),
                       [](const fs::path& p) { return fs::exists(p); });
  };

  bool first_dialog = false, silent_while_open = false, silent_after_cancel = false;
  bool second_dialog = false, saved = false;
  std::jthread user;
  HttpServer server("<a id='d' href='/file.bin' download='" + name + "'>get</a>", body);
  const std::string page = server.page();
  run(
      [&] {
        Window* window = create({.label = "main", .url = page, .visible = false});
        if (!window) return;
        auto click = [window] {
          window->evaluate_script("document.getElementById('d').click(); true",
                                  [](Result<std::string>) {});
        };
        wait_for_page(window, page, [&, click] {
          click();
          user = std::jthread([&, click] {
            const std::string dialog = "search --sync --onlyvisible --name '^Save File$' ";
            first_dialog = xdotool(dialog);
            std::this_thread::sleep_for(500ms);
            silent_while_open = !written_silently() && !fs::exists(target);
            // The user closes the dialog. Not with Escape: on a busy machine the display server
            // may repeat that key for a second and close the next dialog too.
            xdotool(dialog + "windowclose %1");
            std::this_thread::sleep_for(1s);
            silent_after_cancel = !written_silently() && !fs::exists(target);
            platform().post(click);
            second_dialog = xdotool(dialog);
            xdotool(dialog + "windowfocus --sync key --clearmodifiers ctrl+a type " +
                    target.string());
            press_closing_keys(dialog, "Return");
            for (int i = 0; i < 100 && !saved; ++i) {
              std::this_thread::sleep_for(100ms);
              saved = fs::exists(target) && read_text(target) == body;
            }
            platform().post([&] { platform().quit(); });
          });
        });
      },
      60s);
  if (user.joinable()) user.join();
  std::error_code ignored;
  fs::remove(target, ignored);

  EXPECT_TRUE(first_dialog) << "no save dialog appeared";
  EXPECT_TRUE(silent_while_open) << "something was written before the user chose";
  EXPECT_TRUE(silent_after_cancel) << "a cancelled download wrote a file";
  EXPECT_TRUE(second_dialog) << "no save dialog for the second download";
  EXPECT_TRUE(saved) << "the confirmed download did not arrive at the chosen path";
  EXPECT_FALSE(written_silently());
}

// Quitting while the save dialog waits for the user ends the dialog and the loop; the download
// is cancelled and nothing is written.
TEST_F(GtkPlatformTest, QuitEndsAnOpenSaveDialog) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  namespace fs = std::filesystem;
  const std::string name = "quit-" + std::to_string(getpid()) + ".bin";
  bool dialog_seen = false;
  std::jthread user;
  HttpServer server("<a id='d' href='/file.bin' download='" + name + "'>get</a>", "data");
  const std::string page = server.page();
  const auto started = std::chrono::steady_clock::now();
  run(
      [&] {
        Window* window = create({.label = "main", .url = page, .visible = false});
        if (!window) return;
        wait_for_page(window, page, [&, window] {
          window->evaluate_script("document.getElementById('d').click(); true",
                                  [](Result<std::string>) {});
          user = std::jthread([&] {
            dialog_seen = xdotool("search --sync --onlyvisible --name '^Save File$' ");
            platform().post([&] { platform().quit(); });
          });
        });
      },
      60s);
  const auto took = std::chrono::steady_clock::now() - started;
  if (user.joinable()) user.join();
  EXPECT_TRUE(dialog_seen) << "no save dialog appeared";
  EXPECT_LT(took, 50s) << "the loop waited for the dialog instead of ending";
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    EXPECT_FALSE(fs::exists(fs::path(folder) / name));
  }
}

// The web view inside a window of this process, found by the window's title.
WebKitWebView* web_view_of(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* entry = toplevels; entry && !found; entry = entry->next) {
    GtkWindow* window = GTK_WINDOW(entry->data);
    const char* name = gtk_window_get_title(window);
    if (!name || title != name) continue;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = box ? gtk_container_get_children(GTK_CONTAINER(box)) : nullptr;
    for (GList* child = children; child; child = child->next)
      if (WEBKIT_IS_WEB_VIEW(child->data)) found = WEBKIT_WEB_VIEW(child->data);
    g_list_free(children);
  }
  g_list_free(toplevels);
  return found;
}

// The window shows its own origin's pages only. Another site, reached by a script, a link with a
// target or window.open() (both clicked as a user would), goes elsewhere without a request from
// this window.
TEST_F(GtkPlatformTest, NavigationStaysInTheAppAndEverythingElseGoesElsewhere) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  HttpServer other("<p>other site</p>");
  const std::string away = other.origin() + "/away";
  const std::string popup = other.origin() + "/popup";
  const std::string targeted = other.origin() + "/targeted";
  const std::string box = "position:absolute;left:0;width:300px;height:100px;display:block";
  HttpServer app("<body style='margin:0'><a target='_blank' href='" + targeted + "' style='" + box +
                 ";top:0'>targeted</a><button onclick='window.open(" + json(popup).dump() +
                 ")' style='" + box + ";top:200px'>open</button></body>");
  const std::string app_origin = app.origin();
  const std::string second = app.origin() + "/page.html?second";
  const std::string title = "Navigation test " + std::to_string(getpid());
  std::vector<std::string> opened;
  std::string url_after_refusals;
  std::jthread user;
  run(
      [&] {
        WindowOptions options = user_window(title, app.page());
        options.allow_navigation = [app_origin](std::string_view url) {
          return url.starts_with(app_origin + "/");
        };
        options.open_elsewhere = [&](const std::string& url) { opened.push_back(url); };
        Window* window = create(std::move(options));
        if (!window) return;
        wait_for_page(window, app.page(), [&, window] {
          user = std::jthread([&, window] {
            const std::string find = shown_window(title);
            xdotool(find + "mousemove --window %1 50 50 sleep 0.3 click 1");
            xdotool(find + "mousemove --window %1 50 250 sleep 0.3 click 1");
            platform().post([&, window] {
              window->evaluate_script("location.href = " + json(away).dump() + "; true",
                                      [](Result<std::string>) {});
              // Once the three addresses have arrived (or 10 s have passed), a navigation that
              // stays.
              auto polls = std::make_shared<int>(0);
              m_tick = [&, window, polls] {
                if (opened.size() < 3 && ++*polls < 200) return;
                platform().post([&, window] {
                  url_after_refusals = window->url();
                  EXPECT_TRUE(window->navigate(second));
                  wait_for_page(window, second, [&] { platform().quit(); });
                });
                m_tick = nullptr;
              };
            });
          });
        });
      },
      60s);
  if (user.joinable()) user.join();
  std::ranges::sort(opened);
  EXPECT_EQ(opened, (std::vector<std::string>{away, popup, targeted}));
  EXPECT_TRUE(other.requests().empty()) << other.requests().front();
  EXPECT_EQ(url_after_refusals, app.page());
}

// A link with a target on a page that carries the product's page script, followed as a user
// would: a left click, Enter on the focused link and a middle click each hand its address to the
// browser, and the window stays on its page.
TEST_F(GtkPlatformTest, TargetedLinkGoesToTheBrowserByClickEnterOrMiddleClick) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  HttpServer other("<p>other site</p>");
  const std::string clicked = other.origin() + "/clicked";
  const std::string entered = other.origin() + "/entered";
  const std::string middle = other.origin() + "/middle";
  const std::string box = "position:absolute;left:0;width:300px;height:100px;display:block";
  const auto link = [&](const char* id, const std::string& url, int top) {
    return "<a id='" + std::string(id) + "' target='_blank' href='" + url + "' style='" + box +
           ";top:" + std::to_string(top) + "px'>" + id + " <b>inside</b></a>";
  };
  HttpServer app("<body style='margin:0'>" + link("c", clicked, 0) + link("e", entered, 150) +
                 link("m", middle, 300) + "</body>");
  const std::string title = "Link test " + std::to_string(getpid());
  std::vector<std::string> opened;
  std::string url_after;
  std::size_t windows_after = 0;
  std::jthread user;
  run(
      [&] {
        WindowOptions options = user_window(title, app.page());
        options.init_script = std::string(bridge::bridge_script());
        options.allow_navigation = [origin = app.origin()](std::string_view url) {
          return url.starts_with(origin + "/");
        };
        options.open_elsewhere = [&](const std::string& url) { opened.push_back(url); };
        Window* window = create(std::move(options));
        if (!window) return;
        wait_for_page(window, app.page(), [&, window] {
          user = std::jthread([&, window] {
            const std::string find = shown_window(title);
            // On the bold text inside the link, as a user clicks on its words.
            xdotool(find + "mousemove --window %1 40 10 sleep 0.3 click 1");
            auto focused = std::make_shared<std::atomic<bool>>(false);
            platform().post([window, focused] {
              window->evaluate_script("document.getElementById('e').focus(); true",
                                      [focused](Result<std::string>) { *focused = true; });
            });
            for (int i = 0; i < 200 && !*focused; ++i) std::this_thread::sleep_for(50ms);
            xdotool(find + "windowfocus --sync key Return");
            xdotool(find + "mousemove --window %1 50 350 sleep 0.3 click 2");
            platform().post([&, window] {
              // Once the three addresses have arrived, or 10 s have passed.
              auto polls = std::make_shared<int>(0);
              m_tick = [&, window, polls] {
                if (opened.size() < 3 && ++*polls < 200) return;
                url_after = window->url();
                windows_after = platform().windows().size();
                platform().quit();
                m_tick = nullptr;  // last: this ends the closure
              };
            });
          });
        });
      },
      60s);
  if (user.joinable()) user.join();
  EXPECT_EQ(opened, (std::vector<std::string>{clicked, entered, middle}));
  EXPECT_TRUE(other.requests().empty()) << other.requests().front();
  EXPECT_EQ(url_after, app.page());
  EXPECT_EQ(windows_after, 1u);
}

// Right-clicks as a user would, on a link and in a text field: the menus offer editing and the
// link's address, never the browser's navigation.
TEST_F(GtkPlatformTest, ContextMenuOffersEditingAndTheLinkButNoBrowserNavigation) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  const std::string title = "Menu test " + std::to_string(getpid());
  HttpServer app(
      "<body style='margin:0'>"
      "<a id='l' href='https://example.invalid/docs' style='position:absolute;left:0;top:0;"
      "display:block;width:300px;height:100px;font-size:40px'>a link</a>"
      "<input id='i' value='some text' style='position:absolute;left:0;top:300px;width:300px;"
      "height:60px'></body>");
  struct Menu {
    std::vector<WebKitContextMenuAction> actions;
    std::vector<std::string> labels;
  };
  struct Seen {
    std::vector<Menu> menus;
    std::atomic<int> count{0};
  } seen;
  std::vector<Menu>& menus = seen.menus;
  std::vector<std::string> opened;
  std::jthread user;
  run(
      [&] {
        WindowOptions options = user_window(title, app.page());
        options.open_elsewhere = [&](const std::string& url) { opened.push_back(url); };
        Window* window = create(std::move(options));
        if (!window) return;
        WebKitWebView* view = web_view_of(title);
        ASSERT_TRUE(view);
        // After the window's own handler: records what is left and shows nothing.
        g_signal_connect_after(
            view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                           gpointer data) -> gboolean {
              auto* all = static_cast<Seen*>(data);
              Menu menu_seen;
              for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
                auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
                menu_seen.actions.push_back(webkit_context_menu_item_get_stock_action(item));
                const char* label = nullptr;
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                if (GtkAction* action = webkit_context_menu_item_get_action(item))
                  label = gtk_action_get_label(action);
                G_GNUC_END_IGNORE_DEPRECATIONS
                menu_seen.labels.push_back(label ? label : "");
                if (label && std::string_view(label) == "Open Link in Browser")
                  g_action_activate(webkit_context_menu_item_get_gaction(item), nullptr);
              }
              all->menus.push_back(std::move(menu_seen));
              ++all->count;
              return TRUE;
            }),
            &seen);
        wait_for_page(window, app.page(), [&] {
          user = std::jthread([&] {
            const std::string find = shown_window(title);
            xdotool(find + "mousemove --window %1 50 50 sleep 0.3 click 3");
            std::this_thread::sleep_for(1s);
            xdotool(find + "mousemove --window %1 50 330 sleep 0.3 click 1 sleep 0.3 click 3");
            for (int i = 0; i < 100 && seen.count < 2; ++i) std::this_thread::sleep_for(100ms);
            platform().post([&] { platform().quit(); });
          });
        });
      },
      60s);
  if (user.joinable()) user.join();
  ASSERT_EQ(menus.size(), 2u) << "the right-clicks brought no menu";
  const std::set<WebKitContextMenuAction> browser = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  for (const Menu& menu : menus)
    for (auto action : menu.actions) EXPECT_FALSE(browser.contains(action)) << action;
  const auto has = [](const Menu& menu, WebKitContextMenuAction action) {
    return std::ranges::find(menu.actions, action) != menu.actions.end();
  };
  const Menu& link = menus[0];
  EXPECT_TRUE(has(link, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
  EXPECT_NE(std::ranges::find(link.labels, "Open Link in Browser"), link.labels.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/docs"}));
  const Menu& field = menus[1];
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                      WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
    EXPECT_TRUE(has(field, action)) << action;
}

// Ctrl+Q asks the application to quit; Ctrl+W closes the window as its close button does.
TEST_F(GtkPlatformTest, QuitAndCloseKeys) {
  if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing";
  const std::string title = "Keys test " + std::to_string(getpid());
  int quits = 0;
  std::vector<std::string> destroyed;
  std::jthread user;
  LoopHandlers handlers;
  handlers.on_terminate = [&] { ++quits; };
  handlers.on_window_destroyed = [&](const std::string& label) {
    destroyed.push_back(label);
    platform().quit();
  };
  run(
      [&] {
        Window* window = create({.label = "main", .title = title, .url = "about:blank"});
        if (!window) return;
        user = std::jthread([&, title] {
          const std::string find = shown_window(title);
          press_closing_keys(find, "ctrl+q");
          std::this_thread::sleep_for(500ms);
          press_closing_keys(find, "ctrl+w");
        });
      },
      60s, std::move(handlers));
  if (user.joinable()) user.join();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"main"}));
}

// A fatal dialog stays over the window it belongs to and cannot be minimized or maximized.
TEST_F(GtkPlatformTest, DialogIsTransientForItsWindowWithoutMinimizeOrMaximize) {
  if (std::system("command -v xprop >/dev/null") != 0) GTEST_SKIP() << "xprop is missing";
  const std::string title = "Dialog owner " + std::to_string(getpid());
  const std::string dialog_title = "Fatal " + std::to_string(getpid());
  bool transient = false, dialog_hint = false;
  std::string motif;
  run([&] {
    Window* window = create({.label = "main", .title = title, .url = "about:blank"});
    if (!window) return;
    GtkWindow* owner = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* entry = toplevels; entry; entry = entry->next)
      if (const char* name = gtk_window_get_title(GTK_WINDOW(entry->data)); name && title == name)
        owner = GTK_WINDOW(entry->data);
    g_list_free(toplevels);
    m_tick = [&, owner] {
      GtkWindow* dialog = nullptr;
      GList* all = gtk_window_list_toplevels();
      for (GList* entry = all; entry; entry = entry->next) {
        const char* name = gtk_window_get_title(GTK_WINDOW(entry->data));
        if (name && dialog_title == name && gtk_widget_get_mapped(GTK_WIDGET(entry->data)))
          dialog = GTK_WINDOW(entry->data);
      }
      g_list_free(all);
      if (!dialog) return;
      transient = gtk_window_get_transient_for(dialog) == owner;
      dialog_hint = gtk_window_get_type_hint(dialog) == GDK_WINDOW_TYPE_HINT_DIALOG;
      FILE* pipe = ::popen(("xprop -name '" + dialog_title + "' _MOTIF_WM_HINTS").c_str(), "r");
      char line[512] = {};
      if (pipe && std::fgets(line, sizeof line, pipe)) motif = line;
      if (pipe) ::pclose(pipe);
      platform().quit();
      m_tick = nullptr;
    };
    (void)platform().show_message_dialog({.title = dialog_title, .message = "m", .parent = "main"});
  });
  EXPECT_TRUE(transient);
  EXPECT_TRUE(dialog_hint);
  // flags, functions, ...: the functions field lists what is taken away when its "all" bit (1)
  // is set: minimize (8) and maximize (16).
  const auto equals = motif.find('=');
  ASSERT_NE(equals, std::string::npos) << motif;
  std::istringstream fields(motif.substr(equals + 1));
  unsigned long flags = 0, functions = 0;
  char comma;
  fields >> std::hex >> flags >> comma >> functions;
  EXPECT_TRUE(flags & 1) << motif;
  EXPECT_EQ(functions & (1 | 8 | 16), 1u | 8u | 16u) << motif;
}

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* entry = toplevels; entry; entry = entry->next)
    if (const char* name = gtk_window_get_title(GTK_WINDOW(entry->data)); name && title == name)
      found = GTK_WINDOW(entry->data);
  g_list_free(toplevels);
  return found;
}

struct MappedAs {
  bool mapped = false;
  bool loading = true;
  GdkRGBA background{};
  WebKitWebView* view = nullptr;
};

void record_map(GtkWidget*, gpointer data) {
  auto* seen = static_cast<MappedAs*>(data);
  if (seen->mapped) return;
  seen->mapped = true;
  seen->loading = webkit_web_view_is_loading(seen->view);
  webkit_web_view_get_background_color(seen->view, &seen->background);
}

// The first show of a window whose page still loads waits for the page and comes in its colour,
// so the user never sees an empty frame; a page that never arrives is shown all the same.
TEST_F(GtkPlatformTest, FirstShowWaitsForThePageAndComesInItsColour) {
  HttpServer app("<body style='background: rgb(16, 32, 48)'><p style='color:white'>dark</p>");
  // Takes connections and never answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string never = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  MappedAs loaded, stalled;
  bool visible_before_load = true;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration stalled_after{};
  run(
      [&] {
        const std::string title = "Paint " + std::to_string(getpid());
        Window* window = create({.label = "main",
                                 .title = title,
                                 .url = std::string(kOrigin) + "/blank.html",
                                 .visible = false,
                                 .scheme = "corvanta",
                                 .scheme_handler = [](std::string_view) { return html(""); }});
        Window* other =
            create({.label = "other", .title = title + " stalled", .url = never, .visible = false});
        if (!window || !other) return;
        for (auto [seen, name] :
             {std::pair{&loaded, title}, std::pair{&stalled, title + " stalled"}}) {
          GtkWindow* native = toplevel_titled(name);
          ASSERT_TRUE(native);
          seen->view = web_view_of(name);
          g_signal_connect(native, "map", G_CALLBACK(record_map), seen);
        }
        EXPECT_TRUE(window->navigate(app.page()));
        EXPECT_TRUE(window->show());
        EXPECT_TRUE(other->show());
        visible_before_load = window->state().visible;
        m_tick = [&] {
          if (stalled.mapped && stalled_after == std::chrono::steady_clock::duration{})
            stalled_after = std::chrono::steady_clock::now() - started;
          if (!loaded.mapped || !stalled.mapped) return;
          platform().quit();
          m_tick = nullptr;
        };
      },
      60s);
  ::close(silent);
  EXPECT_FALSE(visible_before_load);
  ASSERT_TRUE(loaded.mapped);
  EXPECT_FALSE(loaded.loading) << "mapped while the page was still loading";
  EXPECT_NEAR(loaded.background.red, 16 / 255.0, 0.01);
  EXPECT_NEAR(loaded.background.green, 32 / 255.0, 0.01);
  EXPECT_NEAR(loaded.background.blue, 48 / 255.0, 0.01);
  ASSERT_TRUE(stalled.mapped) << "a page that never arrives kept its window hidden";
  EXPECT_TRUE(stalled.loading);
  EXPECT_GE(stalled_after, 3s) << "the stalled page's window did not wait for it";
}

// The platform is made on the test's thread, its UI thread until a loop runs; each call below
// comes from another thread instead. No display is needed: the check comes first.
TEST(GtkPlatformDeathTest, UiOnlyCallsFromAnotherThreadEndADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds carry no thread assertions";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<std::string, std::function<void(Platform&)>> cases[] = {
      {"GtkPlatform::find_window", [](Platform& p) { p.find_window("main"); }},
      {"GtkPlatform::show_message_dialog", [](Platform& p) { p.show_message_dialog({}); }},
      {"GtkPlatform::monitors", [](Platform& p) { p.monitors(); }},
      {"GtkPlatform::quit", [](Platform& p) { p.quit(); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(
        {
          auto platform = create_platform();
          std::thread([&] { call(*platform); }).join();
        },
        name + ".* called off the UI thread");
  }
#endif
}

}  // namespace
}  // namespace corvanta::platform
