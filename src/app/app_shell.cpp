/*
 * Runs the desktop shell's life on the UI thread: services are added, then initialised by build(),
 * and run() enters the platform loop, whose handlers create the configured windows and turn loop
 * callbacks into ShellEvents. Services and the run-event handler receive those events through
 * dispatch(). Quit, relaunch, fatal errors without their own handler and the loss of the last
 * window meet in handle_exit_request(), which fixes the RunOutcome that run() returns. The set of
 * window labels is shared between threads under a mutex. A WindowRef carries only a label, and its
 * operations go to the UI thread to find the window.
 */
#include "app/app_shell.h"

#include <fmt/format.h>

#include "app/navigation.h"
#include "app/window_memory.h"
#include "base/startup_trace.h"
#include "base/ui_thread.h"
#include "system/system.h"

namespace corvanta {

// An absent `arguments` means the process's own are read, while a present but empty list is kept
// as an empty list.
AppShell::AppShell(AppConfig config, std::unique_ptr<platform::Platform> platform,
                   std::optional<std::vector<std::string>> arguments)
    : m_config(std::move(config)),
      m_arguments(arguments ? std::move(*arguments) : system::process_arguments()),
      m_platform(std::move(platform)) {
  if (auto sink = m_platform->diagnostic_sink()) m_diagnostics.set_sink(std::move(sink));
  platform::ApplicationIdentity identity{.name = m_config.product_name, .id = m_config.identifier};
  // The bundle's icons lie beside the executable.
  if (auto self = system::executable_path()) identity.icon_folder = self->parent_path() / "icons";
  m_platform->set_application_identity(identity);
}

AppShell::~AppShell() = default;

void AppShell::add_service(std::unique_ptr<Service> service) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  m_services.push_back(std::move(service));
}

// Initialises services in the order they were added and stops at the first failure, leaving
// earlier ones initialised. The error keeps its kind, and its message gains the service's name in
// front, so "port taken" from a service named "server" reads "server: port taken".
Result<void> AppShell::build() {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  for (auto& service : m_services) {
    if (auto initialized = service->initialize(*this); !initialized) {
      return fail(initialized.error().kind,
                  fmt::format("{}: {}", service->name(), initialized.error().message));
    }
  }
  return {};
}

// Blocks until the platform loop ends. Exit is dispatched after that, so its receivers run with no
// loop behind them, and the outcome is the one handle_exit_request() stored earlier.
RunOutcome AppShell::run() {
  platform::LoopHandlers handlers;
  handlers.on_ready = [this] {
    trace_startup("loop ready");
    create_configured_windows();
    trace_startup("window created");
    if (m_setup) {
      if (auto done = m_setup(*this); !done) {
        end_fatally(101,
                    fmt::format("error while running the setup step: {}", done.error().message));
        // Returning here keeps Ready from being dispatched after a failed setup step.
        return;
      }
    }
    dispatch(ShellEvent{.kind = ShellEvent::Kind::Ready});
  };
  handlers.on_window_destroyed = [this](const std::string& label) { on_window_destroyed(label); };
  // The system or the user's quit shortcut ends the run as the tray's Quit does, so the server
  // is stopped: a server left behind would hold its port and block every later launch.
  handlers.on_terminate = [this] { handle_exit_request(0, false); };
  handlers.on_reopen = [this](bool has_visible_windows) {
    dispatch(
        ShellEvent{.kind = ShellEvent::Kind::Reopen, .has_visible_windows = has_visible_windows});
  };
  m_platform->run(std::move(handlers));
  dispatch(ShellEvent{.kind = ShellEvent::Kind::Exit});
  return m_outcome;
}

void AppShell::create_configured_windows() {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  for (const auto& settings : m_config.windows) {
    if (!settings.create_at_start) continue;
    platform::WindowOptions options;
    options.label = settings.label;
    options.title = settings.title;
    options.url = fmt::format("{}/{}", kAppOrigin, settings.url);
    std::optional<WindowPlacement> saved;
    if (m_placement_file) {
      if (auto file = m_placement_file(settings.label)) saved = load_window_placement(*file);
    }
    // A saved placement is only a proposal: start_placement() weighs it against the configured
    // size, the minimum size and the current monitors, and its result is used for the window.
    const auto start = start_placement(saved, {settings.width, settings.height}, settings.min_size,
                                       m_platform->monitors());
    // Stored before the window exists, because remember_placement() ignores a label that has no
    // entry here.
    m_placements.insert_or_assign(settings.label, start.placement);
    options.width = start.placement.width;
    options.height = start.placement.height;
    options.min_size = start.min_size;
    options.max_size = settings.max_size;
    options.position = start.placement.position;
    options.maximized = settings.maximized || start.placement.maximized;
    // The label is captured by value since the callback runs long after this loop's iteration; the
    // configured and saved maximized flags above are joined, so either one is enough.
    options.on_closing = [this, label = settings.label](const platform::WindowState& state) {
      remember_placement(label, state);
    };
    options.visible = settings.visible;
    options.resizable = settings.resizable;
    options.maximizable = settings.maximizable;
    options.minimizable = settings.minimizable;
    options.closable = settings.closable;
    options.decorations = settings.decorations;
    options.devtools = settings.devtools;
    options.zoom_hotkeys = settings.zoom_hotkeys_enabled;
    options.scheme = std::string(kAppScheme);
    options.scheme_handler = m_scheme_handler;
    options.init_script = m_init_script;
    options.bridge_handler = m_bridge_handler;
    options.page_handler = m_page_event_handler;
    options.allow_navigation = stays_in_app;
    options.open_elsewhere = [this](const std::string& url) { open_in_browser(url); };
    auto window = m_platform->create_window(std::move(options));
    if (!window) {
      end_fatally(101, fmt::format("error while creating window \"{}\": {}", settings.label,
                                   window.error().message));
      continue;
    }
    // Only a window that was really created gets its label listed, so get_window() finds no failed
    // one and on_window_destroyed() does not wait for it.
    MutexLock lock(m_windows_mutex);
    m_window_labels.insert(settings.label);
  }
}

// An installed m_fatal_exit takes over completely: nothing is logged here and no exit is
// requested. Without it the line is logged and the run ends with `status`.
void AppShell::end_fatally(int status, std::string_view line) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  if (m_fatal_exit) {
    m_fatal_exit(status, line);
    return;
  }
  m_diagnostics.error("{}", line);
  handle_exit_request(status, false);
}

void AppShell::open_in_browser(const std::string& url) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  if (!opens_in_browser(url)) {
    m_diagnostics.warn("Refused to open {} outside the app", url);
    return;
  }
  if (auto opened = m_platform->open_uri(url); !opened)
    m_diagnostics.warn("Failed to open {} in the browser: {}", url, opened.error().message);
}

void AppShell::dispatch(const ShellEvent& event) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  // Services see an event before the run-event handler: the single-instance service must stop
  // listening before the handler's shutdown wait, not after it.
  for (auto& service : m_services) service->on_event(*this, event);
  if (m_handler) m_handler(*this, event);
}

void AppShell::request_exit(std::int32_t code) {
  post([this, code] { handle_exit_request(code, false); });
}

// Receivers of ExitRequested see kRelaunchExitCode, but the stored outcome has exit code 0 with
// `relaunch` set.
void AppShell::request_relaunch() {
  post([this] { handle_exit_request(kRelaunchExitCode, true); });
}

// Updates the remembered placement and writes it to disk. It starts from the previous entry, so a
// 1200x800 window that is then maximized is saved as 1200x800 with `maximized` true. Without a
// placement file or an entry for the label it does nothing.
void AppShell::remember_placement(const std::string& label, const platform::WindowState& state) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  if (!m_placement_file) return;
  const auto file = m_placement_file(label);
  const auto kept = m_placements.find(label);
  if (!file || kept == m_placements.end()) return;
  WindowPlacement placement = kept->second;
  placement.maximized = state.maximized;
  // A maximized, full-screen or minimized window keeps the size and place it will return to.
  if (!state.maximized && !state.fullscreen && !state.minimized && state.width > 0 &&
      state.height > 0) {
    placement.width = state.width;
    placement.height = state.height;
    placement.position = std::pair(state.outer_x, state.outer_y);
  }
  // Where the platform can't tell the position, a remembered one is dropped as well, even for a
  // maximized window.
  if (!state.position_known) placement.position.reset();
  kept->second = placement;
  if (auto saved = save_window_placement(*file, placement); !saved)
    m_diagnostics.warn("Failed to keep the window's place: {}", saved.error().message);
}

// Each request, repeated ones included, saves placements, hides the windows and dispatches
// ExitRequested; only the outcome and quit() happen once. With request_exit(3) processed first, a
// later last-window exit, which has no code, leaves the exit code at 3. If that codeless request
// comes first, the code is 0.
void AppShell::handle_exit_request(std::optional<std::int32_t> code, bool relaunch) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  // Windows on screen are kept as they are now, before they go.
  for (const auto& [label, placement] : m_placements) {
    // This must come before hiding, as hidden windows are skipped. remember_placement() changes
    // map entries in place and neither inserts nor erases, which keeps this iteration valid.
    platform::Window* window = m_platform->find_window(label);
    if (window && window->state().visible) remember_placement(label, window->state());
  }
  // The user sees the app go at once; the server's grace period runs behind hidden windows.
  m_platform->hide_all_windows();
  dispatch(ShellEvent{.kind = ShellEvent::Kind::ExitRequested, .exit_code = code});
  // The shell never vetoes, so the first request processed decides how the run ends.
  if (m_exiting) return;
  m_exiting = true;
  m_outcome = RunOutcome{.exit_code = relaunch ? 0 : code.value_or(0), .relaunch = relaunch};
  m_platform->quit();
}

void AppShell::on_window_destroyed(const std::string& label) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  bool last = false;
  {
    // The lock ends with this block, before the exit request, because event receivers may call
    // get_window(), which takes the same mutex.
    MutexLock lock(m_windows_mutex);
    m_window_labels.erase(label);
    last = m_window_labels.empty();
  }
  if (last) handle_exit_request(std::nullopt, false);
}

// The result is no hold on the window: it may be destroyed before the WindowRef is used, and the
// operation then fails with NotFound.
std::optional<WindowRef> AppShell::get_window(std::string_view label) {
  MutexLock lock(m_windows_mutex);
  if (!m_window_labels.contains(label)) return std::nullopt;
  return WindowRef(*this, std::string(label));
}

std::vector<std::string> AppShell::window_labels() const {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread());
  MutexLock lock(m_windows_mutex);
  return {m_window_labels.begin(), m_window_labels.end()};
}

// The runtime is created by the first task; call_once makes simultaneous first callers share one
// instance.
void AppShell::spawn_task(std::function<void()> task) {
  std::call_once(m_runtime_once, [this] { m_runtime = std::make_unique<TaskRuntime>(); });
  m_runtime->spawn(std::move(task));
}

Result<int> AppShell::show_message_dialog(const platform::MessageDialog& dialog) {
  // Capturing the dialog by reference relies on this call waiting until the UI thread is done with
  // it.
  return run_on_ui_and_wait([this, &dialog] { return m_platform->show_message_dialog(dialog); });
}

// Two results are nested: the outer says whether the work could run on the UI thread, the inner
// what `op` returned. Both reach the caller as one. The window is looked up inside the posted
// work, so its pointer stays on the UI thread.
Result<void> WindowRef::apply(const std::function<Result<void>(platform::Window&)>& op) const {
  // Off the UI thread the caller waits for the outcome, so a failure reaches whoever asked.
  auto outcome = m_app->run_on_ui_and_wait(
      [&platform = m_app->platform(), &label = m_label, &op]() -> Result<void> {
        auto* window = platform.find_window(label);
        if (!window) return fail(Error::Kind::NotFound, "window not found");
        return op(*window);
      });
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

Result<void> WindowRef::show() const {
  return apply([](platform::Window& window) { return window.show(); });
}
Result<void> WindowRef::unminimize() const {
  return apply([](platform::Window& window) { return window.unminimize(); });
}
Result<void> WindowRef::focus() const {
  return apply([](platform::Window& window) { return window.focus(); });
}
Result<void> WindowRef::set_activation(platform::Activation activation) const {
  return apply([&activation](platform::Window& window) -> Result<void> {
    // Moves out of the caller's parameter through the reference, which fits because apply() runs
    // the operation at most once.
    window.set_activation(std::move(activation));
    return {};
  });
}
Result<void> WindowRef::navigate(const std::string& url) const {
  return apply([&url](platform::Window& window) { return window.navigate(url); });
}
Result<void> WindowRef::hold_initial_load() const {
  return apply([](platform::Window& window) -> Result<void> {
    window.hold_initial_load();
    return {};
  });
}
Result<void> WindowRef::release_initial_load() const {
  return apply([](platform::Window& window) -> Result<void> {
    window.release_initial_load();
    return {};
  });
}

}  // namespace corvanta
