#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"
#include "platform/menu.h"

// A native window with a web view, and what its pages send to the shell.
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

}  // namespace corvanta::platform
