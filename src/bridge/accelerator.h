#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/accelerator.h"

namespace corvanta::bridge {

using platform::Accelerator;

// A keyboard shortcut of a menu item as pages write it: modifiers and one key joined by "+", for
// example "CmdOrCtrl+Shift+K", "Alt+F4" or "Ctrl+Plus". Names are not case-sensitive.
// "CmdOrCtrl" and "CommandOrControl" are the primary modifier, which each platform chooses;
// "Cmd", "Command", "Super" and "Meta" the Super key; "Option" and "AltGr" are Alt. Fails with a
// message naming the problem for an empty text, an unknown name, a repeated modifier (the primary
// modifier counts as Control here), a missing key or more than one key.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace corvanta::bridge
