// Throughput of the server output path: a child printing short lines, read through the real
// child-process facility and written to a log file by the real pump, against a plain program
// writing the same lines to a file with one write() per line.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_shell.h"
#include "server/child_process.h"
#include "server/output_pump.h"
#include "server/sidecar_log.h"
#include "server/sidecar_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The product installs no diagnostic sink and no loop is needed here: the pump only needs the
// application object for its diagnostics and for starting the exit reaction.
class NullPlatform final : public corvanta::platform::Platform {
 public:
  void run(corvanta::platform::LoopHandlers) override {}
  void quit() override {}
  void post(std::function<void()>) override {}
  bool on_ui_thread() const override { return false; }
  corvanta::Result<corvanta::platform::Window*> create_window(
      corvanta::platform::WindowOptions) override {
    return corvanta::fail("no windows");
  }
  corvanta::platform::Window* find_window(std::string_view) override { return nullptr; }
  std::vector<corvanta::platform::Window*> windows() override { return {}; }
  corvanta::Result<void> create_tray(corvanta::platform::TrayOptions) override { return {}; }
  int show_message_dialog(const corvanta::platform::MessageDialog&) override { return 0; }
};

std::string line(long i) {
  return fmt::format("line {} of the benchmark output\n", i);
}

// The server side: all lines through a large stdio buffer, so the reader is the bottleneck.
int emit(long count) {
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (long i = 0; i < count; ++i) std::fputs(line(i).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

double run_plain(const fs::path& file, long count) {
  const auto start = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (long i = 0; i < count; ++i) {
    // The same record the pump writes, one write() each.
    std::string record = "[out] " + line(i);
    record.pop_back();
    record += '\n';
    if (::write(fd, record.data(), record.size()) < 0) std::abort();
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<corvanta::SidecarState> server_with_log(const fs::path& file) {
  auto server = std::make_shared<corvanta::SidecarState>();
  server->set_log(std::make_shared<corvanta::SidecarLog>(
      corvanta::SidecarLog::open(file.parent_path(), file.filename())));
  return server;
}

// `app` outlives the exit reaction that the pump starts on the task runtime.
double run_pump(corvanta::AppShell& app, const fs::path& file, long count) {
  fs::remove(file);
  const auto start = Clock::now();
  auto spawned = corvanta::spawn_child(corvanta::CommandOptions{
      .program = fs::read_symlink("/proc/self/exe").string(),
      .args = {"--emit", std::to_string(count)},
      .env = {},
  });
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message.c_str());
    std::exit(1);
  }
  auto& [events, child] = *spawned;
  corvanta::pump_sidecar_output(app, server_with_log(file), std::move(events));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pump alone, fed from memory: separates its own cost from the child-process facility's.
double run_pump_only(corvanta::AppShell& app, const fs::path& file, long count) {
  fs::remove(file);
  auto server = server_with_log(file);
  long next = 0;
  const auto start = Clock::now();
  corvanta::pump_events(app, server, [&]() -> std::optional<corvanta::SidecarEvent> {
    if (next == count) return std::nullopt;
    return corvanta::SidecarEvent{corvanta::SidecarEvent::Kind::Stdout, line(next++), {}, {}};
  });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long verify(const fs::path& file, long count) {
  std::ifstream in(file);
  long seen = 0;
  for (std::string text; std::getline(in, text); ++seen) {
    std::string expected = "[out] " + line(seen);
    expected.pop_back();
    if (text != expected) {
      std::fprintf(stderr, "line %ld differs: %s\n", seen, text.c_str());
      return -1;
    }
  }
  return seen == count ? seen : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--emit") return emit(std::atol(argv[2]));
  const long count = argc >= 2 ? std::atol(argv[1]) : 1'000'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvanta-bench-{}", ::getpid());
  fs::create_directories(dir);

  const double plain = run_plain(dir / "plain.log", count);
  static corvanta::AppShell app(corvanta::AppConfig{}, std::make_unique<NullPlatform>());
  const double pump_only = run_pump_only(app, dir / "memory.log", count);
  const bool memory_ok = verify(dir / "memory.log", count) == count;
  const double pumped = run_pump(app, dir / "sidecar.log", count);
  const long lines = verify(dir / "sidecar.log", count);
  fs::remove_all(dir);

  const double plain_rate = count / plain;
  const double pump_rate = count / pumped;
  std::printf("lines:            %ld\n", count);
  std::printf("plain writer:     %.0f lines/s (%.3f s)\n", plain_rate, plain);
  std::printf("pump from memory: %.0f lines/s (%.3f s)%s\n", count / pump_only, pump_only,
              memory_ok ? "" : " LINES LOST");
  std::printf("spawn + pump:     %.0f lines/s (%.3f s)\n", pump_rate, pumped);
  std::printf("ratio pump/plain: %.2f (target >= 0.5)\n", pump_rate / plain_rate);
  std::printf("lines in log:     %s\n", lines == count ? "all, in order" : "MISSING OR WRONG");
  std::fflush(stdout);
  // The runtime's workers may still be parked; end without tearing the application down.
  std::_Exit(lines == count ? 0 : 1);
}
