// One page bridge round trip, as the product makes it: the shell's own application, platform and
// bridge, with a local page (on the app origin, in the window "main") that calls `app|version`
// `calls` times one after another and reports how long that took. Prints one JSON line:
//
//   {"calls": N, "total_ms": T, "per_call_us": U, "ok": true|false,
//    "jsc_rss_kib": R, "peak_rss_kib": P}
//
// jsc_rss_kib is what of the JavaScriptCore library is resident in this (the UI) process after
// the calls, from /proc/self/smaps; peak_rss_kib is VmHWM. Run by `bench/run startup`, under a
// display: bridge_roundtrip [calls]
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/app_shell.h"
#include "bridge/page_bridge.h"
#include "config/app_config.h"
#include "platform/window_system.h"

namespace {

using nlohmann::json;
using namespace corvanta;

constexpr const char* kDoneKey = "bench|done";

// The page: a few calls to warm up, then `calls` timed ones, then the figures to the program.
std::string page(int calls) {
  return R"html(<!DOCTYPE html><meta charset="utf-8"><title>round trip</title><script>
addEventListener('load', async () => {
  const calls = )html" +
         std::to_string(calls) + R"html(;
  let ok = true;
  for (let i = 0; i < 10; ++i) await window.corvanta.core.app.version();
  const start = performance.now();
  for (let i = 0; i < calls; ++i) {
    if (await window.corvanta.core.app.version() !== '2.0.8') ok = false;
  }
  const total = performance.now() - start;
  window.corvanta.invoke('bench|done', {calls: calls, total_ms: total, ok: ok});
});
</script>)html";
}

// Kibibytes of the JavaScriptCore library's mappings that are resident.
long jsc_resident_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_jsc = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      in_jsc = line.find("libjavascriptcoregtk") != std::string::npos;
    } else if (in_jsc && line.rfind("Rss:", 0) == 0) {
      total += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto config = build_app_config();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().message.c_str());
    return 1;
  }
  config->windows.at(0).url = "roundtrip.html";
  config->windows.at(0).visible = true;
  AppShell app(std::move(*config), platform::create_platform());
  if (auto opened = platform::open_window_system(app.platform()); !opened) {
    std::fprintf(stderr, "window system: %s\n", opened.error().message.c_str());
    return 1;
  }
  const std::string body = page(calls);
  app.set_scheme_handler([&body](std::string_view) {
    return platform::SchemeResponse{200, {{"Content-Type", "text/html"}}, body};
  });
  auto bridge = bridge::install_page_bridge(app);
  if (!bridge) {
    std::fprintf(stderr, "bridge: %s\n", bridge.error().message.c_str());
    return 1;
  }
  json figures;
  app.set_bridge_handler(
      [&, bridge = *bridge](const platform::BridgeRequest& request, platform::BridgeReply reply) {
        if (request.key != kDoneKey) return bridge->handle(request, std::move(reply));
        figures = json::parse(request.args_json, nullptr, false);
        reply(std::string("null"));
        app.request_exit(0);
      });
  app.run();
  if (!figures.is_object()) {
    std::fprintf(stderr, "the page did not report\n");
    return 1;
  }
  const double total = figures.value("total_ms", 0.0);
  std::printf("%s\n", json({{"calls", calls},
                            {"total_ms", total},
                            {"per_call_us", calls > 0 ? total * 1000 / calls : 0},
                            {"ok", figures.value("ok", false)},
                            {"jsc_rss_kib", jsc_resident_kib()},
                            {"peak_rss_kib", peak_rss_kib()}})
                          .dump()
                          .c_str());
  return 0;
}
