/*
 * Carries out what pages ask of menus: JSON arguments become changes to a tree of shared MenuNode
 * objects, and the answer is JSON or an error. An operation on an existing node first resolves the
 * resource id and the claimed kind to a Target, then refuses a kind that does not fit where that
 * matters, and then reads or changes the node. After a change the PageUi is refreshed, so the node
 * must hold its new state by then. Creation ends the other way round: the node is built and filled
 * first, and the page gets a handle to it last.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/try.h"
#include "bridge/menu_model.h"
#include "bridge/page_operations.h"
#include "bridge/page_ui.h"

// Menus as page resources: menus, submenus and items made with `new`, arranged with the tree
// operations, shown as a window's menu bar or as a context menu. A change to a menu that is
// shown shows at once. The JSON of each operation is in docs/page-api.md.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

// Returns a bare unexpected, which converts to whatever Result type the calling function has.
std::unexpected<Error> invalid(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

Result<MenuKind> kind_arg(const json& value) {
  if (!value.is_string()) return invalid_argument("kind", "a menu kind");
  auto kind = menu_kind_named(value.get<std::string>());
  if (!kind) return invalid(fmt::format("unknown menu kind \"{}\"", value.get<std::string>()));
  return *kind;
}

// The node behind a resource id, checked against the kind the page says it is, if it says one.
Result<std::shared_ptr<MenuNode>> node_of(const Invocation& call, std::uint32_t rid,
                                          const json& kind) {
  auto node = call.page->resources()->get<MenuNode>(rid);
  if (!node) return invalid_resource(rid);
  // A null kind skips the comparison. Otherwise the two must agree: a Check node under id 7 that
  // the page calls a Submenu is refused, with both kinds in the message.
  if (!kind.is_null()) {
    const MenuKind expected = TRY(kind_arg(kind));
    if (expected != node->kind())
      return invalid(fmt::format("the resource {} is a {}, not a {}", rid,
                                 menu_kind_name(node->kind()), menu_kind_name(expected)));
  }
  return node;
}

// An item as pages name one: [rid, kind] or a bare resource id.
Result<std::shared_ptr<MenuNode>> item_ref(const Invocation& call, const json& value) {
  // A bare id carries no kind, so null is passed on and node_of compares nothing. A negative
  // number or a fraction is not unsigned and falls through to the error at the end.
  if (value.is_number_unsigned()) return node_of(call, value.get<std::uint32_t>(), json());
  if (value.is_array() && value.size() == 2 && value[0].is_number_unsigned())
    return node_of(call, value[0].get<std::uint32_t>(), value[1]);
  return invalid("invalid menu item: expected [rid, kind]");
}

// The first entry that does not resolve ends the call with its error, so a caller never has a
// partial list to insert. The array's order is kept.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const Invocation& call,
                                                         const json& value) {
  if (!value.is_array()) return invalid_argument("items", "an array of items");
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const json& entry : value) items.push_back(TRY(item_ref(call, entry)));
  return items;
}

// A predefined item is named ("Copy") or named with details ({"About": {...}}).
Result<void> apply_predefined(MenuNode& node, const json& value) {
  std::string name;
  json details;
  // Both forms yield a name, and only the object form fills `details`. The size check matters
  // because begin() reads a single entry: with two keys, one would be dropped silently.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
    details = value.begin().value();
  } else {
    return invalid("invalid option `item`: expected the name of a predefined item");
  }
  auto item = predefined_item_named(name);
  if (!item) return invalid(fmt::format("unknown predefined item \"{}\"", name));
  // The name has been checked by now, so an unknown one leaves the node as it was.
  node.predefined = *item;
  // Details given for another item, or that are not an object, are ignored without an error.
  if (*item == PredefinedItem::About && details.is_object()) {
    std::string text;
    // This list fixes the order of the lines, whatever the order in the JSON: {"version": ...,
    // "name": ...} still gives the name, a newline, then the version.
    for (const char* field : {"name", "version", "comments", "copyright", "website"}) {
      auto it = details.find(field);
      // Missing, empty and non-text fields are skipped, so they neither fail the call nor leave a
      // blank line.
      if (it == details.end() || !it->is_string() || it->get<std::string>().empty()) continue;
      const std::string value = TRY(text_arg(details, field));
      if (!text.empty()) text += '\n';
      text += value;
    }
    node.about_text = std::move(text);
  }
  return {};
}

// Fills a fresh node for menu_new, before the page has a handle to it. An error part way through
// therefore discards the node together with the options already applied.
Result<void> apply_options(const Invocation& call, MenuNode& node, const json& options) {
  // An absent text leaves the node's text alone, while enabled and checked are written in any
  // case, with true and false as their defaults.
  if (auto text = TRY(optional_text_arg(options, "text"))) node.text = std::move(*text);
  node.enabled = TRY(optional_bool_arg(options, "enabled")).value_or(true);
  node.checked = TRY(optional_bool_arg(options, "checked")).value_or(false);
  if (auto accelerator = TRY(optional_string_arg(options, "accelerator")))
    node.accelerator = TRY(parse_accelerator(*accelerator));
  if (node.kind() == MenuKind::Icon) node.icon = TRY(image_arg(call, options, "icon"));
  if (node.kind() == MenuKind::Predefined)
    TRY(apply_predefined(node, options.value("item", json("Separator"))));
  // Items given to a node that is no container are ignored. For a container they are all resolved
  // first, then inserted in one call after its last child.
  if (node.is_container() && options.contains("items")) {
    auto items = TRY(items_arg(call, options["items"]));
    TRY(node.insert(node.children().size(), items));
  }
  return {};
}

Result<void> has_text(const MenuNode& node) {
  if (node.kind() == MenuKind::Menu) return invalid("a Menu has no text");
  return {};
}

// Guards reading as well as writing, so asking another kind for its checked state is an error and
// not a plain false.
Result<void> is_check(const MenuNode& node) {
  if (node.kind() != MenuKind::Check) return invalid("only a Check item has a checked state");
  return {};
}

// The node an operation is about, with the page's UI; a change is shown wherever the page shows
// its menus once the operation has made it (`refresh`).
struct Target {
  std::shared_ptr<MenuNode> node;
  std::shared_ptr<PageUi> ui;
};

// Args is any argument struct with `rid` and `kind`. A node that does not resolve returns its
// error before page_ui is called.
template <typename Args>
Result<Target> target_of(const Invocation& call, const Args& args) {
  return Target{TRY(node_of(call, args.rid, args.kind)), page_ui(call)};
}

Result<json> changed(const Target& target) {
  target.ui->refresh();
  return nullptr;
}

// Append, prepend and insert differ only in the position they pass. If resolving the items or
// inserting them fails, the refresh is skipped.
Result<json> insert_items(const Invocation& call, const json& items, std::size_t position,
                          const Target& target) {
  TRY(target.node->insert(position, TRY(items_arg(call, items))));
  return changed(target);
}

// The window and app variants differ only in how they choose the label. Only a Menu will do here,
// whereas menu_popup takes any container.
Result<json> set_as_menu_bar(const Invocation& call, const std::shared_ptr<MenuNode>& node,
                             const std::string& window_label) {
  if (node->kind() != MenuKind::Menu) return invalid("only a Menu can be a menu bar");
  TRY(page_ui(call)->set_window_menu(window_label, node));
  return nullptr;
}

}  // namespace

Result<json> menu_new(const Invocation& call, const MenuNewArgs& args) {
  const MenuKind kind = TRY(kind_arg(args.kind));
  auto id = TRY(optional_string_arg(args.options, "id"));
  auto node = MenuNode::create(kind, id.value_or(""));
  TRY(apply_options(call, *node, args.options));
  if (args.handler) {
    // Asking for the channel also creates it when its id is new to the page; null means the page
    // is at its limit. The node keeps just the number.
    if (!call.page->channel(*args.handler)) return invalid("too many channels in this page");
    node->handler = *args.handler;
  }
  // The id is read back from the node and not from the options, because the page may have given
  // none.
  return json::array({page_ui(call)->handle_of(node), node->id()});
}

Result<json> menu_create_default(const Invocation& call, const MenuCreateDefaultArgs&) {
  auto node = create_default_menu(call.app.config().product_name);
  return json::array({page_ui(call)->handle_of(node), node->id()});
}

Result<json> menu_append(const Invocation& call, const MenuAppendArgs& args) {
  auto target = TRY(target_of(call, args));
  // The child count is the position after the last item: with three children, the new ones go in
  // at 3.
  return insert_items(call, args.items, target.node->children().size(), target);
}

Result<json> menu_prepend(const Invocation& call, const MenuPrependArgs& args) {
  return insert_items(call, args.items, 0, TRY(target_of(call, args)));
}

Result<json> menu_insert(const Invocation& call, const MenuInsertArgs& args) {
  return insert_items(call, args.items, args.position, TRY(target_of(call, args)));
}

Result<json> menu_remove(const Invocation& call, const MenuRemoveArgs& args) {
  auto target = TRY(target_of(call, args));
  // The item is resolved before the removal, so an unknown resource and an item that sits in some
  // other menu give different errors.
  auto item = TRY(item_ref(call, args.item));
  if (!target.node->remove(*item))
    return invalid(fmt::format("\"{}\" is not an item of \"{}\"", item->id(), target.node->id()));
  return changed(target);
}

Result<json> menu_remove_at(const Invocation& call, const MenuRemoveAtArgs& args) {
  auto target = TRY(target_of(call, args));
  // A position that yields no item is not an error: the page gets null. Otherwise it gets a
  // reference to the removed node, by which it can still name it.
  auto removed = target.node->remove_at(args.position);
  target.ui->refresh();
  if (!removed) return nullptr;
  return target.ui->reference(removed);
}

Result<json> menu_items(const Invocation& call, const MenuItemsArgs& args) {
  auto target = TRY(target_of(call, args));
  // Keeps an empty array meaning an empty container.
  if (!target.node->is_container())
    return invalid(fmt::format("a {} holds no items", menu_kind_name(target.node->kind())));
  json out = json::array();
  for (const auto& child : target.node->children()) out.push_back(target.ui->reference(child));
  return out;
}

Result<json> menu_get(const Invocation& call, const MenuGetArgs& args) {
  auto target = TRY(target_of(call, args));
  auto found = target.node->find(args.id);
  if (!found) return nullptr;
  return target.ui->reference(found);
}

Result<json> menu_text(const Invocation& call, const MenuTextArgs& args) {
  // The Target is a temporary that ends with this statement, so the reference relies on the page's
  // resources to keep the node alive while it is read.
  const MenuNode& node = *TRY(target_of(call, args)).node;
  TRY(has_text(node));
  // A Predefined item without a text of its own answers with the standard text of its item; a text
  // that was set wins.
  if (node.kind() == MenuKind::Predefined && node.text.empty())
    return std::string(predefined_item_text(node.predefined));
  return node.text;
}

Result<json> menu_set_text(const Invocation& call, const MenuSetTextArgs& args) {
  auto target = TRY(target_of(call, args));
  TRY(has_text(*target.node));
  target.node->text = args.text;
  return changed(target);
}

Result<json> menu_is_enabled(const Invocation& call, const MenuIsEnabledArgs& args) {
  return TRY(target_of(call, args)).node->enabled;
}

Result<json> menu_set_enabled(const Invocation& call, const MenuSetEnabledArgs& args) {
  auto target = TRY(target_of(call, args));
  target.node->enabled = args.enabled;
  return changed(target);
}

Result<json> menu_set_accelerator(const Invocation& call, const MenuSetAcceleratorArgs& args) {
  auto target = TRY(target_of(call, args));
  MenuNode& node = *target.node;
  // Checked before the accelerator is looked at, so a container is refused even when the request
  // is to clear it.
  if (node.is_container())
    return invalid(fmt::format("a {} has no accelerator", menu_kind_name(node.kind())));
  // No accelerator means clear the present one. One that does not parse returns before the
  // assignment, so the old one stays.
  if (args.accelerator)
    node.accelerator = TRY(parse_accelerator(*args.accelerator));
  else
    node.accelerator.reset();
  return changed(target);
}

Result<json> menu_is_checked(const Invocation& call, const MenuIsCheckedArgs& args) {
  const MenuNode& node = *TRY(target_of(call, args)).node;
  TRY(is_check(node));
  return node.checked;
}

Result<json> menu_set_checked(const Invocation& call, const MenuSetCheckedArgs& args) {
  auto target = TRY(target_of(call, args));
  TRY(is_check(*target.node));
  target.node->checked = args.checked;
  return changed(target);
}

Result<json> menu_set_icon(const Invocation& call, const MenuSetIconArgs& args) {
  auto target = TRY(target_of(call, args));
  if (target.node->kind() != MenuKind::Icon) return invalid("only an Icon item has an icon");
  target.node->icon = TRY(image_value(call, args.icon, "icon"));
  return changed(target);
}

Result<json> menu_set_as_window_menu(const Invocation& call, const MenuSetAsWindowMenuArgs& args) {
  // Without a `window` argument the menu goes to the window the request came from.
  return set_as_menu_bar(call, TRY(target_of(call, args)).node,
                         args.window.value_or(call.request.window_label));
}

// Linux has no application-wide menu bar: the main window's menu bar stands in for it.
Result<json> menu_set_as_app_menu(const Invocation& call, const MenuSetAsAppMenuArgs& args) {
  // The first configured window counts as the main one; the label "main" is used when none is
  // configured.
  const auto& windows = call.app.config().windows;
  return set_as_menu_bar(call, TRY(target_of(call, args)).node,
                         windows.empty() ? std::string("main") : windows.front().label);
}

Result<json> menu_popup(const Invocation& call, const MenuPopupArgs& args) {
  auto node = TRY(target_of(call, args)).node;
  if (!node->is_container()) return invalid("only a Menu or a Submenu can pop up");
  std::optional<platform::Point> at;
  // Null leaves the point empty, and popup() is then given no position. Anything else needs
  // numeric x and y.
  if (const json& point = args.at; !point.is_null()) {
    if (!point.is_object() || !point.contains("x") || !point.contains("y") ||
        !point.at("x").is_number() || !point.at("y").is_number())
      return invalid_argument("at", "{x, y}");
    // Far outside any screen either way; the clamp keeps the conversion defined.
    auto coordinate = [](double value) { return static_cast<int>(std::clamp(value, -1e6, 1e6)); };
    // The cast cuts toward zero: 12.9 becomes 12 and -3.7 becomes -3.
    at = platform::Point{coordinate(point.at("x").get<double>()),
                         coordinate(point.at("y").get<double>())};
  }
  TRY(page_ui(call)->popup(args.window.value_or(call.request.window_label), node, at));
  return nullptr;
}

// Fails whatever the arguments hold; the resource id is not even looked up.
Result<json> menu_set_as_windows_menu_for_nsapp(const Invocation&,
                                                const MenuSetAsWindowsMenuForNsappArgs&) {
  return fail(Error::Kind::Unsupported, "not supported on this platform");
}

Result<json> menu_set_as_help_menu_for_nsapp(const Invocation&,
                                             const MenuSetAsHelpMenuForNsappArgs&) {
  return fail(Error::Kind::Unsupported, "not supported on this platform");
}

}  // namespace corvanta::bridge
