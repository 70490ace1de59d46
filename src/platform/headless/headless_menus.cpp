#include "platform/headless/headless_menus.h"

namespace corvanta::platform::headless {

using nlohmann::json;

namespace {

std::string_view kind_name(MenuEntry::Kind kind) {
  switch (kind) {
    case MenuEntry::Kind::Menu: return "menu";
    case MenuEntry::Kind::Submenu: return "submenu";
    case MenuEntry::Kind::Item: return "item";
    case MenuEntry::Kind::Check: return "check";
    case MenuEntry::Kind::Separator: return "separator";
  }
  return "item";
}

}  // namespace

json icon_json(const Image& icon, bool is_template) {
  return {{"width", icon.width},
          {"height", icon.height},
          {"bytes", icon.rgba.size()},
          {"template", is_template}};
}

json menu_json(const MenuEntry& entry) {
  json out = {{"kind", kind_name(entry.kind)},
              {"id", entry.id},
              {"text", entry.text},
              {"enabled", entry.enabled},
              {"checked", entry.checked},
              {"accelerator", entry.accelerator},
              {"icon", entry.icon ? icon_json(*entry.icon, false) : json()}};
  if (entry.kind == MenuEntry::Kind::Menu || entry.kind == MenuEntry::Kind::Submenu) {
    json children = json::array();
    for (const MenuEntry& child : entry.children) children.push_back(menu_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

const MenuEntry* find_entry(const MenuEntry& root, std::string_view id) {
  for (const MenuEntry& child : root.children)
    if (child.id == id) return &child;
  for (const MenuEntry& child : root.children)
    if (const MenuEntry* found = find_entry(child, id)) return found;
  return nullptr;
}

std::string_view edit_command_name(EditCommand command) {
  switch (command) {
    case EditCommand::Copy: return "copy";
    case EditCommand::Cut: return "cut";
    case EditCommand::Paste: return "paste";
    case EditCommand::SelectAll: return "select-all";
    case EditCommand::Undo: return "undo";
    case EditCommand::Redo: return "redo";
  }
  return "copy";
}

}  // namespace corvanta::platform::headless
