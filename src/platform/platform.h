#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/error.h"
#include "platform/bridge_limits.h"
#include "platform/desktop.h"
#include "platform/dialog.h"
#include "platform/identity.h"
#include "platform/image.h"
#include "platform/menu.h"
#include "platform/privileged_runner.h"
#include "platform/window.h"

// The narrow interfaces between the shell and a windowing toolkit. One backend is chosen when
// the executable is linked (gtk for the product, headless for tests); nothing outside
// src/platform/ knows which one runs.
namespace corvanta::platform {

using corvanta::DiagnosticLevel;
using corvanta::DiagnosticRecord;

struct LoopHandlers {
  std::function<void()> on_ready;
  // A window is gone (closed by the user or destroyed); the label is no longer valid.
  std::function<void(const std::string& label)> on_window_destroyed;
  // The system asked the process to end (one of kTerminationSignals, base/termination_signals.h),
  // or the user pressed the quit shortcut in a window.
  std::function<void()> on_terminate;
  // The user reopened the application (the dock icon on macOS); Linux has no such event.
  std::function<void(bool has_visible_windows)> on_reopen;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the UI loop on the calling thread until quit() is called.
  virtual void run(LoopHandlers handlers) = 0;
  // UI thread only. The loop returns once the current dispatch has finished.
  virtual void quit() = 0;
  // Any thread, never blocks. A task that can no longer run is destroyed without running.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;

  // UI thread only.
  virtual Result<Window*> create_window(WindowOptions options) = 0;
  virtual Window* find_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  // Takes every window off the screen now, before the caller goes on (and perhaps blocks).
  virtual void hide_all_windows() {
    for (Window* window : windows()) (void)window->run_window_command(WindowCommand::Hide);
  }
  // The application's own status-area item, kept by the platform until it ends.
  virtual Result<void> create_tray(TrayOptions options) = 0;
  // An item of a page's own, held by the caller; a backend without them says so.
  virtual Result<std::unique_ptr<Tray>> create_page_tray(TrayOptions options) {
    (void)options;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }
  // Modal: returns the index of the pressed button once the user dismissed the dialog.
  virtual int show_message_dialog(const MessageDialog& dialog) = 0;
  // Hands `uri` to the desktop's handler for its scheme (the user's browser for web pages). UI
  // thread only; does not wait for the handler.
  virtual Result<void> open_uri(const std::string& uri) {
    (void)uri;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }

  // Replaces an installed bundle with administrator rights; the system's own by default.
  virtual std::unique_ptr<PrivilegedRunner> privileged_runner() {
    return make_system_privileged_runner();
  }

  // How the application names itself to the desktop. Set once, before the window system opens
  // and before any window or tray exists.
  virtual void set_application_identity(const ApplicationIdentity& identity) { (void)identity; }

  // The desktop. UI thread only.
  virtual std::vector<Monitor> monitors() { return {}; }
  // The pointer in logical desktop pixels; nothing when the platform cannot tell.
  virtual std::optional<std::pair<double, double>> cursor_position() { return std::nullopt; }
  // "light" or "dark", as the desktop prefers.
  virtual std::string theme() { return "light"; }
  virtual std::string web_engine_version() { return {}; }
  // Theme changes, window focus and resume from suspend; one handler, set before run().
  virtual void set_app_event_handler(AppEventHandler handler) { (void)handler; }

  // Where diagnostic records go. The product installs none; test instruments may.
  virtual std::function<void(const DiagnosticRecord&)> diagnostic_sink() { return {}; }
  // The process is about to end with `code`; nothing runs after this.
  virtual void will_exit(int code) { (void)code; }
};

// Defined by the backend the executable links.
std::unique_ptr<Platform> create_platform();

}  // namespace corvanta::platform
