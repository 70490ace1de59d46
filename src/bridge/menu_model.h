#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/accelerator.h"
#include "platform/menu.h"
#include "platform/platform.h"

// Menus that pages build: a tree of menus, submenus and items, independent of where it is shown.
// Pure logic; used on the UI thread only.
namespace corvanta::bridge {

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// The names pages use: "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
std::optional<MenuKind> menu_kind_named(std::string_view name);
std::string_view menu_kind_name(MenuKind kind);

enum class PredefinedItem {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Quit,
  About,
  Services,
  BringAllToFront,
};

// The names pages use, as in "Copy", "SelectAll", "CloseWindow".
std::optional<PredefinedItem> predefined_item_named(std::string_view name);
std::string_view predefined_item_name(PredefinedItem item);
// The label an item shows when the page gives none.
std::string_view predefined_item_text(PredefinedItem item);
// Items that only the macOS application menu knows; they are left out of menus elsewhere.
bool is_macos_only(PredefinedItem item);

// Deeper trees are refused: no menu needs them, and every walk over a tree stays bounded.
inline constexpr std::size_t kMaxMenuDepth = 16;
inline constexpr std::size_t kMaxMenuChildren = 1000;

class MenuNode : public std::enable_shared_from_this<MenuNode> {
 public:
  // `id` empty: the node's number becomes its id.
  static std::shared_ptr<MenuNode> create(MenuKind kind, std::string id);

  MenuKind kind() const { return m_kind; }
  const std::string& id() const { return m_id; }
  // Unique in the process and never reused; names the node to the platform.
  std::uint64_t key() const { return m_key; }
  bool is_container() const { return m_kind == MenuKind::Menu || m_kind == MenuKind::Submenu; }

  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<platform::Image> icon;
  std::optional<Accelerator> accelerator;
  PredefinedItem predefined = PredefinedItem::Separator;
  // Text of the About item's dialog.
  std::string about_text;
  // The page channel that hears when the item is chosen; 0 for none.
  std::uint32_t handler = 0;

  const std::vector<std::shared_ptr<MenuNode>>& children() const { return m_children; }
  std::shared_ptr<MenuNode> parent() const { return m_parent.lock(); }

  // Inserts `items` in order before `position` (children().size() appends). All or nothing:
  // fails when this node holds no items, the position is past the end, an item is a menu, is
  // already in a menu (an item lives in one menu at a time), appears twice, would contain this
  // node, or the tree would grow deeper than kMaxMenuDepth or wider than kMaxMenuChildren.
  Result<void> insert(std::size_t position, std::span<const std::shared_ptr<MenuNode>> items);
  // False when `item` is not a child of this node.
  bool remove(const MenuNode& item);
  // The removed child, or nothing when `position` is past the end.
  std::shared_ptr<MenuNode> remove_at(std::size_t position);
  // The first node with `id` below this one, depth first, children before grandchildren.
  std::shared_ptr<MenuNode> find(std::string_view id) const;
  // The node with `key` in this tree, this node included.
  std::shared_ptr<const MenuNode> find_key(std::uint64_t key) const;

  // What the platform shows for this tree; macOS-only items are left out.
  platform::MenuEntry snapshot() const;

 private:
  MenuNode(MenuKind kind, std::string id, std::uint64_t key);
  std::size_t height() const;
  std::size_t depth() const;

  MenuKind m_kind;
  std::string m_id;
  std::uint64_t m_key;
  std::weak_ptr<MenuNode> m_parent;
  std::vector<std::shared_ptr<MenuNode>> m_children;
};

// The platform's usual menu bar: File, Edit, View, Window and Help with their standard items.
std::shared_ptr<MenuNode> create_default_menu(std::string_view app_name);

}  // namespace corvanta::bridge
