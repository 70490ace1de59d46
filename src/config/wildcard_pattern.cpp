/*
 * Scans a pattern once from left to right and stops at the first malformed wildcard or set,
 * reporting its zero-based byte offset. An empty pattern passes.
 */
#include "config/wildcard_pattern.h"

#include <fmt/format.h>

namespace corvanta {

Result<void> check_wildcard_pattern(std::string_view pattern) {
  auto invalid = [&](std::size_t at, std::string_view reason) {
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid wildcard pattern \"{}\" at {}: {}", pattern, at, reason));
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      if (run > 2) return invalid(i, "a wildcard is either `*` or `**`");
      if (run == 2) {
        const bool starts_component = i == 0 || pattern[i - 1] == '/';
        const bool ends_component = i + 2 == pattern.size() || pattern[i + 2] == '/';
        if (!starts_component || !ends_component)
          return invalid(i, "`**` must be a path component of its own");
      }
      i += run;
    } else if (c == '[') {
      // The first character of a set (after an optional `!`) may be `]` itself.
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') ++j;
      // Taking one character unseen makes "[]]" a closed set and leaves "[]" unclosed.
      if (j < pattern.size()) ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return invalid(i, "unclosed character set");
      i = j + 1;
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace corvanta
