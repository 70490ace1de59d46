// A small stand-in for the real server: answers /health, serves a status page on /, prints a few
// lines of output and stops cleanly on SIGTERM, SIGINT or SIGHUP at any time, its start-up
// delay included.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 4890;
// The packaging tools look for this text to tell this stand-in from a real server, so that
// packages carrying it say so.
[[gnu::used]] constexpr char kDemoServerMark[] =
    "corvanta-demo-server: a stand-in for the real server";

std::string format_uptime(std::chrono::seconds elapsed) {
  const long total = static_cast<long>(elapsed.count());
  return fmt::format("{}h {:02}m {:02}s", total / 3600, (total / 60) % 60, total % 60);
}

std::string start_time_text(std::time_t started) {
  std::tm local{};
  localtime_r(&started, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string status_page(const std::string& started, const std::string& uptime, long pid) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvanta</title>
<style>
  :root {{ color-scheme: dark; }}
  * {{ box-sizing: border-box; }}
  body {{
    margin: 0; min-height: 100vh; display: grid; place-items: center;
    background: radial-gradient(circle at 30% 20%, #1a1a2c 0%, #0f0f1a 60%);
    color: #cfd2dc; font: 15px/1.5 -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
  }}
  main {{
    width: min(560px, 92vw); padding: 40px 44px; border-radius: 18px;
    background: rgba(22, 22, 36, 0.92); border: 1px solid #2a2a3a;
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.45);
  }}
  h1 {{ margin: 0 0 6px; font-size: 26px; font-weight: 650; letter-spacing: 0.2px; }}
  .status {{ display: inline-flex; align-items: center; gap: 8px; color: #b4abff; }}
  .dot {{ width: 9px; height: 9px; border-radius: 50%; background: #8a7cff;
          box-shadow: 0 0 0 4px rgba(138, 124, 255, 0.2); }}
  dl {{ display: grid; grid-template-columns: max-content 1fr; gap: 8px 20px; margin: 28px 0 0; }}
  dt {{ color: #7d8196; }}
  dd {{ margin: 0; font-variant-numeric: tabular-nums; }}
  footer {{ margin-top: 28px; color: #62657a; font-size: 13px; }}
</style>
</head>
<body>
<main>
  <h1>Corvanta</h1>
  <div class="status"><span class="dot"></span>The embedded server is running</div>
  <dl>
    <dt>Started</dt><dd>{}</dd>
    <dt>Uptime</dt><dd id="uptime">{}</dd>
    <dt>Process</dt><dd>{}</dd>
    <dt>Address</dt><dd>http://{}:{}</dd>
  </dl>
  <footer>This page is served by the demo server that stands in for the real one.</footer>
</main>
</body>
</html>
)",
                     started, uptime, pid, kHost, kPort);
}

void log_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A termination request, taken by a thread of its own so that the server can stop in an orderly
// way at any point: during the start-up delay, before listening, or while serving.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  bool serving_ended = false;
};

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto started = std::chrono::steady_clock::now();
  const std::string started_text = start_time_text(std::time(nullptr));
  log_line(fmt::format("corvanta-server (demo) starting, pid {}", static_cast<long>(getpid())));

  httplib::Server server;
  StopRequest stop;
  std::thread([&server, &stop, &stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log_line(fmt::format("received signal {}, stopping", signal_number));
    std::unique_lock lock(stop.mutex);
    stop.requested = true;
    stop.changed.notify_all();
    // The server can only be stopped once it runs; until then main() sees the request itself.
    while (!stop.serving_ended && !server.is_running()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    if (!stop.serving_ended) server.stop();
  }).detach();
  const auto stop_requested = [&stop] {
    std::lock_guard lock(stop.mutex);
    return stop.requested;
  };

  if (const char* delay = std::getenv("CORVANTA_DEMO_BOOT_DELAY_MS"); delay && *delay) {
    const long ms = std::strtol(delay, nullptr, 10);
    if (ms > 0) {
      log_line(fmt::format("delaying start-up by {} ms", ms));
      std::unique_lock lock(stop.mutex);
      stop.changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&stop] { return stop.requested; });
    }
  }
  // The stop thread may still hold `server` and `stop`: leave without destroying them.
  const auto end = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  if (stop_requested()) {
    log_line("stopped");
    end(0);
  }

  server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    response.set_content(
        status_page(started_text, format_uptime(elapsed), static_cast<long>(getpid())),
        "text/html; charset=utf-8");
  });

  // The library's default also sets SO_REUSEPORT, which lets a second listener of the same user
  // share the port; that second server would then never report the port as taken. SO_REUSEADDR
  // alone only lets a new server bind while connections of an old one linger in TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle keep-alive connection (the web view keeps one) holds a worker until this runs out,
  // and stopping waits for the workers: the library's 5 s would make every quit wait for it.
  server.set_keep_alive_timeout(1);
  if (!server.bind_to_port(kHost, kPort)) {
    std::fprintf(stderr, "port %d on %s is already in use\n", kPort, kHost);
    end(2);
  }
  std::fprintf(stderr, "stderr check: the demo server writes one line here\n");
  std::fflush(stderr);
  log_line(fmt::format("listening on http://{}:{}", kHost, kPort));

  if (!stop_requested()) server.listen_after_bind();
  {
    std::lock_guard lock(stop.mutex);
    stop.serving_ended = true;
  }
  log_line("stopped");
  end(0);
}
