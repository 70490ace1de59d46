#include <fmt/format.h>

#include <algorithm>

#include "base/try.h"
#include "bridge/menu_model.h"
#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"

// Menus as page resources: menus, submenus and items made with `new`, arranged with the tree
// operations, shown as a window's menu bar or as a context menu. A change to a menu that is
// shown shows at once. The JSON of each operation is in docs/page-api.md.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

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
  if (!kind.is_null()) {
    const MenuKind expected = TRY(kind_arg(kind));
    if (expected != node->kind())
      return invalid(fmt::format("the resource {} is a {}, not a {}", rid,
                                 menu_kind_name(node->kind()), menu_kind_name(expected)));
  }
  return node;
}

Result<std::shared_ptr<MenuNode>> target(const Invocation& call) {
  return node_of(call, TRY(id_arg(call.args, "rid")), call.args.value("kind", json()));
}

// An item as pages name one: [rid, kind] or a bare resource id.
Result<std::shared_ptr<MenuNode>> item_ref(const Invocation& call, const json& value) {
  if (value.is_number_unsigned()) return node_of(call, value.get<std::uint32_t>(), json());
  if (value.is_array() && value.size() == 2 && value[0].is_number_unsigned())
    return node_of(call, value[0].get<std::uint32_t>(), value[1]);
  return invalid("invalid menu item: expected [rid, kind]");
}

Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const Invocation& call,
                                                         const json& value) {
  if (!value.is_array()) return invalid_argument("items", "an array of items");
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const json& entry : value) items.push_back(TRY(item_ref(call, entry)));
  return items;
}

Result<std::size_t> position_arg(const json& args) {
  auto it = args.find("position");
  if (it == args.end() || !it->is_number_unsigned())
    return invalid_argument("position", "a position from 0");
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// A predefined item is named ("Copy") or named with details ({"About": {...}}).
Result<void> apply_predefined(MenuNode& node, const json& value) {
  std::string name;
  json details;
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
  node.predefined = *item;
  if (*item == PredefinedItem::About && details.is_object()) {
    std::string text;
    for (const char* field : {"name", "version", "comments", "copyright", "website"}) {
      auto it = details.find(field);
      if (it == details.end() || !it->is_string() || it->get<std::string>().empty()) continue;
      const std::string value = TRY(text_arg(details, field));
      if (!text.empty()) text += '\n';
      text += value;
    }
    node.about_text = std::move(text);
  }
  return {};
}

Result<void> apply_options(const Invocation& call, MenuNode& node, const json& options) {
  if (auto text = TRY(optional_text_arg(options, "text"))) node.text = std::move(*text);
  node.enabled = TRY(optional_bool_arg(options, "enabled")).value_or(true);
  node.checked = TRY(optional_bool_arg(options, "checked")).value_or(false);
  if (auto accelerator = TRY(optional_string_arg(options, "accelerator")))
    node.accelerator = TRY(parse_accelerator(*accelerator));
  if (node.kind() == MenuKind::Icon) node.icon = TRY(image_arg(call, options, "icon"));
  if (node.kind() == MenuKind::Predefined)
    TRY(apply_predefined(node, options.value("item", json("Separator"))));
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

using NodeOperation = Result<json> (*)(const Invocation&, PageUi&, MenuNode&);

// An operation on one menu resource; a change is shown wherever the page shows its menus.
ImmediateOperation on_node(NodeOperation operation, bool changes) {
  return [operation, changes](const Invocation& call) -> Result<json> {
    auto node = TRY(target(call));
    auto ui = page_ui(call);
    auto answer = operation(call, *ui, *node);
    if (answer && changes) ui->refresh();
    return answer;
  };
}

Result<json> insert_items(const Invocation& call, MenuNode& node, std::size_t position) {
  auto items = TRY(items_arg(call, call.args.value("items", json())));
  TRY(node.insert(position, items));
  return nullptr;
}

Result<std::string> window_label_arg(const Invocation& call, std::string_view name) {
  return TRY(optional_string_arg(call.args, name)).value_or(call.request.window_label);
}

Result<json> set_as_menu_bar(const Invocation& call, const std::string& window_label) {
  auto node = TRY(target(call));
  if (node->kind() != MenuKind::Menu) return invalid("only a Menu can be a menu bar");
  TRY(page_ui(call)->set_window_menu(window_label, node));
  return nullptr;
}

void register_tree(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:menu|append",
      on_node([](const Invocation& call, PageUi&,
                 MenuNode& node) { return insert_items(call, node, node.children().size()); },
              true));
  bridge.set_operation("plugin:menu|prepend",
                       on_node([](const Invocation& call, PageUi&,
                                  MenuNode& node) { return insert_items(call, node, 0); },
                               true));
  bridge.set_operation("plugin:menu|insert",
                       on_node(
                           [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
                             return insert_items(call, node, TRY(position_arg(call.args)));
                           },
                           true));
  bridge.set_operation(
      "plugin:menu|remove",
      on_node(
          [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
            auto item = TRY(item_ref(call, call.args.value("item", json())));
            if (!node.remove(*item))
              return invalid(fmt::format("\"{}\" is not an item of \"{}\"", item->id(), node.id()));
            return nullptr;
          },
          true));
  bridge.set_operation("plugin:menu|remove_at",
                       on_node(
                           [](const Invocation& call, PageUi& ui, MenuNode& node) -> Result<json> {
                             auto removed = node.remove_at(TRY(position_arg(call.args)));
                             if (!removed) return nullptr;
                             return ui.reference(removed);
                           },
                           true));
  bridge.set_operation(
      "plugin:menu|items",
      on_node(
          [](const Invocation&, PageUi& ui, MenuNode& node) -> Result<json> {
            if (!node.is_container())
              return invalid(fmt::format("a {} holds no items", menu_kind_name(node.kind())));
            json out = json::array();
            for (const auto& child : node.children()) out.push_back(ui.reference(child));
            return out;
          },
          false));
  bridge.set_operation("plugin:menu|get",
                       on_node(
                           [](const Invocation& call, PageUi& ui, MenuNode& node) -> Result<json> {
                             auto found = node.find(TRY(string_arg(call.args, "id")));
                             if (!found) return nullptr;
                             return ui.reference(found);
                           },
                           false));
}

void register_state(PageBridge& bridge) {
  bridge.set_operation("plugin:menu|text",
                       on_node(
                           [](const Invocation&, PageUi&, MenuNode& node) -> Result<json> {
                             TRY(has_text(node));
                             if (node.kind() == MenuKind::Predefined && node.text.empty())
                               return std::string(predefined_item_text(node.predefined));
                             return node.text;
                           },
                           false));
  bridge.set_operation("plugin:menu|set_text",
                       on_node(
                           [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
                             TRY(has_text(node));
                             node.text = TRY(text_arg(call.args, "text"));
                             return nullptr;
                           },
                           true));
  bridge.set_operation("plugin:menu|is_enabled",
                       on_node([](const Invocation&, PageUi&,
                                  MenuNode& node) -> Result<json> { return node.enabled; },
                               false));
  bridge.set_operation("plugin:menu|set_enabled",
                       on_node(
                           [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
                             node.enabled = TRY(bool_arg(call.args, "enabled"));
                             return nullptr;
                           },
                           true));
  bridge.set_operation(
      "plugin:menu|set_accelerator",
      on_node(
          [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
            if (node.is_container())
              return invalid(fmt::format("a {} has no accelerator", menu_kind_name(node.kind())));
            auto text = TRY(optional_string_arg(call.args, "accelerator"));
            if (!text) {
              node.accelerator.reset();
              return nullptr;
            }
            node.accelerator = TRY(parse_accelerator(*text));
            return nullptr;
          },
          true));
  bridge.set_operation("plugin:menu|is_checked",
                       on_node(
                           [](const Invocation&, PageUi&, MenuNode& node) -> Result<json> {
                             if (node.kind() != MenuKind::Check)
                               return invalid("only a Check item has a checked state");
                             return node.checked;
                           },
                           false));
  bridge.set_operation("plugin:menu|set_checked",
                       on_node(
                           [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
                             if (node.kind() != MenuKind::Check)
                               return invalid("only a Check item has a checked state");
                             node.checked = TRY(bool_arg(call.args, "checked"));
                             return nullptr;
                           },
                           true));
  bridge.set_operation("plugin:menu|set_icon",
                       on_node(
                           [](const Invocation& call, PageUi&, MenuNode& node) -> Result<json> {
                             if (node.kind() != MenuKind::Icon)
                               return invalid("only an Icon item has an icon");
                             node.icon = TRY(image_arg(call, call.args, "icon"));
                             return nullptr;
                           },
                           true));
}

}  // namespace

void register_menu_operations(PageBridge& bridge) {
  bridge.set_operation("plugin:menu|new",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         const MenuKind kind = TRY(kind_arg(call.args.value("kind", json())));
                         const json options = TRY(optional_object_arg(call.args, "options"));
                         auto id = TRY(optional_string_arg(options, "id"));
                         auto node = MenuNode::create(kind, id.value_or(""));
                         TRY(apply_options(call, *node, options));
                         if (call.args.contains("handler") && !call.args["handler"].is_null()) {
                           const std::uint32_t channel = TRY(channel_arg(call.args, "handler"));
                           if (!call.page->channel(channel))
                             return invalid("too many channels in this page");
                           node->handler = channel;
                         }
                         return json::array({page_ui(call)->handle_of(node), node->id()});
                       }));
  bridge.set_operation("plugin:menu|create_default",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto node = create_default_menu(call.app.config().product_name);
                         return json::array({page_ui(call)->handle_of(node), node->id()});
                       }));
  register_tree(bridge);
  register_state(bridge);

  bridge.set_operation("plugin:menu|set_as_window_menu",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return set_as_menu_bar(call, TRY(window_label_arg(call, "window")));
                       }));
  // Linux has no application-wide menu bar: the main window's menu bar stands in for it.
  bridge.set_operation(
      "plugin:menu|set_as_app_menu", ImmediateOperation([](const Invocation& call) -> Result<json> {
        const auto& windows = call.app.config().windows;
        return set_as_menu_bar(call, windows.empty() ? std::string("main") : windows.front().label);
      }));
  bridge.set_operation(
      "plugin:menu|popup", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto node = TRY(target(call));
        if (!node->is_container()) return invalid("only a Menu or a Submenu can pop up");
        const std::string label = TRY(window_label_arg(call, "window"));
        std::optional<platform::Point> at;
        if (auto it = call.args.find("at"); it != call.args.end() && !it->is_null()) {
          if (!it->is_object() || !it->contains("x") || !it->contains("y") ||
              !it->at("x").is_number() || !it->at("y").is_number())
            return invalid_argument("at", "{x, y}");
          // Far outside any screen either way; the clamp keeps the conversion defined.
          auto coordinate = [](double value) {
            return static_cast<int>(std::clamp(value, -1e6, 1e6));
          };
          at = platform::Point{coordinate(it->at("x").get<double>()),
                               coordinate(it->at("y").get<double>())};
        }
        TRY(page_ui(call)->popup(label, node, at));
        return nullptr;
      }));
  for (const char* key :
       {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp"})
    bridge.set_operation(key, ImmediateOperation([](const Invocation&) -> Result<json> {
                           return fail(Error::Kind::Unsupported, "not supported on this platform");
                         }));
}

}  // namespace corvanta::bridge
