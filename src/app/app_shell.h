#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/shell_event.h"
#include "app/task_runtime.h"
#include "app/window_placement.h"
#include "base/diagnostics.h"
#include "base/thread_safety.h"
#include "config/app_config.h"
#include "platform/platform.h"

namespace corvanta {

class AppShell;

// A native service registered with the shell. Services are initialised in registration order
// while the application is built, before the loop runs, and see every loop event afterwards.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> initialize(AppShell&) { return {}; }
  // Called on the UI thread for every event of the loop, before the run-event handler.
  virtual void on_event(AppShell&, const ShellEvent&) {}
};

using SetupStep = std::function<Result<void>(AppShell&)>;
// Ends the run when the shell cannot go on (its setup step or a configured window failed), with
// `status` and one line for standard error. The composition root ends the process in it; without
// one the line is an error record and the exit is requested with `status`.
using FatalExit = std::function<void(int status, std::string_view line)>;
using RunEventHandler = std::function<void(AppShell&, const ShellEvent&)>;

// A window named by its label. Safe from any thread: an operation runs on the UI thread and
// returns its outcome; a caller on another thread waits for it (LoopEnded once the loop is gone).
class WindowRef {
 public:
  WindowRef(AppShell& app, std::string label) : m_app(&app), m_label(std::move(label)) {}
  const std::string& label() const { return m_label; }
  Result<void> show() const;
  Result<void> unminimize() const;
  Result<void> focus() const;
  // See platform::Window::set_activation.
  Result<void> set_activation(platform::Activation activation) const;
  Result<void> navigate(const std::string& url) const;
  Result<void> hold_initial_load() const;
  Result<void> release_initial_load() const;

 private:
  Result<void> apply(const std::function<Result<void>(platform::Window&)>& op) const;
  AppShell* m_app;
  std::string m_label;
};

// How a run ended.
struct RunOutcome {
  int exit_code = 0;
  bool relaunch = false;
};

inline constexpr std::int32_t kRelaunchExitCode = 2147483647;

// The application object. Owns the configuration, the platform, the managed records, the
// services and the shared task runtime; everything else reaches the system through it.
class AppShell {
 public:
  // `arguments` are the process's command line, the program path first; without them the
  // kernel's record of it is used.
  AppShell(AppConfig config, std::unique_ptr<platform::Platform> platform,
           std::optional<std::vector<std::string>> arguments = std::nullopt);
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;
  ~AppShell();

  const AppConfig& config() const { return m_config; }
  const std::vector<std::string>& arguments() const { return m_arguments; }
  platform::Platform& platform() { return *m_platform; }
  const Diagnostics& diagnostics() const { return m_diagnostics; }
  Diagnostics& diagnostics() { return m_diagnostics; }

  // Building. Call before build().
  void add_service(std::unique_ptr<Service> service);
  void set_setup(SetupStep step) { m_setup = std::move(step); }
  void set_run_event_handler(RunEventHandler handler) { m_handler = std::move(handler); }
  void set_fatal_exit(FatalExit exit) { m_fatal_exit = std::move(exit); }
  void set_bridge_handler(platform::BridgeHandler handler) {
    m_bridge_handler = std::move(handler);
  }
  const platform::BridgeHandler& bridge_handler() const { return m_bridge_handler; }
  // Told about every page of every window the shell creates.
  void set_page_event_handler(platform::PageEventHandler handler) {
    m_page_event_handler = std::move(handler);
  }
  // Answers the private scheme for every window the shell creates.
  void set_scheme_handler(platform::SchemeHandler handler) {
    m_scheme_handler = std::move(handler);
  }
  // Injected into every page before its own scripts.
  void set_init_script(std::string script) { m_init_script = std::move(script); }
  // Keeps each configured window's size, place and maximized state between runs, in the file
  // that `file_for` names for its label (nothing: not kept). Unset: no window is kept.
  using PlacementFile = std::function<std::optional<std::filesystem::path>(std::string_view)>;
  void set_placement_files(PlacementFile file_for) { m_placement_file = std::move(file_for); }

  // Initialises the services in registration order.
  Result<void> build();
  // Runs the loop until an exit; returns how the run ended. The final exit event has been
  // delivered to the handler and the services when this returns.
  RunOutcome run();

  // Any thread.
  std::optional<WindowRef> get_window(std::string_view label);
  void request_exit(std::int32_t code);
  void request_relaunch();
  void spawn_task(std::function<void()> task);
  void post(std::function<void()> task) { m_platform->post(std::move(task)); }
  bool on_ui_thread() const { return m_platform->on_ui_thread(); }

  // Runs `fn` on the UI thread and blocks the caller until it has run. Only for the few places
  // that must wait (fatal dialogs from workers, the privileged prompt). Fails with LoopEnded
  // when the loop is gone before `fn` could run.
  template <typename F>
  auto run_on_ui_and_wait(F fn) -> Result<std::invoke_result_t<F>>;

  // Modal message dialog from any thread; returns once it has been dismissed.
  Result<int> show_message_dialog(const platform::MessageDialog& dialog);

  // UI thread: the labels of the windows that exist.
  std::vector<std::string> window_labels() const;

 private:
  friend class WindowRef;

  void create_configured_windows();
  // Where the main window sends what it may not show itself.
  void open_in_browser(const std::string& url);
  void dispatch(const ShellEvent& event);
  void handle_exit_request(std::optional<std::int32_t> code, bool relaunch);
  void on_window_destroyed(const std::string& label);
  // Writes where the window `label` is now, as the user left it.
  void remember_placement(const std::string& label, const platform::WindowState& state);
  void end_fatally(int status, std::string_view line);

  AppConfig m_config;
  std::vector<std::string> m_arguments;
  std::unique_ptr<platform::Platform> m_platform;
  Diagnostics m_diagnostics;
  std::vector<std::unique_ptr<Service>> m_services;
  SetupStep m_setup;
  RunEventHandler m_handler;
  FatalExit m_fatal_exit;
  platform::BridgeHandler m_bridge_handler;
  platform::PageEventHandler m_page_event_handler;
  platform::SchemeHandler m_scheme_handler;
  std::string m_init_script;
  PlacementFile m_placement_file;
  // UI thread: each configured window's placement as it started or was last kept.
  std::map<std::string, WindowPlacement, std::less<>> m_placements;

  mutable Mutex m_windows_mutex;
  std::set<std::string, std::less<>> m_window_labels GUARDED_BY(m_windows_mutex);

  std::once_flag m_runtime_once;
  std::unique_ptr<TaskRuntime> m_runtime;

  // UI thread only.
  bool m_exiting = false;
  RunOutcome m_outcome;
};

template <typename F>
auto AppShell::run_on_ui_and_wait(F fn) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_ui_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }

  using Value = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  struct Slot {
    Mutex mutex;
    std::condition_variable cv;
    bool finished GUARDED_BY(mutex) = false;
    Value value GUARDED_BY(mutex);
  };
  // Signals the waiter even when the loop drops the task without running it.
  struct Completion {
    std::shared_ptr<Slot> slot;
    Value value;
    Completion(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Completion(Completion&&) = default;
    ~Completion() {
      if (!slot) return;
      MutexLock lock(slot->mutex);
      slot->value = std::move(value);
      slot->finished = true;
      slot->cv.notify_all();
    }
  };

  auto slot = std::make_shared<Slot>();
  auto completion = std::make_shared<Completion>(slot);
  post([fn = std::move(fn), completion]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      completion->value.emplace(true);
    } else {
      completion->value.emplace(fn());
    }
    completion.reset();
  });
  completion.reset();

  MutexLock lock(slot->mutex);
  while (!slot->finished) lock.wait(slot->cv);
  if (!slot->value) return fail(Error::Kind::LoopEnded, "the event loop has ended");
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

}  // namespace corvanta
