#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/menu.h"

// How the headless backend writes menus and icons and finds menu entries.
namespace corvanta::platform::headless {

// {"kind", "id", "text", "enabled", "checked", "accelerator", "icon", "children"}.
nlohmann::json menu_json(const MenuEntry& entry);
// An accelerator as the protocol records it: the modifiers in angle brackets, then the key's
// name, for example "<Control><Shift>k" or "<Alt>Page_Down". The primary modifier is recorded as
// Control, as the Linux desktop this backend stands in for shows it.
std::string accelerator_text(const Accelerator& accelerator);
// {"width", "height", "bytes", "template"}.
nlohmann::json icon_json(const Image& icon, bool is_template);
// The first entry with the owner's `id` in the tree, depth first; null when there is none.
const MenuEntry* find_entry(const MenuEntry& root, std::string_view id);
std::string_view edit_command_name(EditCommand command);

}  // namespace corvanta::platform::headless
