#include "composition/run.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/app_shell.h"
#include "app/tray.h"
#include "app/window_memory.h"
#include "base/process_arguments.h"
#include "base/process_exit.h"
#include "base/startup_trace.h"
#include "bridge/page_bridge.h"
#include "composition/services.h"
#include "config/app_config.h"
#include "config/serve_app_page.h"
#include "platform/window_system.h"
#include "server/shutdown_sidecar.h"
#include "server/sidecar_state.h"
#include "server/spawn_sidecar.h"
#include "update/check/update_check.h"
#include "update/install/privileged_install.h"
#include "update/install/relaunch.h"
#include "update/install/staging_record.h"

namespace corvanta {

namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

}  // namespace

// The configuration is a large constant; it is built on a thread with a big stack instead of
// on the main thread's.
Result<AppConfig> build_on_large_stack(const std::function<Result<AppConfig>()>& build) {
  struct Job {
    const std::function<Result<AppConfig>()>* build;
    std::optional<Result<AppConfig>> result;
  } job{&build, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) exit_process(101, "failed to create the configuration thread");
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        job->result.emplace((*job->build)());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0)
    exit_process(
        101, fmt::format("failed to create the configuration thread: {}", std::strerror(created)));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

namespace {

// The setup step: tray, then server. Never fails.
Result<void> setup(AppShell& app, const std::shared_ptr<SidecarState>& server) {
  if (auto tray = build_tray(app); !tray) {
    app.diagnostics().warn("Failed to build tray icon: {}", tray.error().message);
  }
  trace_startup("tray built");
  spawn_sidecar(app, server);
  // What an update killed halfway left beside the bundle, off the UI thread.
  app.spawn_task([&app] {
    if (auto executable = current_executable_path())
      for (const auto& name : remove_interrupted_installs_beside(executable->parent_path()))
        app.diagnostics().info("removed {}, left by an interrupted update", name);
  });
  return {};
}

// Stops the server on every exit request.
void on_run_event(AppShell& app, SidecarState& server, const ShellEvent& event) {
  if (event.kind == ShellEvent::Kind::ExitRequested) shutdown_sidecar(app, server);
}

}  // namespace

ShellParts default_shell_parts() {
  return ShellParts{
      .make_platform = platform::create_platform,
      .make_config = build_app_config,
      .make_services = make_services,
  };
}

void run(int argc, char** argv) {
  ShellParts parts = default_shell_parts();
  parts.arguments = std::vector<std::string>(argv, argv + argc);
  run_shell(std::move(parts));
}

namespace {

Result<InstallOutcome> install_as_privileged_step(const AppConfig& config, Downgrades downgrades) {
  auto settings = config.updater_settings();
  if (!settings) return std::unexpected(settings.error());
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(executable.error());
  return run_privileged_install(*executable, STDIN_FILENO, settings->pubkey, downgrades,
                                InstallEnvironment{.identifier = config.identifier});
}

// The shell started by the privileged runner: install from standard input, report on standard
// output, then end. Nothing of the platform is created (no display, no bus: it runs as root
// through pkexec).
[[noreturn]] void run_privileged_install_step(const std::function<Result<AppConfig>()>& make_config,
                                              Downgrades downgrades) {
  auto config = build_on_large_stack(make_config);
  if (!config)
    exit_process(101, fmt::format("error while building the application configuration: {}",
                                  config.error().message));
  auto done = install_as_privileged_step(*config, downgrades);
  if (!done) exit_process(1, fmt::format("the update was not installed: {}", done.error().message));
  if (done->left_behind) {
    const std::string line = fmt::format("{}{}\n", kLeftBehindLine, done->left_behind->string());
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
  exit_process(0);
}

}  // namespace

void run_shell(ShellParts parts) {
  // Writes to a server or a peer that went away must fail with EPIPE, not end the shell.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto downgrades = privileged_install_request(parts.arguments ? *parts.arguments
                                                                   : current_process_arguments()))
    run_privileged_install_step(parts.make_config, *downgrades);
  trace_startup("run");

  auto platform = parts.make_platform();
  auto services = parts.make_services();

  auto config = build_on_large_stack(parts.make_config);
  if (!config)
    exit_process(101, fmt::format("error while building the application configuration: {}",
                                  config.error().message));
  trace_startup("configuration built");

  AppShell app(std::move(*config), std::move(platform), std::move(parts.arguments));
  std::vector<Service*> started;
  for (auto& service : services.services) {
    started.push_back(service.get());
    app.add_service(std::move(service));
  }
  // The one record of the server, handed to everything that starts, watches or stops it.
  auto server = std::make_shared<SidecarState>();
  app.set_setup([server](AppShell& shell) { return setup(shell, server); });
  app.set_run_event_handler(
      [server](AppShell& shell, const ShellEvent& event) { on_run_event(shell, *server, event); });
  app.set_fatal_exit([](int status, std::string_view line) { exit_process(status, line); });
  app.set_scheme_handler([](std::string_view url) { return serve_app_page(url, kAppOrigin); });
  app.set_placement_files([](std::string_view label) { return window_placement_file(label); });
  // The shell's own command handler knows no command: pages reach only the services'
  // operations, through the permission table.
  auto bridge = bridge::install_page_bridge(app, services.page_namespaces);
  if (!bridge)
    exit_process(101, fmt::format("error while building the application configuration: {}",
                                  bridge.error().message));

  if (auto built = app.build(); !built)
    exit_process(101,
                 fmt::format("error while building the application: {}", built.error().message));
  trace_startup("application built");
  // The window system comes after the services: the single-instance decision needs none of it,
  // so a second launch hands over without a display and without the toolkit's start-up cost.
  if (auto opened = platform::open_window_system(app.platform()); !opened) {
    // The run ends before it began; the services see its end (a listening copy removes its
    // socket).
    for (Service* service : started)
      service->on_event(app, ShellEvent{.kind = ShellEvent::Kind::Exit});
    exit_process(101,
                 fmt::format("error while building the application: {}", opened.error().message));
  }

  RunOutcome outcome = app.run();
  if (outcome.relaunch) relaunch_current_executable(app.arguments(), &app.diagnostics());
  app.platform().will_exit(outcome.exit_code);
  exit_process(outcome.exit_code);
}

}  // namespace corvanta
