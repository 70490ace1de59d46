#include <fmt/format.h>

#include "base/try.h"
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
  const std::uint32_t rid = TRY(id_arg(call.args, "rid"));
  auto item = call.page->resources()->get<PageTrayItem>(rid);
  if (!item) return invalid_resource(rid);
  return item;
}

Result<std::shared_ptr<MenuNode>> menu_of(const Invocation& call, const json& object) {
  auto it = object.find("menu");
  if (it == object.end() || it->is_null()) return std::shared_ptr<MenuNode>();
  const std::uint32_t rid = TRY(id_arg(object, "menu"));
  auto node = call.page->resources()->get<MenuNode>(rid);
  if (!node) return invalid_resource(rid);
  if (!node->is_container()) return invalid("only a Menu or a Submenu can be a tray menu");
  return node;
}

Result<void> required_bool(const json& args, std::string_view name, bool& out) {
  out = TRY(bool_arg(args, name));
  return {};
}

using TrayChange = Result<void> (*)(const Invocation&, PageTrayItem&);

// Changes one item and shows the result.
ImmediateOperation change(TrayChange apply) {
  return [apply](const Invocation& call) -> Result<json> {
    auto item = TRY(tray_of(call));
    TRY(apply(call, *item));
    TRY(page_ui(call)->update_tray(*item));
    return nullptr;
  };
}

Result<void> set_icon(const Invocation& call, PageTrayItem& item) {
  item.state.icon = TRY(image_arg(call, call.args, "icon")).value_or(platform::Image{});
  return {};
}

Result<void> set_text(const json& args, std::string_view name, std::string& out) {
  out = TRY(optional_text_arg(args, name)).value_or("");
  return {};
}

}  // namespace

void register_tray_operations(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:tray|new", ImmediateOperation([](const Invocation& call) -> Result<json> {
        const json options = TRY(optional_object_arg(call.args, "options"));
        auto id = TRY(optional_string_arg(options, "id"));
        std::uint32_t handler = 0;
        if (call.args.contains("handler") && !call.args["handler"].is_null()) {
          handler = TRY(channel_arg(call.args, "handler"));
          if (!call.page->channel(handler)) return invalid("too many channels in this page");
        }
        auto ui = page_ui(call);
        // Without an id the item gets the next free number of this page.
        std::string name = id.value_or("");
        const bool numbered = name.empty();
        for (unsigned n = 1; numbered && (name.empty() || ui->tray(name)); ++n)
          name = std::to_string(n);

        auto item = std::make_shared<PageTrayItem>(call.app, name, handler);
        item->state.icon = TRY(image_arg(call, options, "icon")).value_or(platform::Image{});
        item->menu = TRY(menu_of(call, options));
        for (auto [field, target] :
             {std::pair{"tooltip", &item->state.tooltip}, std::pair{"title", &item->state.title}})
          TRY(set_text(options, field, *target));
        for (auto [field, target] :
             {std::pair{"iconAsTemplate", &item->state.icon_is_template},
              std::pair{"menuOnLeftClick", &item->state.menu_on_left_click},
              std::pair{"showMenuOnLeftClick", &item->state.menu_on_left_click}}) {
          if (auto value = TRY(optional_bool_arg(options, field))) *target = *value;
        }
        item->temp_dir_path = TRY(optional_string_arg(options, "tempDirPath"));

        TRY(ui->add_tray(item));
        const std::uint32_t rid = call.page->resources()->add(item);
        ui->remember_tray_handle(name, rid);
        return json::array({rid, name});
      }));
  bridge.set_operation("plugin:tray|get_by_id",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto rid = page_ui(call)->tray_handle(TRY(string_arg(call.args, "id")));
                         if (!rid) return nullptr;
                         return *rid;
                       }));
  bridge.set_operation(
      "plugin:tray|remove_by_id", ImmediateOperation([](const Invocation& call) -> Result<json> {
        const std::string id = TRY(string_arg(call.args, "id"));
        auto rid = page_ui(call)->tray_handle(id);
        if (!rid)
          return fail(Error::Kind::NotFound, fmt::format("no tray item with the id \"{}\"", id));
        // The handle owns the item: closing it withdraws the item.
        call.page->resources()->close(*rid);
        return nullptr;
      }));
  bridge.set_operation("plugin:tray|set_icon", change(set_icon));
  bridge.set_operation("plugin:tray|set_menu",
                       change([](const Invocation& call, PageTrayItem& item) -> Result<void> {
                         item.menu = TRY(menu_of(call, call.args));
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
                         item.temp_dir_path = TRY(optional_string_arg(call.args, "path"));
                         return {};
                       }));
  bridge.set_operation("plugin:tray|set_icon_as_template",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return required_bool(call.args, "asTemplate", item.state.icon_is_template);
                       }));
  bridge.set_operation("plugin:tray|set_icon_with_as_template",
                       change([](const Invocation& call, PageTrayItem& item) -> Result<void> {
                         const bool as_template = TRY(bool_arg(call.args, "asTemplate"));
                         TRY(set_icon(call, item));
                         item.state.icon_is_template = as_template;
                         return {};
                       }));
  bridge.set_operation("plugin:tray|set_show_menu_on_left_click",
                       change([](const Invocation& call, PageTrayItem& item) {
                         return required_bool(call.args, "onLeft", item.state.menu_on_left_click);
                       }));
}

}  // namespace corvanta::bridge
