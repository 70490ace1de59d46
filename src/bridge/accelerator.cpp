#include "bridge/accelerator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace corvanta::bridge {

namespace {

std::optional<Accelerator::Modifier> modifier_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, Accelerator::Modifier>, 12> kNames = {{
      {"cmdorctrl", Accelerator::Control},
      {"commandorcontrol", Accelerator::Control},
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
  for (const auto& [text, modifier] : kNames)
    if (text == name) return modifier;
  return std::nullopt;
}

// Key names pages use, and the toolkit's name for each.
std::optional<std::string> key_named(std::string_view token) {
  if (token.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c)) return std::string(1, ascii_lower(static_cast<char>(c)));
    if (std::isdigit(c)) return std::string(token);
    static constexpr std::array<std::pair<char, std::string_view>, 23> kSymbols = {{
        {'=', "equal"},       {'-', "minus"},       {',', "comma"},        {'.', "period"},
        {'/', "slash"},       {'\\', "backslash"},  {';', "semicolon"},    {'\'', "apostrophe"},
        {'`', "grave"},       {'[', "bracketleft"}, {']', "bracketright"}, {'!', "exclam"},
        {'@', "at"},          {'#', "numbersign"},  {'$', "dollar"},       {'%', "percent"},
        {'^', "asciicircum"}, {'&', "ampersand"},   {'*', "asterisk"},     {'(', "parenleft"},
        {')', "parenright"},  {'~', "asciitilde"},  {'+', "plus"},
    }};
    for (const auto& [symbol, name] : kSymbols)
      if (symbol == token[0]) return std::string(name);
    return std::nullopt;
  }
  const std::string name = ascii_lowercase(token);
  if (name.size() >= 2 && name[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i])) || number > 24) return std::nullopt;
      number = number * 10 + (name[i] - '0');
    }
    if (number >= 1 && number <= 24 && name[1] != '0') return fmt::format("F{}", number);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kNamed = {{
      {"plus", "plus"},
      {"space", "space"},
      {"tab", "Tab"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"return", "Return"},
      {"enter", "Return"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"printscreen", "Print"},
      {"numlock", "Num_Lock"},
      {"scrolllock", "Scroll_Lock"},
      {"capslock", "Caps_Lock"},
      {"volumeup", "AudioRaiseVolume"},
      {"volumedown", "AudioLowerVolume"},
      {"volumemute", "AudioMute"},
      {"mediaplaypause", "AudioPlay"},
  }};
  for (const auto& [text, toolkit] : kNamed)
    if (text == name) return std::string(toolkit);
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
    std::size_t end = text.find('+', start);
    // A "+" right after a separator is the plus key itself, as in "Ctrl++".
    if (end == start && start < text.size()) end = text.find('+', start + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    if (token.empty()) return invalid(text, "a part between \"+\" signs is empty");
    if (auto modifier = modifier_named(ascii_lowercase(token))) {
      if (have_key) return invalid(text, "modifiers must come before the key");
      if (out.modifiers & *modifier)
        return invalid(text, fmt::format("\"{}\" repeats a modifier", token));
      out.modifiers |= *modifier;
    } else if (auto key = key_named(token)) {
      if (have_key) return invalid(text, "it names more than one key");
      out.key = std::move(*key);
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

std::string to_toolkit_accelerator(const Accelerator& accelerator) {
  std::string out;
  if (accelerator.modifiers & Accelerator::Control) out += "<Control>";
  if (accelerator.modifiers & Accelerator::Shift) out += "<Shift>";
  if (accelerator.modifiers & Accelerator::Alt) out += "<Alt>";
  if (accelerator.modifiers & Accelerator::Super) out += "<Super>";
  return out + accelerator.key;
}

}  // namespace corvanta::bridge
