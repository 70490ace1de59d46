#pragma once

#include <gdk/gdk.h>

#include <string>
#include <vector>

#include "platform/accelerator.h"

namespace corvanta::platform::gtk {

// An accelerator as GTK takes it. The primary modifier is Control, as on every Linux desktop.
struct KeyCombination {
  guint key = 0;
  GdkModifierType modifiers{};
};
KeyCombination key_combination(const Accelerator& accelerator);

// The shortcut as a status-area host reads it: the names of the modifiers ("Control", "Shift",
// "Alt", "Super"), then the key's name, for example {"Control", "Shift", "k"}.
std::vector<std::string> shortcut_names(const Accelerator& accelerator);

}  // namespace corvanta::platform::gtk
