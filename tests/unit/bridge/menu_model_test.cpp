/*
 * Tests accelerator parsing and the menu tree that uses its result. Accelerator texts become a set
 * of modifiers plus one key, checked both as the headless backend prints them and as plain values.
 * Menu nodes are created detached, joined by insert, which checks the whole request before it
 * changes anything, and found again by id or by unique key. A snapshot turns the finished tree
 * into the entries the platform layer takes. The last tests cover the default menu and the mapping
 * between kinds and their names.
 */
#include "bridge/menu_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/accelerator.h"
#include "platform/headless/headless_menus.h"

namespace corvanta::bridge {
namespace {

using Nodes = std::vector<std::shared_ptr<MenuNode>>;

using platform::headless::accelerator_text;

// The texts are the headless backend's record of each accelerator, which writes the primary
// modifier as Control.
TEST(Accelerator, ParsesThePagesFormIntoTheToolkitsSyntax) {
  // Modifier and key names ignore case. "Ctrl++" and "Ctrl+Plus" mean the same key, since a plus
  // after the separator is read as the key itself.
  const struct {
    const char* text;
    const char* toolkit;
  } cases[] = {
      {"CmdOrCtrl+Shift+K", "<Control><Shift>k"},
      {"commandorcontrol+q", "<Control>q"},
      {"Alt+F4", "<Alt>F4"},
      {"Option+Cmd+I", "<Alt><Super>i"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+=", "<Control>equal"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"F12", "F12"},
      {"Super+Space", "<Super>space"},
      {"Ctrl+5", "<Control>5"},
      {"CTRL+ENTER", "<Control>Return"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(accelerator_text(*parsed), c.toolkit) << c.text;
  }
}

// The headless text writes Primary and Control alike, so the test above cannot tell "CmdOrCtrl"
// from "Ctrl". Comparing the parsed values can.
TEST(Accelerator, CmdOrCtrlIsThePrimaryModifierForTheBackendToChoose) {
  const struct {
    const char* text;
    // A key that types a character fills character, with letters in lower case, and a named key
    // such as F4 or PageDown fills key. The other field keeps its default, and the comparison
    // covers that as well.
    Accelerator parsed;
  } cases[] = {
      {"CmdOrCtrl+Shift+K",
       {.modifiers = Accelerator::Primary | Accelerator::Shift, .character = 'k'}},
      {"CommandOrControl+Q", {.modifiers = Accelerator::Primary, .character = 'q'}},
      {"Ctrl+Q", {.modifiers = Accelerator::Control, .character = 'q'}},
      {"Cmd+CmdOrCtrl+Q",
       {.modifiers = Accelerator::Super | Accelerator::Primary, .character = 'q'}},
      {"Ctrl+Plus", {.modifiers = Accelerator::Control, .character = '+'}},
      {"Alt+F4", {.modifiers = Accelerator::Alt, .key = Accelerator::function_key(4)}},
      {"Shift+PageDown", {.modifiers = Accelerator::Shift, .key = Accelerator::Key::PageDown}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.parsed) << c.text;
  }
}

TEST(Accelerator, BadTextsAreClearErrors) {
  // "CmdOrCtrl" together with "Control" counts as a repeat although the two are separate flags,
  // while "Cmd" with "CmdOrCtrl" was accepted above. In "Ctrl++K" the text after the first
  // separator is "+K", which is no key.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid accelerator \"\": it is empty"},
      {"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": it names no key"},
      {"Ctrl+K+L", "invalid accelerator \"Ctrl+K+L\": it names more than one key"},
      {"Ctrl+Ctrl+K", "invalid accelerator \"Ctrl+Ctrl+K\": \"Ctrl\" repeats a modifier"},
      {"CmdOrCtrl+Control+K", "\"Control\" repeats a modifier"},
      {"Hyper+K", "invalid accelerator \"Hyper+K\": unknown key \"Hyper\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"K+Ctrl", "modifiers must come before the key"},
      {"Ctrl+", "it ends with \"+\""},
      {"Ctrl++K", "unknown key \"+K\""},
      {"Ctrl+ +K", "unknown key \" \""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // A wrongly accepted text must end the test here, because the next line reads the error.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
        << c.text << ": " << parsed.error().message;
  }
}

// Lists the direct children only, in order, so one comparison checks both membership and position.
std::vector<std::string> ids(const MenuNode& node) {
  std::vector<std::string> out;
  for (const auto& child : node.children()) out.push_back(child->id());
  return out;
}

TEST(MenuModel, TreeOperationsKeepOrderAndParents) {
  auto menu = MenuNode::create(MenuKind::Menu, "root");
  auto a = MenuNode::create(MenuKind::Item, "a");
  auto b = MenuNode::create(MenuKind::Check, "b");
  auto c = MenuNode::create(MenuKind::Item, "c");
  auto sub = MenuNode::create(MenuKind::Submenu, "sub");
  auto deep = MenuNode::create(MenuKind::Item, "deep");

  // Positions refer to the children present at the time of the call. The order grows from a, c to
  // a, b, c and then to sub, a, b, c.
  ASSERT_TRUE(menu->insert(0, Nodes{a, c}));  // append
  ASSERT_TRUE(menu->insert(1, Nodes{b}));     // insert
  ASSERT_TRUE(menu->insert(0, Nodes{sub}));   // prepend
  ASSERT_TRUE(sub->insert(0, Nodes{deep}));
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"sub", "a", "b", "c"}));
  EXPECT_EQ(b->parent(), menu);

  // Direct children are found before grandchildren; keys find any node of the tree.
  EXPECT_EQ(menu->find("deep"), deep);
  EXPECT_EQ(menu->find("nothing"), nullptr);
  // The id is text chosen by the caller, while the key is a number the node itself carries.
  EXPECT_EQ(menu->find_key(deep->key()).get(), deep.get());

  EXPECT_TRUE(menu->remove(*b));
  // The second removal reports false because b is no longer a child.
  EXPECT_FALSE(menu->remove(*b));
  EXPECT_EQ(b->parent(), nullptr);
  // Removing by position hands the node back, and a position past the end gives null instead of an
  // error.
  EXPECT_EQ(menu->remove_at(0), sub);
  EXPECT_EQ(menu->remove_at(5), nullptr);
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"a", "c"}));
  // A removed item may go elsewhere.
  EXPECT_TRUE(sub->insert(1, Nodes{b}));
}

TEST(MenuModel, InsertRefusesWhatWouldBreakTheTreeAndChangesNothing) {
  auto menu = MenuNode::create(MenuKind::Menu, "root");
  auto sub = MenuNode::create(MenuKind::Submenu, "sub");
  auto inner = MenuNode::create(MenuKind::Submenu, "inner");
  auto item = MenuNode::create(MenuKind::Item, "item");
  auto fresh = MenuNode::create(MenuKind::Item, "fresh");
  // The tree is now menu, sub, inner, item, each inside the one before it.
  ASSERT_TRUE(menu->insert(0, Nodes{sub}));
  ASSERT_TRUE(sub->insert(0, Nodes{inner}));
  ASSERT_TRUE(inner->insert(0, Nodes{item}));

  // A chain just over the depth limit.
  std::shared_ptr<MenuNode> tall = MenuNode::create(MenuKind::Submenu, "tall");
  // Each pass wraps the chain so far in a new submenu, so tall ends up as the top of kMaxMenuDepth
  // nested submenus. Placing it under inner, which is already nested, must exceed the limit.
  for (std::size_t level = 1; level < kMaxMenuDepth; ++level) {
    auto next = MenuNode::create(MenuKind::Submenu, "");
    ASSERT_TRUE(next->insert(0, Nodes{tall}));
    tall = next;
  }

  // The rows share one tree and the same fresh item. That works only because a refused insert
  // leaves no trace: a row that wrongly succeeded would alter what later rows see.
  const struct {
    const char* name;
    std::shared_ptr<MenuNode> parent;
    std::size_t position;
    Nodes items;
    const char* error;
  } cases[] = {
      {"into an item", item, 0, {fresh}, "a MenuItem holds no items"},
      {"past the end", menu, 2, {fresh}, "position 2 is out of range: the menu has 1 items"},
      {"a menu as item",
       sub,
       0,
       {MenuNode::create(MenuKind::Menu, "m")},
       "a menu cannot be an item; use a submenu"},
      {"twice", sub, 0, {fresh, fresh}, "the item \"fresh\" is given twice"},
      {"already placed", menu, 0, {item}, "the item \"item\" is already in a menu"},
      {"cycle", inner, 0, {sub}, "already in a menu"},
      {"too deep", inner, 0, {tall}, "menus nest at most 16 levels deep"},
  };
  for (const auto& c : cases) {
    const auto before = ids(*c.parent);
    auto inserted = c.parent->insert(c.position, c.items);
    ASSERT_FALSE(inserted) << c.name;
    EXPECT_NE(inserted.error().message.find(c.error), std::string::npos)
        << c.name << ": " << inserted.error().message;
    EXPECT_EQ(ids(*c.parent), before) << c.name;
  }
  // In the "twice" row the first copy of fresh would be acceptable by itself. It still has no
  // parent, so the list was not inserted partway.
  EXPECT_EQ(fresh->parent(), nullptr);

  // A detached submenu still cannot take in one of its own ancestors.
  auto top = menu->remove_at(0);
  ASSERT_EQ(top, sub);
  // In the "cycle" row sub was refused merely for already having a parent. Now that it is
  // detached, only the search through inner's ancestors can find it, since inner still sits inside
  // sub.
  auto cycle = inner->insert(0, Nodes{sub});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message, "the submenu \"sub\" cannot contain itself");
}

TEST(MenuModel, SnapshotCarriesStateAndLeavesOutMacosOnlyItems) {
  auto menu = MenuNode::create(MenuKind::Menu, "root");
  auto check = MenuNode::create(MenuKind::Check, "check");
  check->text = "Check me";
  check->checked = true;
  check->enabled = false;
  check->accelerator = *parse_accelerator("CmdOrCtrl+Shift+K");
  auto copy = MenuNode::create(MenuKind::Predefined, "");
  copy->predefined = PredefinedItem::Copy;
  // Its predefined field is left alone, and the snapshot shows a separator for it, so that is the
  // default.
  auto separator = MenuNode::create(MenuKind::Predefined, "");
  auto services = MenuNode::create(MenuKind::Predefined, "");
  services->predefined = PredefinedItem::Services;
  auto plain = MenuNode::create(MenuKind::Item, "plain");
  plain->checked = true;  // only check items show a check mark
  ASSERT_TRUE(menu->insert(0, Nodes{check, copy, separator, services, plain}));

  const platform::MenuEntry entry = menu->snapshot();
  using Kind = platform::MenuEntry::Kind;
  EXPECT_EQ(entry.kind, Kind::Menu);
  // Five nodes went in and four come out. The services item is left out, so plain moves from index
  // 4 to 3.
  ASSERT_EQ(entry.children.size(), 4u);
  EXPECT_EQ(entry.children[0].kind, Kind::Check);
  EXPECT_TRUE(entry.children[0].checked);
  EXPECT_FALSE(entry.children[0].enabled);
  ASSERT_TRUE(entry.children[0].accelerator);
  EXPECT_EQ(accelerator_text(*entry.children[0].accelerator), "<Control><Shift>k");
  // The key is carried over unchanged, so an entry can be traced back to its node with find_key.
  EXPECT_EQ(entry.children[0].key, check->key());
  // The copy node was given no text, so the label comes from its predefined kind.
  EXPECT_EQ(entry.children[1].text, "Copy");
  EXPECT_EQ(entry.children[2].kind, Kind::Separator);
  EXPECT_EQ(entry.children[3].id, "plain");
  EXPECT_FALSE(entry.children[3].checked);
  // Nodes without an id get their unique number.
  EXPECT_EQ(copy->id(), std::to_string(copy->key()));
}

TEST(MenuModel, DefaultMenuHasTheUsualSubmenus) {
  auto menu = create_default_menu("Corvanta");
  std::vector<std::string> titles;
  for (const auto& child : menu->children()) titles.push_back(child->text);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // Index 1 is the Edit submenu, as the order of the titles just checked shows. Its items are
  // compared by predefined name, not by label.
  const auto& edit = menu->children()[1]->children();
  std::vector<std::string_view> items;
  for (const auto& item : edit) items.push_back(predefined_item_name(item->predefined));
  EXPECT_EQ(items, (std::vector<std::string_view>{"Undo", "Redo", "Separator", "Cut", "Copy",
                                                  "Paste", "Separator", "SelectAll"}));
  // The application name passed in appears in the first item of Help, at index 4.
  EXPECT_EQ(menu->children()[4]->children()[0]->text, "About Corvanta");
}

TEST(MenuModel, NamesRoundTrip) {
  for (auto kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Item, MenuKind::Check,
                    MenuKind::Icon, MenuKind::Predefined})
    EXPECT_EQ(menu_kind_named(menu_kind_name(kind)), kind);
  EXPECT_EQ(menu_kind_named("menuitem"), std::nullopt);
  // The loop relies on the enum values running from 0 without gaps and ending with
  // BringAllToFront. A value added after it would not be tested until this bound is changed.
  for (int i = 0; i <= static_cast<int>(PredefinedItem::BringAllToFront); ++i) {
    const auto item = static_cast<PredefinedItem>(i);
    EXPECT_EQ(predefined_item_named(predefined_item_name(item)), item);
  }
  EXPECT_EQ(predefined_item_named("Print"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::bridge
