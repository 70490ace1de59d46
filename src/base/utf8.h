#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8: exactly the well-formed byte sequences (no overlong forms, no surrogates,
// nothing above U+10FFFF).
namespace corvanta {

bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that does not start a well-formed sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD: a maximal prefix of a well-formed sequence
// becomes one replacement character, and decoding resumes at the byte that broke it.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace corvanta
