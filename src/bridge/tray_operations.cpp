/*
 * Creates a page's tray items and changes them by resource id. A new item is filled from the
 * options first, then shown through PageUi, and only then entered in the page's resource table,
 * with its id recorded under its name. The setters share one path: find the item, change its
 * fields, have PageUi show the new state. Calls that name an item by its text id ask PageUi for
 * the resource id first.
 */
#include <fmt/format.h>

#include "base/try.h"
#include "bridge/menu_model.h"
#include "bridge/page_operations.h"
#include "bridge/page_ui.h"

// Tray items as page resources. Each is its own item in the status area, apart from the shell's
// own tray, which no page can reach: ids name only the page's own items. The JSON of each
// operation is in docs/page-api.md.
namespace corvanta::bridge {

using nlohmann::json;

namespace {

std::unexpected<Error> invalid(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

// The table checks the type as well, so the id of a menu or an image is refused just like an
// unknown or closed one.
Result<std::shared_ptr<PageTrayItem>> tray_of(const Invocation& call, std::uint32_t rid) {
  auto item = call.page->resources()->get<PageTrayItem>(rid);
  if (!item) return invalid_resource(rid);
  return item;
}

// No id is not an error: it gives a null menu, meaning the item has none. A single menu entry is
// refused, since only a container can be opened as a menu.
Result<std::shared_ptr<MenuNode>> menu_of(const Invocation& call,
                                          std::optional<std::uint32_t> rid) {
  if (!rid) return std::shared_ptr<MenuNode>();
  auto node = call.page->resources()->get<MenuNode>(*rid);
  if (!node) return invalid_resource(*rid);
  if (!node->is_container()) return invalid("only a Menu or a Submenu can be a tray menu");
  return node;
}

// Changes the item under `rid` and shows the result.
template <typename Change>
Result<json> change(const Invocation& call, std::uint32_t rid, Change apply) {
  // An error from `apply` returns before anything is shown. The callbacks below read their
  // arguments before they assign, so a bad icon or menu leaves the item as it was.
  auto item = TRY(tray_of(call, rid));
  TRY(apply(*item));
  TRY(page_ui(call)->update_tray(*item));
  return nullptr;
}

// A null icon becomes an empty Image, which replaces the one the item had.
Result<platform::Image> icon_of(const Invocation& call, const json& icon) {
  return TRY(image_value(call, icon, "icon")).value_or(platform::Image{});
}

}  // namespace

Result<json> tray_new(const Invocation& call, const TrayNewArgs& args) {
  const json& options = args.options;
  auto id = TRY(optional_string_arg(options, "id"));
  // 0 is stored when the page gave no handler. A given one must get its channel now, so that a
  // refusal comes before any item is made.
  const std::uint32_t handler = args.handler.value_or(0);
  if (args.handler && !call.page->channel(handler))
    return invalid("too many channels in this page");
  auto ui = page_ui(call);
  // Without an id the item gets the next free number of this page.
  std::string name = id.value_or("");
  const bool numbered = name.empty();
  // The empty name forces the first pass, and the loop goes on while the name is taken: with "1"
  // and "3" in use it tries "1" and settles on "2". An id given as "" is numbered too.
  for (unsigned n = 1; numbered && (name.empty() || ui->tray(name)); ++n) name = std::to_string(n);

  // Until add_tray this is the only handle to the item, so a bad option below returns early and
  // the half-filled item is simply destroyed.
  auto item = std::make_shared<PageTrayItem>(call.app, name, handler);
  item->state.icon = TRY(image_arg(call, options, "icon")).value_or(platform::Image{});
  item->menu = TRY(menu_of(call, TRY(optional_id_arg(options, "menu"))));
  for (auto [field, target] :
       {std::pair{"tooltip", &item->state.tooltip}, std::pair{"title", &item->state.title}})
    *target = TRY(optional_text_arg(options, field)).value_or("");
  // Two option names set the same flag, and the later one in this list wins: menuOnLeftClick true
  // with showMenuOnLeftClick false ends as false. An absent option leaves the default of
  // TrayState.
  for (auto [field, target] : {std::pair{"iconAsTemplate", &item->state.icon_is_template},
                               std::pair{"menuOnLeftClick", &item->state.menu_on_left_click},
                               std::pair{"showMenuOnLeftClick", &item->state.menu_on_left_click}}) {
    if (auto value = TRY(optional_bool_arg(options, field))) *target = *value;
  }
  item->temp_dir_path = TRY(optional_string_arg(options, "tempDirPath"));

  // Showing comes before storing, so a failure here leaves no resource id behind for an item the
  // page never got.
  TRY(ui->add_tray(item));
  // PageUi's map of items holds them weakly; this entry is what keeps the item alive after the
  // call returns.
  const std::uint32_t rid = call.page->resources()->add(item);
  ui->remember_tray_handle(name, rid);
  return json::array({rid, name});
}

// An unknown id answers null, so a page can use this to test for an item; removing by an unknown
// id is an error instead.
Result<json> tray_get_by_id(const Invocation& call, const TrayGetByIdArgs& args) {
  auto rid = page_ui(call)->tray_handle(args.id);
  if (!rid) return nullptr;
  return *rid;
}

Result<json> tray_remove_by_id(const Invocation& call, const TrayRemoveByIdArgs& args) {
  auto rid = page_ui(call)->tray_handle(args.id);
  if (!rid)
    return fail(Error::Kind::NotFound, fmt::format("no tray item with the id \"{}\"", args.id));
  // The handle owns the item: closing it withdraws the item.
  call.page->resources()->close(*rid);
  return nullptr;
}

Result<json> tray_set_icon(const Invocation& call, const TraySetIconArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    item.state.icon = TRY(icon_of(call, args.icon));
    return {};
  });
}

Result<json> tray_set_menu(const Invocation& call, const TraySetMenuArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    // Without a menu id this stores null and so takes the menu off the item.
    item.menu = TRY(menu_of(call, args.menu));
    return {};
  });
}

Result<json> tray_set_tooltip(const Invocation& call, const TraySetTooltipArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    // A missing tooltip clears the old one, as a missing title does below.
    item.state.tooltip = args.tooltip.value_or("");
    return {};
  });
}

Result<json> tray_set_title(const Invocation& call, const TraySetTitleArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    item.state.title = args.title.value_or("");
    return {};
  });
}

Result<json> tray_set_visible(const Invocation& call, const TraySetVisibleArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    item.state.visible = args.visible;
    return {};
  });
}

Result<json> tray_set_temp_dir_path(const Invocation& call, const TraySetTempDirPathArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    // Not part of the state that is shown, but going through `change` still gives an error for an
    // invalid id.
    item.temp_dir_path = args.path;
    return {};
  });
}

Result<json> tray_set_icon_as_template(const Invocation& call,
                                       const TraySetIconAsTemplateArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    item.state.icon_is_template = args.asTemplate;
    return {};
  });
}

Result<json> tray_set_icon_with_as_template(const Invocation& call,
                                            const TraySetIconWithAsTemplateArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    // Both fields change before the single update, so the new icon is not shown with the old
    // template flag in between.
    item.state.icon = TRY(icon_of(call, args.icon));
    item.state.icon_is_template = args.asTemplate;
    return {};
  });
}

Result<json> tray_set_show_menu_on_left_click(const Invocation& call,
                                              const TraySetShowMenuOnLeftClickArgs& args) {
  return change(call, args.rid, [&](PageTrayItem& item) -> Result<void> {
    // The same flag that both left-click options of tray_new set.
    item.state.menu_on_left_click = args.onLeft;
    return {};
  });
}

}  // namespace corvanta::bridge
