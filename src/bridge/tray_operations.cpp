#include <fmt/format.h>

#include "bridge/menu_model.h"
#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"

// Tray items as page resources. Each is its own item in the status area, apart from the shell's
// own tray, which no page can reach: ids name only the page's own items. The JSON of each
// operation is in docs/page-api.md.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

std::unexpected<Error> invalid(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

Result<std::shared_ptr<PageTrayItem>> tray_of(const Invocation& call) {
  auto rid = rid_arg(call.args, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto item = call.page->resources()->get<PageTrayItem>(*rid);
  if (!item) return invalid_resource(*rid);
  return item;
}

Result<std::shared_ptr<MenuNode>> menu_of(const Invocation& call, const json& object) {
  auto it = object.find("menu");
  if (it == object.end() || it->is_null()) return std::shared_ptr<MenuNode>();
  if (!it->is_number_unsigned()) return invalid("invalid argument `menu`: expected a resource id");
  const auto rid = it->get<std::uint32_t>();
  auto node = call.page->resources()->get<MenuNode>(rid);
  if (!node) return invalid_resource(rid);
  if (!node->is_container()) return invalid("only a Menu or a Submenu can be a tray menu");
  return node;
}

Result<void> required_bool(const json& args, std::string_view name, bool& out) {
  auto value = optional_bool_arg(args, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return invalid(fmt::format("invalid argument `{}`: expected true or false", name));
  out = **value;
  return {};
}

using TrayChange = Result<void> (*)(const Invocation&, PageTrayItem&);

// Changes one item and shows the result.
ImmediateOperation change(TrayChange apply) {
  return [apply](const Invocation& call) -> Result<json> {
    auto item = tray_of(call);
    if (!item) return std::unexpected(item.error());
    if (auto applied = apply(call, **item); !applied) return std::unexpected(applied.error());
    if (auto shown = page_ui(call)->update_tray(**item); !shown)
      return std::unexpected(shown.error());
    return nullptr;
  };
}

Result<void> set_icon(const Invocation& call, PageTrayItem& item) {
  auto icon = image_arg(call, call.args, "icon");
  if (!icon) return std::unexpected(icon.error());
  item.state.icon = icon->value_or(platform::Image{});
  return {};
}

Result<void> set_text(const json& args, std::string_view name, std::string& out) {
  auto text = optional_string_arg(args, name);
  if (!text) return std::unexpected(text.error());
  out = text->value_or("");
  return {};
}

}  // namespace

void register_tray_operations(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:tray|new", ImmediateOperation([](const Invocation& call) -> Result<json> {
        const json options = call.args.value("options", json::object());
        if (!options.is_object()) return invalid("invalid argument `options`: expected an object");
        auto id = optional_string_arg(options, "id");
        if (!id) return std::unexpected(id.error());
        std::uint32_t handler = 0;
        if (call.args.contains("handler") && !call.args["handler"].is_null()) {
          auto channel = channel_arg(call.args, "handler");
          if (!channel) return std::unexpected(channel.error());
          if (!call.page->channel(*channel)) return invalid("too many channels in this page");
          handler = *channel;
        }
        auto ui = page_ui(call);
        // Without an id the item gets the next free number of this page.
        std::string name = id->value_or("");
        const bool numbered = name.empty();
        for (unsigned n = 1; numbered && (name.empty() || ui->tray(name)); ++n)
          name = std::to_string(n);

        auto item = std::make_shared<PageTrayItem>(call.app, name, handler);
        auto icon = image_arg(call, options, "icon");
        if (!icon) return std::unexpected(icon.error());
        item->state.icon = icon->value_or(platform::Image{});
        auto menu = menu_of(call, options);
        if (!menu) return std::unexpected(menu.error());
        item->menu = *menu;
        for (auto [field, target] :
             {std::pair{"tooltip", &item->state.tooltip}, std::pair{"title", &item->state.title}})
          if (auto set = set_text(options, field, *target); !set)
            return std::unexpected(set.error());
        for (auto [field, target] :
             {std::pair{"iconAsTemplate", &item->state.icon_is_template},
              std::pair{"menuOnLeftClick", &item->state.menu_on_left_click},
              std::pair{"showMenuOnLeftClick", &item->state.menu_on_left_click}}) {
          auto value = optional_bool_arg(options, field);
          if (!value) return std::unexpected(value.error());
          if (*value) *target = **value;
        }
        auto temp_dir = optional_string_arg(options, "tempDirPath");
        if (!temp_dir) return std::unexpected(temp_dir.error());
        item->temp_dir_path = *temp_dir;

        auto added = ui->add_tray(item);
        if (!added) return std::unexpected(added.error());
        const std::uint32_t rid = call.page->resources()->add(item);
        ui->remember_tray_handle(name, rid);
        return json::array({rid, name});
      }));
  bridge.set_operation("plugin:tray|get_by_id",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto id = string_arg(call.args, "id");
                         if (!id) return std::unexpected(id.error());
                         auto rid = page_ui(call)->tray_handle(*id);
                         if (!rid) return nullptr;
                         return *rid;
                       }));
  bridge.set_operation(
      "plugin:tray|remove_by_id", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto id = string_arg(call.args, "id");
        if (!id) return std::unexpected(id.error());
        auto rid = page_ui(call)->tray_handle(*id);
        if (!rid)
          return fail(Error::Kind::NotFound, fmt::format("no tray item with the id \"{}\"", *id));
        // The handle owns the item: closing it withdraws the item.
        call.page->resources()->close(*rid);
        return nullptr;
      }));
  bridge.set_operation("plugin:tray|set_icon", change(set_icon));
  bridge.set_operation("plugin:tray|set_menu",
                       change([](const Invocation& call, PageTrayItem& item) -> Result<void> {
                         auto menu = menu_of(call, call.args);
                         if (!menu) return std::unexpected(menu.error());
                         item.menu = *menu;
                         return {};
                       }));
  bridge.set_operation("plugin:tray|set_tooltip",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return set_text(call.args, "tooltip", item.state.tooltip);
                       }));
  bridge.set_operation("plugin:tray|set_title",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return set_text(call.args, "title", item.state.title);
                       }));
  bridge.set_operation("plugin:tray|set_visible",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return required_bool(call.args, "visible", item.state.visible);
                       }));
  bridge.set_operation("plugin:tray|set_temp_dir_path",
                       change([](const Invocation& call, PageTrayItem& item) -> Result<void> {
                         auto path = optional_string_arg(call.args, "path");
                         if (!path) return std::unexpected(path.error());
                         item.temp_dir_path = *path;
                         return {};
                       }));
  bridge.set_operation("plugin:tray|set_icon_as_template",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return required_bool(call.args, "asTemplate", item.state.icon_is_template);
                       }));
  bridge.set_operation("plugin:tray|set_icon_with_as_template",
                       change([](const Invocation& call, PageTrayItem& item) -> Result<void> {
                         bool as_template = false;
                         if (auto ok = required_bool(call.args, "asTemplate", as_template); !ok)
                           return ok;
                         if (auto ok = set_icon(call, item); !ok) return ok;
                         item.state.icon_is_template = as_template;
                         return {};
                       }));
  bridge.set_operation("plugin:tray|set_show_menu_on_left_click",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return required_bool(call.args, "onLeft", item.state.menu_on_left_click);
                       }));
}

}  // namespace corvanta::bridge
