#pragma once

#include <string_view>

namespace corvanta::bridge {

// Matches `text` against a wildcard pattern of the form checked by check_wildcard_pattern:
// `?` one character and `*` any run of characters, neither crossing "/"; `**` as a component of
// its own any number of whole components; `[...]` / `[!...]` a set (ranges like `a-z` allowed);
// every other character literally. A malformed pattern matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvanta::bridge
