#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/accelerator.h"
#include "platform/image.h"

// Menus and status-area items as the platform shows them: the menus pages make, and the tray
// items of the shell and of pages, which share one model.
namespace corvanta::platform {

// One entry of a menu as it is shown. The tree is a snapshot: whoever owns the menu hands the
// platform a new one after every change.
struct MenuEntry {
  enum class Kind { Menu, Submenu, Item, Check, Separator };
  Kind kind = Kind::Item;
  // Reported when the entry is chosen; unique in the process.
  std::uint64_t key = 0;
  // The owner's name for the entry (test records only).
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Image> icon;
  std::optional<Accelerator> accelerator;
  std::vector<MenuEntry> children;
};

// Called on the UI thread with the key of the chosen entry. A check entry has already changed
// its shown state when this runs.
using MenuHandler = std::function<void(std::uint64_t key)>;

struct Point {
  int x = 0;
  int y = 0;
};

// What the standard entries of an edit menu and a window menu do.
enum class EditCommand { Copy, Cut, Paste, SelectAll, Undo, Redo };
enum class WindowCommand { Minimize, ToggleMaximize, ToggleFullscreen, Hide, Close };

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

// Everything a status-area item shows.
struct TrayState {
  Image icon;
  bool icon_is_template = false;
  // A name in the desktop's icon theme, for hosts that draw themed icons; the pixels of `icon`
  // stay the fallback. The application's id names the application's own icon.
  std::string icon_name;
  std::string tooltip;
  std::string title;
  std::optional<MenuEntry> menu;
  bool menu_on_left_click = true;
  bool visible = true;
};

// Called on the UI thread with the key of the chosen entry and the activation token the status
// area gave with the choice (empty when it gave none).
using TrayMenuHandler = std::function<void(std::uint64_t key, const std::string& activation_token)>;

struct TrayOptions {
  std::string id;
  TrayState state;
  std::function<void(const TrayEvent&)> on_event;
  TrayMenuHandler on_menu;
};

// A status-area item held by its creator. UI thread only; destroying the object withdraws the
// item. Handlers never run after that.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> update(const TrayState& state) = 0;
};

}  // namespace corvanta::platform
