/*
 * Holds menus as a tree of nodes and turns the tree into platform::MenuEntry values for display. A
 * parent owns its children through shared pointers and a child refers back weakly, so the links
 * form no ownership cycle; insert(), remove() and remove_at() keep both directions in step.
 * create() gives each node a process-wide key, which snapshot() copies into the entry and
 * find_key() resolves back to a node. create_default_menu() builds its tree through the same
 * create() and insert() calls.
 */
#include "bridge/menu_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <utility>

namespace corvanta::bridge {

namespace {

// Rows must stay in the order of MenuKind, because menu_kind_name() indexes this table by the
// enum's value.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames = {{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Item, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

struct PredefinedInfo {
  PredefinedItem item;
  std::string_view name;
  // Default label, used by snapshot() when the node's own text is empty.
  std::string_view text;
  bool macos_only;
};

// info() indexes this table by enum value, so a new PredefinedItem needs its row at the same
// position. A misplaced row would give other items the wrong name, label and platform flag.
constexpr std::array<PredefinedInfo, 18> kPredefined = {{
    {PredefinedItem::Separator, "Separator", "", false},
    {PredefinedItem::Copy, "Copy", "Copy", false},
    {PredefinedItem::Cut, "Cut", "Cut", false},
    {PredefinedItem::Paste, "Paste", "Paste", false},
    {PredefinedItem::SelectAll, "SelectAll", "Select All", false},
    {PredefinedItem::Undo, "Undo", "Undo", false},
    {PredefinedItem::Redo, "Redo", "Redo", false},
    {PredefinedItem::Minimize, "Minimize", "Minimize", false},
    {PredefinedItem::Maximize, "Maximize", "Maximize", false},
    {PredefinedItem::Fullscreen, "Fullscreen", "Toggle Full Screen", false},
    {PredefinedItem::Hide, "Hide", "Hide", false},
    {PredefinedItem::HideOthers, "HideOthers", "Hide Others", true},
    {PredefinedItem::ShowAll, "ShowAll", "Show All", true},
    {PredefinedItem::CloseWindow, "CloseWindow", "Close Window", false},
    {PredefinedItem::Quit, "Quit", "Quit", false},
    {PredefinedItem::About, "About", "About", false},
    {PredefinedItem::Services, "Services", "Services", true},
    {PredefinedItem::BringAllToFront, "BringAllToFront", "Bring All to Front", true},
}};

const PredefinedInfo& info(PredefinedItem item) {
  return kPredefined[static_cast<std::size_t>(item)];
}

std::unexpected<Error> invalid(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

platform::MenuEntry::Kind entry_kind(const MenuNode& node) {
  using Kind = platform::MenuEntry::Kind;
  switch (node.kind()) {
    case MenuKind::Menu: return Kind::Menu;
    case MenuKind::Submenu: return Kind::Submenu;
    case MenuKind::Check: return Kind::Check;
    // Only the separator has an entry kind of its own; other predefined items are shown as plain
    // items. An Icon node is a plain item too, its picture travelling in the entry's `icon` field.
    case MenuKind::Predefined:
      return node.predefined == PredefinedItem::Separator ? Kind::Separator : Kind::Item;
    case MenuKind::Item:
    case MenuKind::Icon: return Kind::Item;
  }
  return Kind::Item;
}

}  // namespace

std::optional<MenuKind> menu_kind_named(std::string_view name) {
  for (const auto& [kind, text] : kKindNames)
    if (text == name) return kind;
  return std::nullopt;
}

std::string_view menu_kind_name(MenuKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].second;
}

std::optional<PredefinedItem> predefined_item_named(std::string_view name) {
  for (const PredefinedInfo& entry : kPredefined)
    if (entry.name == name) return entry.item;
  return std::nullopt;
}

std::string_view predefined_item_name(PredefinedItem item) {
  return info(item).name;
}
std::string_view predefined_item_text(PredefinedItem item) {
  return info(item).text;
}
bool is_macos_only(PredefinedItem item) {
  return info(item).macos_only;
}

MenuNode::MenuNode(MenuKind kind, std::string id, std::uint64_t key)
    : m_kind(kind), m_id(std::move(id)), m_key(key) {}

std::shared_ptr<MenuNode> MenuNode::create(MenuKind kind, std::string id) {
  static std::atomic<std::uint64_t> last_key{0};
  // Incrementing before use makes the first key 1, so 0 is not handed out to begin with. A key is
  // consumed even when the caller supplies an id; without one, the node with key 5 gets the id
  // "5".
  const std::uint64_t key = ++last_key;
  if (id.empty()) id = std::to_string(key);
  // std::make_shared cannot reach the private constructor. Keeping it private means nodes are made
  // here, under shared ownership, which weak_from_this() and shared_from_this() depend on.
  return std::shared_ptr<MenuNode>(new MenuNode(kind, std::move(id), key));
}

// Counts levels from this node down, itself included, so a node without children has height 1.
std::size_t MenuNode::height() const {
  std::size_t tallest = 0;
  for (const auto& child : m_children) tallest = std::max(tallest, child->height());
  return tallest + 1;
}

// Counts levels from the root down to this node, so a root has depth 1.
std::size_t MenuNode::depth() const {
  std::size_t levels = 1;
  for (auto up = parent(); up; up = up->parent()) ++levels;
  return levels;
}

Result<void> MenuNode::insert(std::size_t position,
                              std::span<const std::shared_ptr<MenuNode>> items) {
  // All checks, here and in the loop, run before the first link changes; that order is what makes
  // a refused call leave the tree untouched.
  if (!is_container()) return invalid(fmt::format("a {} holds no items", menu_kind_name(m_kind)));
  if (position > m_children.size())
    return invalid(fmt::format("position {} is out of range: the menu has {} items", position,
                               m_children.size()));
  if (m_children.size() + items.size() > kMaxMenuChildren)
    return invalid(fmt::format("a menu holds at most {} items", kMaxMenuChildren));
  const std::size_t own_depth = depth();
  // Catches an item repeated within this call. The parent check below would miss it, since parents
  // are only set once the loop has passed.
  std::set<const MenuNode*> seen;
  for (const auto& item : items) {
    if (!item) return invalid("an item is missing");
    if (item->kind() == MenuKind::Menu) return invalid("a menu cannot be an item; use a submenu");
    if (!seen.insert(item.get()).second)
      return invalid(fmt::format("the item \"{}\" is given twice", item->id()));
    if (item->parent())
      return invalid(
          fmt::format("the item \"{}\" is already in a menu; remove it first", item->id()));
    // Attached items were refused above, so this walk catches this node itself or the root of its
    // tree, neither of which has a parent.
    for (const MenuNode* up = this; up; up = up->m_parent.lock().get())
      if (up == item.get())
        return invalid(fmt::format("the submenu \"{}\" cannot contain itself", item->id()));
    // The whole subtree being attached counts. Under a node at depth 3, a submenu of height 13
    // still fits the limit of 16, while one of height 14 is refused.
    if (own_depth + item->height() > kMaxMenuDepth)
      return invalid(fmt::format("menus nest at most {} levels deep", kMaxMenuDepth));
  }
  for (const auto& item : items) item->m_parent = weak_from_this();
  m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                    items.end());
  return {};
}

bool MenuNode::remove(const MenuNode& item) {
  // Matches by address, not by id, because ids are not required to be unique.
  auto it = std::find_if(m_children.begin(), m_children.end(),
                         [&](const auto& child) { return child.get() == &item; });
  if (it == m_children.end()) return false;
  (*it)->m_parent.reset();
  // This may drop the last owner and destroy the node, so `item` must not be used afterwards
  // unless the caller holds its own pointer.
  m_children.erase(it);
  return true;
}

std::shared_ptr<MenuNode> MenuNode::remove_at(std::size_t position) {
  if (position >= m_children.size()) return nullptr;
  // This copy keeps the node alive through the erase below and becomes the caller's reference.
  auto item = m_children[position];
  item->m_parent.reset();
  m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(position));
  return item;
}

std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
  // Direct children are compared before any subtree is entered, but the search is not level by
  // level overall: a match deep under the first child is found before a grandchild under the
  // second.
  for (const auto& child : m_children)
    if (child->id() == id) return child;
  for (const auto& child : m_children)
    if (auto found = child->find(id)) return found;
  return nullptr;
}

std::shared_ptr<const MenuNode> MenuNode::find_key(std::uint64_t key) const {
  // shared_from_this() returns a pointer that shares ownership, so the result stays valid even if
  // the node is removed from the tree later.
  if (m_key == key) return shared_from_this();
  for (const auto& child : m_children)
    if (auto found = child->find_key(key)) return found;
  return nullptr;
}

platform::MenuEntry MenuNode::snapshot() const {
  platform::MenuEntry entry{
      .kind = entry_kind(*this),
      .key = m_key,
      .id = m_id,
      .text = text,
      .enabled = enabled,
      .checked = m_kind == MenuKind::Check && checked,
      .icon = icon,
      .accelerator = accelerator,
      .children = {},
  };
  // An empty text is replaced in the entry only; the node keeps its empty text.
  if (m_kind == MenuKind::Predefined && text.empty())
    entry.text = std::string(predefined_item_text(predefined));
  for (const auto& child : m_children) {
    // Only children are tested, so a macOS-only item on which snapshot() is called directly still
    // yields an entry.
    if (child->kind() == MenuKind::Predefined && is_macos_only(child->predefined)) continue;
    entry.children.push_back(child->snapshot());
  }
  return entry;
}

std::shared_ptr<MenuNode> create_default_menu(std::string_view app_name) {
  auto submenu = [](std::string text, std::initializer_list<PredefinedItem> items) {
    // The empty id lets create() number the node, so items that occur twice, such as CloseWindow,
    // remain separate nodes with distinct ids.
    auto node = MenuNode::create(MenuKind::Submenu, "");
    node->text = std::move(text);
    std::vector<std::shared_ptr<MenuNode>> children;
    for (PredefinedItem item : items) {
      auto child = MenuNode::create(MenuKind::Predefined, "");
      child->predefined = item;
      children.push_back(std::move(child));
    }
    (void)node->insert(0, children);
    return node;
  };
  using P = PredefinedItem;
  auto root = MenuNode::create(MenuKind::Menu, "");
  auto help = submenu("Help", {P::About});
  // Sets the item's own text, which snapshot() prefers to the default "About" label.
  help->children().front()->text = fmt::format("About {}", app_name);
  const std::vector<std::shared_ptr<MenuNode>> menus = {
      submenu("File", {P::CloseWindow, P::Separator, P::Quit}),
      submenu("Edit", {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste, P::Separator,
                       P::SelectAll}),
      submenu("View", {P::Fullscreen}),
      submenu("Window", {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
      help,
  };
  (void)root->insert(0, menus);
  // The returned pointer is the only lasting owner of the tree: children hold weak links upwards,
  // so dropping it frees the submenus and items not held elsewhere.
  return root;
}

}  // namespace corvanta::bridge
