#pragma once

#include <string_view>

namespace corvanta {

// `text` (valid UTF-8) without its trailing characters of the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace corvanta
