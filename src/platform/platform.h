#pragma once

#include <cstdint>
#include <filesystem>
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
#include "platform/image.h"
#include "platform/menu.h"
#include "platform/privileged_runner.h"

// The narrow interfaces between the shell and a windowing toolkit. One backend is chosen when
// the executable is linked (gtk for the product, headless for tests); nothing outside
// src/platform/ knows which one runs.
namespace corvanta::platform {

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request for the shell's private scheme. Called on the UI thread.
using SchemeHandler = std::function<SchemeResponse(std::string_view url)>;

struct BridgeRequest {
  std::string key;
  std::string args_json;
  std::string page_url;  // the web view's current address when the request arrived
  std::string window_label;
  std::string webview_label;
  std::uint64_t page = 0;  // the document that sent it (PageEvent::page)
  // False when the message did not come from the top frame's current document (a child frame,
  // or a document the view has already replaced): such a sender never speaks for the page.
  bool top_frame = true;
};

// Called exactly once per request, on any thread.
using BridgeReply = std::function<void(Result<std::string> value_json)>;
using BridgeHandler = std::function<void(const BridgeRequest&, BridgeReply)>;

struct WindowState;

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  // Where the frame's top-left corner goes; ignored where the window system places windows
  // itself (Wayland). None: the system's own place.
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool devtools = false;
  bool zoom_hotkeys = false;
  std::string scheme;  // the private scheme served by `scheme_handler`
  SchemeHandler scheme_handler;
  std::string init_script;  // runs in every page before the page's own scripts
  BridgeHandler bridge_handler;
  PageEventHandler page_handler;
  // Where the window may go. A navigation of the page to an address that `allow_navigation`
  // refuses, a link with a target and window.open() never reach the network from this window:
  // the address goes to `open_elsewhere` and the window stays on its page. Empty
  // `allow_navigation`: every navigation stays. Both run on the UI thread.
  std::function<bool(std::string_view url)> allow_navigation;
  std::function<void(const std::string& url)> open_elsewhere;
  // The user is closing the window (its close button or a close command); it is still there, in
  // the state given. UI thread.
  std::function<void(const WindowState&)> on_closing;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  std::string title;
  int x = 0, y = 0;
  int width = 0, height = 0;
  double scale_factor = 1.0;
  // The window with its frame, as the window manager placed it; x, y, width and height above
  // are the content area.
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  int monitor = -1;  // index into Platform::monitors(), or -1
  // False where the window system does not tell an application where its windows are (Wayland):
  // the positions above are then not the window's.
  bool position_known = true;
};

// What the desktop handed over for bringing a window forward: an xdg-activation token (Wayland;
// tray hosts give one with a click) or a startup-notification id (X11 launchers; Wayland
// launchers of older toolkits hand their token over in it as well).
struct Activation {
  std::string token;
  std::string startup_id;
  bool empty() const { return token.empty() && startup_id.empty(); }
};

// A window with a web view. Owned by the platform; used on the UI thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string url() const = 0;
  virtual WindowState state() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> focus() = 0;
  // The next focus() brings the window forward with `activation`, which also ends the launch
  // feedback the desktop shows for it. Used once.
  virtual void set_activation(Activation activation) { (void)activation; }
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> toggle_maximize() = 0;
  // The page a window is created with is loaded just after creation. Held before then, it waits
  // until released or the window is shown; a navigation replaces it. Once the load has started
  // both are no-ops. For a window whose first page is only a stand-in for the real one.
  virtual void hold_initial_load() {}
  virtual void release_initial_load() {}
  // Runs a script in the page and hands its JSON-encoded value back on the UI thread.
  virtual void evaluate_script(const std::string& script,
                               std::function<void(Result<std::string>)> done) = 0;

  // Menus made by pages (menu.h); a backend without them says so.
  //
  // States what this window's menu is: `menu` replaces the window's menu as a whole (its owner
  // hands over a new snapshot after every change), and no menu takes it away. It stays the
  // window's menu until the next call or until the window is gone. Where the menu appears is the
  // backend's choice: one with a menu bar in each window puts it there (GTK: above the web view);
  // one with a single application menu shows the menu of the active window, swaps it when
  // another window becomes active and shows its own default while the active window has none.
  // Its accelerators work while this window is active. `on_choose` belongs to this window and
  // this menu only, so every choice reaches the owner as this window's.
  virtual Result<void> set_menu_bar(std::optional<MenuEntry> menu, MenuHandler on_choose) {
    (void)menu, (void)on_choose;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }
  // A context menu at `at` (window content coordinates) or at the pointer.
  virtual Result<void> popup_menu(const MenuEntry& menu, std::optional<Point> at,
                                  MenuHandler on_choose) {
    (void)menu, (void)at, (void)on_choose;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }
  // What the standard menu entries do to the web view and to the window. Closing works as the
  // user's close button: the window goes away and the shell hears of it.
  virtual Result<void> run_edit_command(EditCommand command) {
    (void)command;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }
  virtual Result<void> run_window_command(WindowCommand command) {
    (void)command;
    return fail(Error::Kind::Unsupported, "not supported on this platform");
  }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  // The token the status area handed over for bringing a window forward (xdg-activation); empty
  // when it gave none.
  std::string activation_token;
};

// One id names the application everywhere a desktop looks for it, so docks, switchers and
// status areas match the window to the desktop entry `id`.desktop without any fallback.
struct ApplicationIdentity {
  // What the system shows wherever it names the application (window list, tray title, dialogs).
  std::string name;
  // The program name, the window class (X11) and app id (Wayland), the desktop entry's name and
  // the status-area item's Id.
  std::string id;
  // A hicolor icon tree holding `id`.png at several sizes: the windows' icons. May be missing.
  std::filesystem::path icon_folder;
};

enum class DialogLevel { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogLevel level = DialogLevel::Error;
  std::vector<std::string> buttons = {"OK"};
  // The label of the window the dialog belongs to: while that window is on screen the dialog
  // stays above it. Empty, or a window that is hidden or gone: the dialog stands alone.
  std::string parent;
};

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
