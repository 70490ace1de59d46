/*
 * Turns the text of a menu shortcut into an Accelerator, or into an InvalidInput error that quotes
 * the text and says what is wrong. parse_accelerator walks the text from left to right, cuts it at
 * "+" signs and tries each part first as a modifier, then as a key. Modifiers gather in the result
 * until the key arrives; after the key, any further part is an error. The name tables hold
 * lowercase text, so a part is lowercased before it is looked up.
 */
#include "bridge/accelerator.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"

namespace corvanta::bridge {

namespace {

using Key = Accelerator::Key;

// Compares exactly and in table order, so the caller must lowercase `name` first.
template <typename T, std::size_t N>
std::optional<T> named(const std::array<std::pair<std::string_view, T>, N>& table,
                       std::string_view name) {
  for (const auto& [text, value] : table)
    if (text == name) return value;
  return std::nullopt;
}

std::optional<Accelerator::Modifier> modifier_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, Accelerator::Modifier>, 12> kNames = {{
      {"cmdorctrl", Accelerator::Primary},
      {"commandorcontrol", Accelerator::Primary},
      {"ctrl", Accelerator::Control},
      {"control", Accelerator::Control},
      {"shift", Accelerator::Shift},
      {"alt", Accelerator::Alt},
      {"option", Accelerator::Alt},
      {"altgr", Accelerator::Alt},
      {"cmd", Accelerator::Super},
      {"command", Accelerator::Super},
      {"super", Accelerator::Super},
      {"meta", Accelerator::Super},
  }};
  return named(kNames, name);
}

// The modifiers that `modifier` repeats: "CmdOrCtrl+Control" names Control twice on Linux.
std::uint8_t overlapping(Accelerator::Modifier modifier) {
  // Both orders are caught: with Primary already set, "Control" yields Primary | Control, which
  // meets the Primary bit, and "Ctrl+CmdOrCtrl" fails the same way. Other modifiers clash only
  // with themselves, so "Cmd+Super" fails because both names mean Super.
  if (modifier == Accelerator::Primary || modifier == Accelerator::Control)
    return Accelerator::Primary | Accelerator::Control;
  return modifier;
}

Accelerator key_of(char character) {
  return {.character = character};
}
Accelerator key_of(Key key) {
  return {.key = key};
}

// The key a page names: one printable character, "F1" to "F24" or a key's name.
std::optional<Accelerator> key_named(std::string_view token) {
  if (token.size() == 1) {
    // The <cctype> functions are undefined for negative values other than EOF, which a plain char
    // can hold.
    const unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c)) return key_of(ascii_lower(static_cast<char>(c)));
    if (std::isdigit(c)) return key_of(token[0]);
    static constexpr std::string_view kPunctuation = "=-,./\\;'`[]!@#$%^&*()~+";
    if (kPunctuation.find(token[0]) != std::string_view::npos) return key_of(token[0]);
    return std::nullopt;
  }
  const std::string name = ascii_lowercase(token);
  // Every name of two or more characters that starts with "f" ends in this branch, so a named key
  // starting with "f" would have to be looked up before it.
  if (name.size() >= 2 && name[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      // The limit is tested before the next digit is added, so a long run of digits cannot
      // overflow `number`: "f999" stops at 99. "f25" passes the loop and fails the range check
      // below, where the test of name[1] also refuses "f05".
      if (!std::isdigit(static_cast<unsigned char>(name[i])) || number > 24) return std::nullopt;
      number = number * 10 + (name[i] - '0');
    }
    if (number >= 1 && number <= 24 && name[1] != '0')
      return key_of(Accelerator::function_key(number));
    return std::nullopt;
  }
  if (name == "plus") return key_of('+');
  static constexpr std::array<std::pair<std::string_view, Key>, 25> kNamed = {{
      {"space", Key::Space},
      {"tab", Key::Tab},
      {"backspace", Key::Backspace},
      {"delete", Key::Delete},
      {"insert", Key::Insert},
      {"return", Key::Return},
      {"enter", Key::Return},
      {"esc", Key::Escape},
      {"escape", Key::Escape},
      {"up", Key::Up},
      {"down", Key::Down},
      {"left", Key::Left},
      {"right", Key::Right},
      {"home", Key::Home},
      {"end", Key::End},
      {"pageup", Key::PageUp},
      {"pagedown", Key::PageDown},
      {"printscreen", Key::PrintScreen},
      {"numlock", Key::NumLock},
      {"scrolllock", Key::ScrollLock},
      {"capslock", Key::CapsLock},
      {"volumeup", Key::VolumeUp},
      {"volumedown", Key::VolumeDown},
      {"volumemute", Key::VolumeMute},
      {"mediaplaypause", Key::MediaPlayPause},
  }};
  if (auto key = named(kNamed, name)) return key_of(*key);
  return std::nullopt;
}

std::unexpected<Error> invalid(std::string_view text, std::string_view why) {
  return fail(Error::Kind::InvalidInput, fmt::format("invalid accelerator \"{}\": {}", text, why));
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return invalid(text, "it is empty");
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // In "Ctrl++" the second part starts at 5 and the search finds a sign right there, so it looks
    // again from 6, finds none and takes the rest, "+", as the token.
    std::size_t end = text.find('+', start);
    // A "+" right after a separator is the plus key itself, as in "Ctrl++".
    if (end == start && start < text.size()) end = text.find('+', start + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    if (token.empty()) return invalid(text, "a part between \"+\" signs is empty");
    if (auto modifier = modifier_named(ascii_lowercase(token))) {
      if (have_key) return invalid(text, "modifiers must come before the key");
      if (out.modifiers & overlapping(*modifier))
        return invalid(text, fmt::format("\"{}\" repeats a modifier", token));
      out.modifiers |= *modifier;
    } else if (auto key = key_named(token)) {
      if (have_key) return invalid(text, "it names more than one key");
      // `out` is replaced as a whole by the key's value, so the modifiers gathered so far must be
      // copied into it first.
      key->modifiers = out.modifiers;
      out = *key;
      have_key = true;
    } else {
      return invalid(text, fmt::format("unknown key \"{}\"", token));
    }
    if (end == text.size()) break;
    start = end + 1;
    if (start == text.size()) return invalid(text, "it ends with \"+\"");
  }
  if (!have_key) return invalid(text, "it names no key");
  return out;
}

}  // namespace corvanta::bridge
