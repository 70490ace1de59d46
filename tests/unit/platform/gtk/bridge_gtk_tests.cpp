// The bridge in a real web view: a local test page served from a test-only asset table, and the
// server's address answered by a small HTTP server that this test starts on 127.0.0.1:4890.
// Skips itself without a display (the test command provides Xvfb).

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_shell.h"
#include "app/tray.h"
#include "bridge/page_bridge.h"
#include "config/app_config.h"
#include "config/asset_index.h"
#include "config/asset_table.h"
#include "config/serve_app_page.h"
#include "platform/window_system.h"
#include "watched_run.h"

namespace corvanta::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTestPage = "corvanta://localhost/bridge_test.html";
constexpr const char* kServerPage = "http://127.0.0.1:4890/";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test build's own embedded page table: the pages of tests/support/pages, compressed
// and indexed the way the product's table is.
class TestAssets {
 public:
  explicit TestAssets(const std::vector<std::string>& pages) {
    for (const auto& page : pages) {
      const std::string text =
          read_file(fs::path(CORVANTA_SOURCE_DIR) / "tests/support/pages" / page);
      std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
      std::vector<std::uint8_t> out(size);
      EXPECT_TRUE(BrotliEncoderCompress(
          BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
      out.resize(size);
      m_keys.push_back("/" + page);
      m_bytes.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < m_keys.size(); ++i)
      m_entries.push_back(AssetEntry{m_keys[i], m_bytes[i]});
    std::vector<std::string_view> keys(m_keys.begin(), m_keys.end());
    auto plan = plan_asset_index(keys);
    EXPECT_TRUE(plan.has_value());
    m_plan = std::move(*plan);
  }
  AssetTable table() const { return AssetTable(m_entries, m_plan.view()); }

 private:
  std::vector<std::string> m_keys;
  std::vector<std::vector<std::uint8_t>> m_bytes;
  std::vector<AssetEntry> m_entries;
  AssetIndexPlan m_plan;
};

// A stand-in for the server's web interface on its fixed address.
class PageServer {
 public:
  PageServer() {
    m_dir = fs::temp_directory_path() / ("corvanta-bridge-gtk-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
    std::ofstream(m_dir / "index.html")
        << "<!DOCTYPE html><html><body><a id=\"external\" href=\"https://example.com/\" "
           "target=\"_blank\"><b id=\"inside\">out</b></a></body></html>";
    // Embedded by a local page: it tries the shell's message handler directly, without and
    // with a made-up token, and asks for the page's token as the top frame does.
    std::ofstream(m_dir / "frame.html") << R"html(<!DOCTYPE html><script>
      const port = window.webkit.messageHandlers.corvanta;
      const settle = p => Promise.resolve(p).then(v => ({ok: v}), e => ({error: e.message}));
      Promise.all([
        settle(port.postMessage({key: 'plugin:app|version'})),
        settle(port.postMessage({key: 'plugin:app|version', token: '0'.repeat(64)})),
        settle(port.postMessage({key: '__corvanta_page_token'})),
        settle(port.postMessage({key: '__corvanta_channel_fetch', args: {id: 1}})),
      ]).then(answers => parent.postMessage(
          {frame: {bridge: typeof window.corvanta, answers: answers}}, '*'));
    </script>)html";
    m_pid = fork();
    if (m_pid == 0) {
      execlp("python3", "python3", "-m", "http.server", "4890", "--bind", "127.0.0.1",
             "--directory", m_dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections; at most 10 s.
    for (int i = 0; i < 200; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(4890);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the page server did not start";
  }
  ~PageServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

 private:
  fs::path m_dir;
  pid_t m_pid = -1;
};

struct Seen {
  std::string key;
  std::string args;
  std::string url;
  bool ok = false;
  std::string error;
};

class BridgeGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display; run under xvfb-run";
    auto config = build_app_config();
    ASSERT_TRUE(config.has_value());
    config->windows.at(0).url = "bridge_test.html";
    config->windows.at(0).visible = true;
    m_app = std::make_unique<AppShell>(std::move(*config), platform::create_platform());
    ASSERT_TRUE(platform::open_window_system(m_app->platform()));
    m_app->set_scheme_handler(
        [this](std::string_view url) { return serve_app_page(m_table, url, kAppOrigin); });
    auto bridge = install_page_bridge(*m_app);
    ASSERT_TRUE(bridge.has_value());
    // Every request the pages send is noted with its answer, then handled as in the product.
    m_app->set_bridge_handler([this, bridge = *bridge](const platform::BridgeRequest& request,
                                                       platform::BridgeReply reply) {
      bridge->handle(request, [this, request, reply](Result<std::string> value) {
        {
          std::lock_guard lock(m_mutex);
          m_seen.push_back(Seen{request.key, request.args_json, request.page_url, value.has_value(),
                                value ? "" : value.error().message});
        }
        reply(std::move(value));
      });
    });
  }

  // Evaluates `script` every 50 ms until it yields something other than null, then `then`.
  void poll(platform::Window* window, std::string script, std::function<void(json)> then) {
    window->evaluate_script(script, [this, window, script, then](Result<std::string> value) {
      if (value && *value != "null") return then(json::parse(*value, nullptr, false));
      m_app->spawn_task([this, window, script, then] {
        std::this_thread::sleep_for(50ms);
        m_app->post([this, window, script, then] { poll(window, script, then); });
      });
    });
  }
  void when_loaded(platform::Window* window, const std::string& url, std::function<void()> then) {
    poll(window,
         json(url).dump() + " === location.href && document.readyState === 'complete' || null",
         [then](json) { then(); });
  }

  // Runs the shell's loop with `drive` after ready.
  void run(std::function<void(platform::Window*)> drive) {
    m_app->set_setup([drive](AppShell& app) -> Result<void> {
      drive(app.platform().find_window("main"));
      return {};
    });
    run_loop();
  }

  // Runs the shell's loop with the setup step already set.
  void run_loop() { corvanta::testing::run_watched(*m_app, std::chrono::seconds(60)); }

  // Runs the shell on the local test page, evaluates `script` there once the page has loaded,
  // and answers what the script leaves in `window.__replies` (JSON text).
  json replies_on_test_page(const std::string& script) {
    json outcome;
    run([&](platform::Window* window) {
      when_loaded(window, kTestPage, [&, window] {
        window->evaluate_script(script, [&, window](Result<std::string>) {
          poll(window, "window.__replies || null", [&](json r) {
            outcome = json::parse(r.get<std::string>());
            m_app->request_exit(0);
          });
        });
      });
    });
    return outcome;
  }

  std::vector<Seen> seen(const std::string& key) {
    std::lock_guard lock(m_mutex);
    std::vector<Seen> out;
    for (const auto& s : m_seen)
      if (s.key == key) out.push_back(s);
    return out;
  }

  TestAssets m_assets{{"bridge_test.html", "menu_test.html", "frame_test.html", "framing_test.html",
                       "replaced_test.html", "second_test.html"}};
  AssetTable m_table = m_assets.table();
  std::unique_ptr<AppShell> m_app;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

TEST_F(BridgeGtkTest, LocalPageUsesTheBridgeAndTheServersPageIsRefused) {
  PageServer server;
  json local, remote;
  run([&](platform::Window* window) {
    when_loaded(window, kTestPage, [&, window] {
      poll(window, "window.__results ? JSON.stringify(window.__results) : null",
           [&, window](json r) {
             local = json::parse(r.get<std::string>());
             (void)window->navigate(kServerPage);
             when_loaded(window, kServerPage, [&, window] {
               window->evaluate_script(
                   "window.corvanta.core.app.version().then("
                   "v => window.__r = {ok: v}, e => window.__r = {error: e}); true",
                   [&, window](Result<std::string>) {
                     poll(window, "window.__r ? JSON.stringify(window.__r) : null", [&](json v) {
                       remote = json::parse(v.get<std::string>());
                       m_app->request_exit(0);
                     });
                   });
             });
           });
    });
  });

  // The local page saw the global object before its own scripts and used the bridge.
  EXPECT_EQ(local["early"], "object");
  ASSERT_EQ(local["answers"].size(), 6u) << local.dump();
  EXPECT_EQ(local["answers"][0], json({{"ok", "2.0.8"}}));
  EXPECT_EQ(local["answers"][1], json({{"ok", "Corvanta"}}));
  EXPECT_EQ(local["answers"][2],
            json({{"error", "Command plugin:dialog|open not allowed by ACL"}}));
  EXPECT_EQ(local["answers"][3],
            json({{"error", "Command plugin:window|show not allowed by ACL"}}));
  EXPECT_EQ(local["answers"][4], json({{"error", "Command version not found"}}));
  EXPECT_EQ(local["answers"][5], json({{"ok", "a/c"}}));
  EXPECT_EQ(local["events"], json::array({1, 2, 3}));

  // The server's page gets the refusal.
  EXPECT_EQ(remote, json({{"error", "Command plugin:app|version not allowed by ACL"}}));
}

// Back to a local page gives it a working bridge again, as a reload would: the document shown
// after Back is one the shell committed and handed a token to, never one kept from before
// with the token and the page state that the commit of the next page ended.
TEST_F(BridgeGtkTest, ALocalPageReachedByBackKeepsItsBridge) {
  const std::string second = "corvanta://localhost/second_test.html";
  json first, back;
  const std::string version =
      "window.corvanta.core.app.version().then(v => window.__v = {ok: v}, e => window.__v = "
      "{error: String(e)}); true";
  const std::string answer = "window.__v ? JSON.stringify(window.__v) : null";
  run([&](platform::Window* window) {
    when_loaded(window, kTestPage, [&, window] {
      window->evaluate_script(version, [&, window](Result<std::string>) {
        poll(window, answer, [&, window](json r) {
          first = json::parse(r.get<std::string>());
          (void)window->navigate(second);
          when_loaded(window, second, [&, window] {
            window->evaluate_script("history.back(); true", [&, window](Result<std::string>) {
              when_loaded(window, kTestPage, [&, window] {
                window->evaluate_script("delete window.__v; " + version,
                                        [&, window](Result<std::string>) {
                                          poll(window, answer, [&](json v) {
                                            back = json::parse(v.get<std::string>());
                                            m_app->request_exit(0);
                                          });
                                        });
              });
            });
          });
        });
      });
    });
  });
  EXPECT_EQ(first, json({{"ok", "2.0.8"}}));
  EXPECT_EQ(back, json({{"ok", "2.0.8"}}));
}

// Runs a shell command and answers what it printed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// A session bus of the test's own with the status-area host stand-in as its watcher, so the
// desktop's items cannot interfere. Sets DBUS_SESSION_BUS_ADDRESS for this process.
class PrivateStatusArea {
 public:
  PrivateStatusArea() {
    m_dir = fs::temp_directory_path() / ("corvanta-status-area-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
    const std::string started =
        output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    std::istringstream lines(started);
    std::string pid;
    std::getline(lines, m_address);
    std::getline(lines, pid);
    if (m_address.empty() || pid.empty()) {
      ADD_FAILURE() << "dbus-daemon did not start";
      return;
    }
    m_bus_pid = std::stoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    m_host_log = m_dir / "host.log";
    m_host_pid =
        std::stoi(output_of(host() + " serve >" + m_host_log.string() + " 2>&1 & echo $!"));
    for (int i = 0; i < 200 && read_file(m_host_log).find("\"ready\"") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_file(m_host_log).find("\"ready\""), std::string::npos) << "no watcher";
  }
  ~PrivateStatusArea() {
    for (pid_t pid : {m_host_pid, m_bus_pid})
      if (pid > 0) kill(pid, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  static std::string host() { return fs::path(CORVANTA_SOURCE_DIR) / "tools/sni-host"; }

 private:
  fs::path m_dir;
  fs::path m_host_log;
  std::string m_address;
  pid_t m_bus_pid = -1;
  pid_t m_host_pid = -1;
};

// A page builds a menu bar, a context menu and a tray item of its own; the user reaches them
// from outside the process: keys on the window for the menus, the status-area host for the tray
// item.
TEST_F(BridgeGtkTest, PageMenuBarAndTrayItemReachThePage) {
  for (const char* tool : {"xdotool", "dbus-daemon", "python3"})
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << tool << " is missing";
  PrivateStatusArea area;
  const std::string page = "corvanta://localhost/menu_test.html";
  const std::string title = m_app->config().windows.at(0).title;
  json ready, events, page_item;
  int items = 0;
  std::string all_items;
  int window_height = 0;
  m_app->set_setup([&](AppShell& app) -> Result<void> {
    // The shell's own tray first, so the page's item is the second one on the bus.
    EXPECT_TRUE(build_tray(app).has_value());
    auto* window = app.platform().find_window("main");
    (void)window->navigate(page);
    when_loaded(window, page, [&, window] {
      // The menu bar is laid out some frames after the page set it, so the height is read once
      // the view has shrunk, or after about five seconds if it never does.
      const std::string height = std::to_string(window->state().height);
      poll(
          window,
          "window.__ready && (window.__ready.error || innerHeight < " + height +
              " || (window.__waits = (window.__waits || 0) + 1) > 100) ? "
              "JSON.stringify(Object.assign({}, window.__ready, {innerHeight: innerHeight})) : "
              "null",
          [&, window](json r) {
            ready = json::parse(r.get<std::string>());
            window_height = window->state().height;
            m_app->spawn_task([&, window] {
              const std::string host = PrivateStatusArea::host();
              const std::string item = output_of(host + " items --item page-tray --wait 10");
              page_item = json::parse(item.substr(0, item.find('\n')), nullptr, false);
              const std::string all = output_of(host + " items");
              items = static_cast<int>(std::count(all.begin(), all.end(), '\n'));
              all_items = all;
              output_of(host + " menu-click 'Say hello' --item page-tray");
              output_of(host + " activate --item page-tray");
              // Real key presses on the window: the check item's accelerator, then the menu bar
              // opened from the keyboard and its first entry chosen.
              const std::string focus = "xdotool search --sync --onlyvisible --name '^" + title +
                                        "$' windowfocus --sync ";
              output_of(focus + "key --clearmodifiers ctrl+shift+k");
              output_of(focus + "key --clearmodifiers F10 sleep 0.3 key Down sleep 0.2 key Return");
              if (const char* shot = std::getenv("CORVANTA_TEST_SCREENSHOT")) {
                output_of(focus + "key F10 sleep 0.5");
                output_of("import -window root " + std::string(shot));
                output_of(focus + "key Escape");
              }
              m_app->post([&, window] {
                // A context menu at a point of the page, chosen from the keyboard.
                window->evaluate_script("window.__popup(); true", [&, window](Result<std::string>) {
                  m_app->spawn_task([&, window] {
                    std::this_thread::sleep_for(500ms);
                    output_of("xdotool key Down sleep 0.2 key Return");
                    m_app->post([&, window] {
                      poll(window,
                           "window.__events.length >= 6 ? JSON.stringify(window.__events) : null",
                           [&](json e) {
                             events = json::parse(e.get<std::string>());
                             m_app->request_exit(0);
                           });
                    });
                  });
                });
              });
            });
          });
    });
    return {};
  });
  run_loop();

  ASSERT_FALSE(ready.contains("error")) << ready.dump();
  // The menu bar takes its room above the web view.
  EXPECT_LT(ready.value("innerHeight", 0), window_height) << ready.dump();
  // Two items on the bus: the shell's and the page's, with the page's icon, tooltip and menu.
  EXPECT_EQ(items, 2) << all_items;
  EXPECT_EQ(page_item.value("id", ""), "page-tray") << page_item.dump();
  EXPECT_EQ(page_item["icon"][0]["width"], 16);
  EXPECT_EQ(page_item["tooltip"][2], "A page tray");
  EXPECT_EQ(page_item["menu"][0]["label"], "Say hello");
  EXPECT_EQ(events, json::array({"tray-hello", "Click:Left:Down", "Click:Left:Up", "check", "hello",
                                 "popped"}))
      << events.dump();
}

TEST_F(BridgeGtkTest, ChildFrameOfAnotherOriginNeverSpeaksForTheLocalPage) {
  PageServer server;
  json own, frame;
  run([&](platform::Window* window) {
    (void)window->navigate("corvanta://localhost/frame_test.html");
    poll(window,
         "window.__own && window.__frame ? JSON.stringify([window.__own, window.__frame]) : null",
         [&](json r) {
           const json both = json::parse(r.get<std::string>());
           own = both[0];
           frame = both[1];
           m_app->request_exit(0);
         });
  });
  EXPECT_EQ(own, json({{"ok", "2.0.8"}}));
  EXPECT_EQ(frame["bridge"], "undefined");
  const json refused = {{"error", "Command plugin:app|version not allowed by ACL"}};
  ASSERT_EQ(frame["answers"].size(), 4u) << frame.dump();
  EXPECT_EQ(frame["answers"][0], refused);
  EXPECT_EQ(frame["answers"][1], refused);
  // The top frame asked first; a second request for the token gets nothing.
  EXPECT_EQ(frame["answers"][2], json({{"error", "the page has its token"}}));
  EXPECT_EQ(frame["answers"][3], json({{"error", "invalid channel"}}));
}

// Frames that share the page's origin (about:blank, srcdoc) or have none (data:) reach the
// shell's port, the first two even through the page's own script; none speaks for the page.
TEST_F(BridgeGtkTest, BlankAndDataFramesNeverSpeakForThePage) {
  json framing;
  run([&](platform::Window* window) {
    (void)window->navigate("corvanta://localhost/framing_test.html");
    poll(window, "window.__framing ? JSON.stringify(window.__framing) : null", [&](json r) {
      framing = json::parse(r.get<std::string>());
      m_app->request_exit(0);
    });
  });
  ASSERT_FALSE(framing.contains("failed")) << framing.dump();
  EXPECT_EQ(framing["own"], json({{"ok", "2.0.8"}}));
  EXPECT_EQ(framing["bridges"], json::array({"undefined", "undefined", "undefined"}));
  const json refused = {{"error", "Command plugin:app|version not allowed by ACL"}};
  const json no_channel = {{"error", "invalid channel"}};
  ASSERT_EQ(framing["answers"].size(), 3u) << framing.dump();
  for (const auto& answers : framing["answers"])
    EXPECT_EQ(answers, json::array({refused, refused, no_channel})) << framing.dump();
}

// A page that replaces its own document without a navigation (a javascript: address): the new
// document is not the one the shell handed the token to, so it speaks for nobody.
TEST_F(BridgeGtkTest, ADocumentReplacedWithoutANavigationNeverSpeaksForThePage) {
  json replaced;
  run([&](platform::Window* window) {
    (void)window->navigate("corvanta://localhost/replaced_test.html");
    poll(window, "window.__replaced ? JSON.stringify(window.__replaced) : null", [&](json r) {
      replaced = json::parse(r.get<std::string>());
      m_app->request_exit(0);
    });
  });
  EXPECT_EQ(replaced["first"], "2.0.8") << replaced.dump();
  const json refused = {{"error", "Command plugin:app|version not allowed by ACL"}};
  ASSERT_EQ(replaced["answers"].size(), 2u) << replaced.dump();
  EXPECT_EQ(replaced["answers"][0], refused);
  if (!replaced["answers"][1].contains("none")) {
    EXPECT_EQ(replaced["answers"][1], refused);
  }
}

}  // namespace

// The page reads a reply with a JSON reader; a handler's reply that is not JSON rejects the
// page's promise with the transport's own text instead of reaching the page, and a JSON reply
// beside it still arrives whole.
TEST_F(BridgeGtkTest, AReplyThatIsNotJsonRejectsThePagesPromise) {
  m_app->set_bridge_handler(
      [](const platform::BridgeRequest& request, platform::BridgeReply reply) {
        if (request.key == "test|raw") return reply(std::string("{not json"));
        reply(std::string(R"([1,"two"])"));
      });
  const json outcome = replies_on_test_page(R"js(
    (function () {
      const port = window.webkit.messageHandlers.corvanta;
      const settle = p => p.then(v => ({ok: v}), e => ({error: e.message}));
      Promise.all([settle(port.postMessage({key: 'test|raw'})),
                   settle(port.postMessage({key: 'test|json'}))])
          .then(r => { window.__replies = JSON.stringify(r); });
      return true;
    })()
  )js");
  EXPECT_EQ(outcome, json::parse(R"([{"error": "invalid bridge reply"}, {"ok": [1, "two"]}])"));
}

// A request over 16 MiB (its key and the JSON text of its arguments) goes no further than the
// web process: the page's promise is rejected with the cap's text and the shell never sees it;
// one at the cap arrives whole.
TEST_F(BridgeGtkTest, ARequestOverTheCapStaysInTheWebProcess) {
  std::vector<std::size_t> sizes;
  m_app->set_bridge_handler(
      [&sizes](const platform::BridgeRequest& request, platform::BridgeReply reply) {
        if (request.key == "test|size") sizes.push_back(request.args_json.size());
        reply(std::string("true"));
      });
  // The key "test|size" and the quotes of "…" are 11 bytes around the padding.
  const json outcome = replies_on_test_page(R"js(
    (function () {
      const port = window.webkit.messageHandlers.corvanta;
      const settle = p => p.then(v => ({ok: v}), e => ({error: e.message}));
      const cap = 16 * 1024 * 1024;
      Promise.all([settle(port.postMessage({key: 'test|size', args: 'a'.repeat(cap - 11)})),
                   settle(port.postMessage({key: 'test|size', args: 'a'.repeat(cap - 10)}))])
          .then(r => { window.__replies = JSON.stringify(r); });
      return true;
    })()
  )js");
  const json too_large = {{"error", "the bridge request is larger than 16 MiB (16777216 bytes)"}};
  EXPECT_EQ(outcome, json::array({{{"ok", true}}, too_large}));
  EXPECT_EQ(sizes, std::vector<std::size_t>{(std::size_t{16} << 20) - 11 + 2});
}

}  // namespace corvanta::bridge
