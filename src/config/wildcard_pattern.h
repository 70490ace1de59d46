#pragma once

#include <string_view>

#include "base/error.h"

namespace corvanta {

// Checks that `pattern` is a well-formed wildcard pattern as used for window labels: `?` and `*`
// match within one path component, `**` (a whole component of its own) across components,
// `[...]` / `[!...]` a set of characters that must be closed; anything else is literal.
Result<void> check_wildcard_pattern(std::string_view pattern);

}  // namespace corvanta
