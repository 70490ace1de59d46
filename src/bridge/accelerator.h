#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::bridge {

// A keyboard shortcut of a menu item, as pages write it: modifiers and one key joined by "+",
// for example "CmdOrCtrl+Shift+K", "Alt+F4" or "Ctrl+Plus". Names are not case-sensitive.
struct Accelerator {
  enum Modifier : std::uint8_t { Control = 1, Shift = 2, Alt = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  // The key's name in the toolkit's key-name table: "k", "5", "F4", "plus", "Return", ...
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// "CmdOrCtrl" and "CommandOrControl" mean Control here (Command on macOS); "Cmd", "Command",
// "Super" and "Meta" the Super key; "Option" is Alt. Fails with a message naming the problem for
// an empty text, an unknown name, a repeated modifier, a missing key or more than one key.
Result<Accelerator> parse_accelerator(std::string_view text);

// The toolkit's accelerator syntax, for example "<Control><Shift>k".
std::string to_toolkit_accelerator(const Accelerator& accelerator);

}  // namespace corvanta::bridge
