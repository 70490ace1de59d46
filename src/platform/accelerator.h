#pragma once

#include <cstdint>

namespace corvanta::platform {

// A keyboard shortcut of a menu entry: modifiers and one key. Each backend turns it into its
// toolkit's form and decides which key `Primary` is.
struct Accelerator {
  enum Modifier : std::uint8_t {
    // The platform's usual shortcut modifier: Control on Linux, Command on macOS.
    Primary = 1,
    // The others name the key itself on every platform.
    Control = 2,
    Shift = 4,
    Alt = 8,
    Super = 16,
  };

  // `Character` for the key that types `character`; the others type none. F1 to F24 are
  // consecutive.
  enum class Key : std::uint8_t {
    Character,
    Space,
    Tab,
    Backspace,
    Delete,
    Insert,
    Return,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    PrintScreen,
    NumLock,
    ScrollLock,
    CapsLock,
    VolumeUp,
    VolumeDown,
    VolumeMute,
    MediaPlayPause,
    F1,
    F24 = F1 + 23,
  };

  std::uint8_t modifiers = 0;
  Key key = Key::Character;
  // With Key::Character, the printable ASCII character on the key: a lower-case letter, a digit
  // or a punctuation mark such as '+' or '='.
  char character = 0;

  bool has(Modifier modifier) const { return (modifiers & modifier) != 0; }
  // 1 to 24 for F1 to F24; 0 for every other key.
  int function_number() const {
    return key >= Key::F1 && key <= Key::F24 ? static_cast<int>(key) - static_cast<int>(Key::F1) + 1
                                             : 0;
  }
  static constexpr Key function_key(int number) {
    return static_cast<Key>(static_cast<int>(Key::F1) + number - 1);
  }

  bool operator==(const Accelerator&) const = default;
};

}  // namespace corvanta::platform
