#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII case folding. The names folded here (schemes, hosts, header names, keys) are ASCII by
// definition; the C library's tolower would follow the process's locale, which the toolkit sets.
namespace corvanta {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

constexpr bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace corvanta
