/*
 * Translates a platform-neutral accelerator into the key value and modifier mask GDK uses, and
 * into a list of names. shortcut_names works from the result of key_combination, so both forms
 * describe the same shortcut. No state is kept between calls.
 */
#include "platform/gtk/menu_accelerator.h"

namespace corvanta::platform::gtk {

namespace {

guint key_value(const Accelerator& accelerator) {
  using Key = Accelerator::Key;
  // Function keys have consecutive values, so F5 becomes GDK_KEY_F1 + 4. Zero means it is not a
  // function key and the switch decides.
  if (int number = accelerator.function_number()) return GDK_KEY_F1 + guint(number - 1);
  switch (accelerator.key) {
    case Key::Character:
      // The cast stops a negative char from turning into a huge code point.
      return gdk_unicode_to_keyval(static_cast<unsigned char>(accelerator.character));
    case Key::Space: return GDK_KEY_space;
    case Key::Tab: return GDK_KEY_Tab;
    case Key::Backspace: return GDK_KEY_BackSpace;
    case Key::Delete: return GDK_KEY_Delete;
    case Key::Insert: return GDK_KEY_Insert;
    case Key::Return: return GDK_KEY_Return;
    case Key::Escape: return GDK_KEY_Escape;
    case Key::Up: return GDK_KEY_Up;
    case Key::Down: return GDK_KEY_Down;
    case Key::Left: return GDK_KEY_Left;
    case Key::Right: return GDK_KEY_Right;
    case Key::Home: return GDK_KEY_Home;
    case Key::End: return GDK_KEY_End;
    case Key::PageUp: return GDK_KEY_Page_Up;
    case Key::PageDown: return GDK_KEY_Page_Down;
    case Key::PrintScreen: return GDK_KEY_Print;
    case Key::NumLock: return GDK_KEY_Num_Lock;
    case Key::ScrollLock: return GDK_KEY_Scroll_Lock;
    case Key::CapsLock: return GDK_KEY_Caps_Lock;
    case Key::VolumeUp: return GDK_KEY_AudioRaiseVolume;
    case Key::VolumeDown: return GDK_KEY_AudioLowerVolume;
    case Key::VolumeMute: return GDK_KEY_AudioMute;
    case Key::MediaPlayPause: return GDK_KEY_AudioPlay;
    // Zero stands for no key; the menu code tests for it before adding an accelerator.
    default: return 0;
  }
}

}  // namespace

KeyCombination key_combination(const Accelerator& accelerator) {
  unsigned modifiers = 0;
  // Both set the same bit, so a shortcut with Primary and Control equals one with Control alone.
  if (accelerator.has(Accelerator::Primary) || accelerator.has(Accelerator::Control))
    modifiers |= GDK_CONTROL_MASK;
  if (accelerator.has(Accelerator::Shift)) modifiers |= GDK_SHIFT_MASK;
  if (accelerator.has(Accelerator::Alt)) modifiers |= GDK_MOD1_MASK;
  if (accelerator.has(Accelerator::Super)) modifiers |= GDK_SUPER_MASK;
  return {key_value(accelerator), static_cast<GdkModifierType>(modifiers)};
}

std::vector<std::string> shortcut_names(const Accelerator& accelerator) {
  // Reading the mask rather than the accelerator makes Primary come out as "Control", and only
  // once.
  const KeyCombination combination = key_combination(accelerator);
  std::vector<std::string> names;
  if (combination.modifiers & GDK_CONTROL_MASK) names.emplace_back("Control");
  if (combination.modifiers & GDK_SHIFT_MASK) names.emplace_back("Shift");
  if (combination.modifiers & GDK_MOD1_MASK) names.emplace_back("Alt");
  if (combination.modifiers & GDK_SUPER_MASK) names.emplace_back("Super");
  const char* key = gdk_keyval_name(combination.key);
  // The key is added even when it has no name, so the last element is always the key, possibly
  // empty.
  names.emplace_back(key ? key : "");
  return names;
}

}  // namespace corvanta::platform::gtk
