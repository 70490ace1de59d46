#include "server/spawn_sidecar.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>

#include "app/app_shell.h"
#include "base/shell_executables.h"
#include "base/startup_trace.h"
#include "server/child_process.h"
#include "server/fatal_dialog.h"
#include "server/health_gate.h"
#include "server/output_pump.h"
#include "server/sidecar_log.h"
#include "server/sidecar_state.h"
#include "system/system.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The path the process was started through, resolved the way exec resolved it: relative to the
// working directory when it holds a slash, else along PATH.
std::optional<fs::path> launch_path(const std::string& argv0) {
  if (argv0.empty()) return std::nullopt;
  std::error_code error;
  if (argv0.find('/') != std::string::npos) {
    if (argv0.front() == '/') return fs::path(argv0);
    fs::path cwd = fs::current_path(error);
    if (error) return std::nullopt;
    return cwd / argv0;
  }
  const char* search = std::getenv("PATH");
  if (!search) return std::nullopt;
  std::istringstream entries{std::string(search)};
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    fs::path candidate = entry.empty() ? fs::path(argv0) : fs::path(entry) / argv0;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (candidate.is_relative()) {
      fs::path cwd = fs::current_path(error);
      if (error) return std::nullopt;
      candidate = cwd / candidate;
    }
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string sidecar_path_value(const char* inherited) {
  if (!inherited || !*inherited || !is_valid_utf8(inherited)) return std::string(kSidecarToolPath);
  return fmt::format("{}:{}", inherited, kSidecarToolPath);
}

Result<void> reject_symlink_components(const fs::path& path) {
  fs::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
    if (S_ISLNK(info.st_mode)) {
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the executable path {} contains a symbolic link: {}", path.string(),
                              prefix.string()));
    }
  }
  return {};
}

// On Linux /proc/self/exe already names the resolved file, so a symbolic link on the way to the
// executable would never show there. The path the user started the shell through is what
// matters ("a shell started through a path that contains a symbolic link"), so that path is
// rebuilt from argv[0] and checked component by component. argv[0] is only trusted when it
// names the very file the kernel runs (same device and inode), or the launcher beside it, which
// passes its own argv[0] on when it replaces itself with this program; otherwise, for example
// after `exec -a`, the kernel's path is used. A working directory reached through a link is not
// seen, since the kernel reports it resolved.
Result<fs::path> launched_executable_path(const std::vector<std::string>& arguments) {
  auto real = system::executable_path();
  if (!real) {
    return fail(Error::Kind::NotFound,
                fmt::format("cannot read the executable path: {}", errno_text(real.error())));
  }
  fs::path started = *real;
  std::error_code error;
  if (auto launched = launch_path(arguments.empty() ? std::string() : arguments.front());
      launched && (same_file(*launched, system::executable_handle_path()) ||
                   same_file(*launched, real->parent_path() / kLauncherFileName)))
    started = *launched;
  if (auto checked = reject_symlink_components(started); !checked)
    return std::unexpected(checked.error());
  fs::path canonical = fs::canonical(started, error);
  if (error) return fail(Error::Kind::NotFound, errno_text(error.value()));
  return canonical;
}

Result<fs::path> locate_sidecar(const std::vector<std::string>& arguments) {
  auto executable = launched_executable_path(arguments);
  if (!executable) return std::unexpected(executable.error());
  if (!executable->has_parent_path() || executable->parent_path() == *executable)
    return fail(Error::Kind::NotFound, "the executable path has no parent directory");
  return executable->parent_path() / kSidecarFileName;
}

void spawn_sidecar(AppShell& app, const std::shared_ptr<SidecarState>& server) {
  const auto place = sidecar_log_place();
  auto log = std::make_shared<SidecarLog>(place ? SidecarLog::open(place->base, place->below)
                                                : SidecarLog());
  // One line starts each run's part of the log, so runs can be told apart.
  write_log_line(
      *log, "shell",
      fmt::format("{} {} started: process {}, {:%Y-%m-%dT%H:%M:%SZ}", app.config().product_name,
                  app.config().version, ::getpid(),
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  // Shared with the fatal dialog, which adds its own line.
  server->set_log(log);
  auto program = locate_sidecar(app.arguments());
  if (!program) {
    app.diagnostics().error("Failed to locate sidecar binary: {}", program.error().message);
    if (show_fatal_dialog(app, *server, sidecar_missing_text(program.error().message)))
      app.request_exit(1);
    return;
  }

  CommandOptions options{
      .program = program->string(),
      .args = {},
      .env = {{"PATH", sidecar_path_value(std::getenv("PATH"))}},
      .guarded_group = true,
  };
  auto spawned = spawn_child(options);
  if (!spawned) {
    app.diagnostics().error("Failed to spawn sidecar: {}", spawned.error().message);
    if (show_fatal_dialog(app, *server, spawn_failed_text(spawned.error().message)))
      app.request_exit(1);
    return;
  }
  auto& [events, child] = *spawned;
  trace_startup("server spawned");
  const std::uint32_t server_pid = child.pid();

  server->store(std::move(child));

  // Tasks are copyable functions, so the move-only receiver travels in a shared box.
  auto receiver = std::make_shared<EventReceiver>(std::move(events));
  app.spawn_task(
      [&app, server, receiver] { pump_sidecar_output(app, server, std::move(*receiver)); });
  // A server that answers at once gets the window's first load: the splash page would only
  // be replaced by it, at the cost of a second load in a web process still starting. The
  // health gate releases the splash page as soon as the server is not ready.
  if (auto window = app.get_window("main")) (void)window->hold_initial_load();
  app.spawn_task([&app, server, pid = static_cast<pid_t>(server_pid)] {
    await_sidecar_health(app, server, pid);
  });
}

}  // namespace corvanta
