#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// Strict Base64: standard alphabet, padding required, no whitespace, and the unused low bits of
// the last symbol must be zero so that every byte string has exactly one accepted spelling.
// Errors name the offending symbol and its offset.
Result<std::string> decode_base64(std::string_view text);

std::string encode_base64(std::string_view bytes);

}  // namespace corvanta
