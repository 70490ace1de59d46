/*
 * Turns a menu tree into JSON by recursion: menu_json writes one entry, calls itself for the
 * children, and leaves the shortcut to accelerator_text and the image to icon_json.
 * accelerator_text puts the modifier prefixes before the name that key_name picks. find_entry
 * walks the same kind of tree to get from an id back to its entry. No state is kept between calls.
 */
#include "platform/headless/headless_menus.h"

#include <string>
#include <utility>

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
  // Reached when the value matches no case; leaving out a default lets compilers warn about an
  // enumerator without a name.
  return "item";
}

// Tries the function number first, then the named keys, then the character; a function number of 0
// falls through to the switch.
std::string key_name(const Accelerator& accelerator) {
  using Key = Accelerator::Key;
  if (int number = accelerator.function_number()) return "F" + std::to_string(number);
  switch (accelerator.key) {
    case Key::Character: break;
    case Key::Space: return "space";
    case Key::Tab: return "Tab";
    case Key::Backspace: return "BackSpace";
    case Key::Delete: return "Delete";
    case Key::Insert: return "Insert";
    case Key::Return: return "Return";
    case Key::Escape: return "Escape";
    case Key::Up: return "Up";
    case Key::Down: return "Down";
    case Key::Left: return "Left";
    case Key::Right: return "Right";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "Page_Up";
    case Key::PageDown: return "Page_Down";
    case Key::PrintScreen: return "Print";
    case Key::NumLock: return "Num_Lock";
    case Key::ScrollLock: return "Scroll_Lock";
    case Key::CapsLock: return "Caps_Lock";
    case Key::VolumeUp: return "AudioRaiseVolume";
    case Key::VolumeDown: return "AudioLowerVolume";
    case Key::VolumeMute: return "AudioMute";
    case Key::MediaPlayPause: return "AudioPlay";
    // A key without a case of its own is treated like Character and named by its character field.
    default: break;
  }
  static constexpr std::pair<char, std::string_view> kPunctuation[] = {
      {'=', "equal"},       {'-', "minus"},       {',', "comma"},        {'.', "period"},
      {'/', "slash"},       {'\\', "backslash"},  {';', "semicolon"},    {'\'', "apostrophe"},
      {'`', "grave"},       {'[', "bracketleft"}, {']', "bracketright"}, {'!', "exclam"},
      {'@', "at"},          {'#', "numbersign"},  {'$', "dollar"},       {'%', "percent"},
      {'^', "asciicircum"}, {'&', "ampersand"},   {'*', "asterisk"},     {'(', "parenleft"},
      {')', "parenright"},  {'~', "asciitilde"},  {'+', "plus"},
  };
  // '=' becomes "equal", while 'k' is not in the table and comes back unchanged as "k".
  for (const auto& [symbol, name] : kPunctuation)
    if (symbol == accelerator.character) return std::string(name);
  return std::string(1, accelerator.character);
}

}  // namespace

std::string accelerator_text(const Accelerator& accelerator) {
  std::string out;
  // One test for both flags, so an accelerator with Primary and Control set still gets a single
  // prefix.
  if (accelerator.has(Accelerator::Primary) || accelerator.has(Accelerator::Control))
    out += "<Control>";
  if (accelerator.has(Accelerator::Shift)) out += "<Shift>";
  if (accelerator.has(Accelerator::Alt)) out += "<Alt>";
  if (accelerator.has(Accelerator::Super)) out += "<Super>";
  return out + key_name(accelerator);
}

json icon_json(const Image& icon, bool is_template) {
  // Only the size of the pixel data is written, not the pixels.
  return {{"width", icon.width},
          {"height", icon.height},
          {"bytes", icon.rgba.size()},
          {"template", is_template}};
}

json menu_json(const MenuEntry& entry) {
  // A missing accelerator becomes an empty string and a missing icon becomes null, so these keys
  // are present for every kind of entry.
  json out = {{"kind", kind_name(entry.kind)},
              {"id", entry.id},
              {"text", entry.text},
              {"enabled", entry.enabled},
              {"checked", entry.checked},
              {"accelerator", entry.accelerator ? accelerator_text(*entry.accelerator) : ""},
              {"icon", entry.icon ? icon_json(*entry.icon, false) : json()}};
  // An empty submenu still gets "children": [], whereas an item, check or separator has no such
  // key.
  if (entry.kind == MenuEntry::Kind::Menu || entry.kind == MenuEntry::Kind::Submenu) {
    json children = json::array();
    for (const MenuEntry& child : entry.children) children.push_back(menu_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

// Checks all direct children before descending, so a match at this level wins over one nested
// under an earlier sibling. The root itself is never compared, and the pointer returned points
// into the caller's tree.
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
