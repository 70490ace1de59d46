#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/image.h"

// Menus and tray items that pages make, as the platform shows them. The shell's own tray is
// TrayOptions in platform.h and stays apart from these.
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
  // The toolkit's accelerator syntax, for example "<Control><Shift>k"; empty for none.
  std::string accelerator;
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

struct TrayEvent;

// Everything a page's tray item shows.
struct PageTrayState {
  Image icon;
  bool icon_is_template = false;
  std::string tooltip;
  std::string title;
  std::optional<MenuEntry> menu;
  bool menu_on_left_click = true;
  bool visible = true;
};

struct PageTrayOptions {
  std::string id;
  PageTrayState state;
  std::function<void(const TrayEvent&)> on_event;
  MenuHandler on_menu;
};

// A tray item made by a page: its own status-area item, apart from the shell's. UI thread only;
// destroying the object withdraws the item. Handlers never run after that.
class PageTray {
 public:
  virtual ~PageTray() = default;
  virtual Result<void> update(const PageTrayState& state) = 0;
};

}  // namespace corvanta::platform
