/*
 * Compares two conversions of an Accelerator with outside expectations: the key and modifiers GTK
 * would parse from the matching accelerator text, and the list of names a host shows. The two
 * `with` helpers build the inputs and one table drives the test. Each row's text goes through
 * gtk_accelerator_parse for the expected values, then its accelerator through key_combination and
 * shortcut_names for the actual ones.
 */
#include "platform/gtk/menu_accelerator.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace corvanta::platform::gtk {
namespace {

using Key = Accelerator::Key;

// An accelerator names its key either by character or by Key, so each overload sets one of the two
// and leaves the other at its default.
constexpr Accelerator with(std::uint8_t modifiers, char character) {
  return {.modifiers = modifiers, .character = character};
}
constexpr Accelerator with(std::uint8_t modifiers, Key key) {
  return {.modifiers = modifiers, .key = key};
}

// Each accelerator against the GTK accelerator text a Linux desktop shows for it, read back by
// GTK's own parser, and against the names a status-area host shows.
TEST(MenuAccelerator, PrimaryIsControlAndEveryKeyHasItsGtkName) {
  const struct {
    Accelerator accelerator;
    const char* gtk;
    // Modifiers come first and the key last. Primary and Control together give a single "Control",
    // not two.
    std::vector<std::string> names;
  } cases[] = {
      {with(Accelerator::Primary | Accelerator::Shift, 'k'),
       "<Control><Shift>k",
       {"Control", "Shift", "k"}},
      {with(Accelerator::Control, 'q'), "<Control>q", {"Control", "q"}},
      {with(Accelerator::Primary | Accelerator::Control, 'q'), "<Control>q", {"Control", "q"}},
      {with(Accelerator::Super, Key::Space), "<Super>space", {"Super", "space"}},
      {with(Accelerator::Alt | Accelerator::Super, 'i'), "<Alt><Super>i", {"Alt", "Super", "i"}},
      {with(Accelerator::Alt, Accelerator::function_key(4)), "<Alt>F4", {"Alt", "F4"}},
      {with(0, Accelerator::function_key(24)), "F24", {"F24"}},
      {with(Accelerator::Shift, Key::PageDown), "<Shift>Page_Down", {"Shift", "Page_Down"}},
      {with(Accelerator::Primary, Key::Return), "<Control>Return", {"Control", "Return"}},
      {with(0, Key::VolumeUp), "AudioRaiseVolume", {"AudioRaiseVolume"}},
      {with(Accelerator::Primary, '+'), "<Control>plus", {"Control", "plus"}},
      {with(Accelerator::Primary, '='), "<Control>equal", {"Control", "equal"}},
      {with(Accelerator::Primary, '\\'), "<Control>backslash", {"Control", "backslash"}},
      {with(Accelerator::Primary, '['), "<Control>bracketleft", {"Control", "bracketleft"}},
      {with(Accelerator::Control, '5'), "<Control>5", {"Control", "5"}},
  };
  for (const auto& c : cases) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(c.gtk, &key, &modifiers);
    // GTK reports unparsable text by setting the key to 0, so a mistyped row stops here instead of
    // being compared.
    ASSERT_NE(key, 0u) << c.gtk;
    const KeyCombination combination = key_combination(c.accelerator);
    EXPECT_EQ(combination.key, key) << c.gtk;
    EXPECT_EQ(combination.modifiers, modifiers) << c.gtk;
    EXPECT_EQ(shortcut_names(c.accelerator), c.names) << c.gtk;
  }
}

}  // namespace
}  // namespace corvanta::platform::gtk
