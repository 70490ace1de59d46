#pragma once
// TEMPORARY: replaced by the build-time decoded icon.
#include <array>
#include <cstdint>
namespace corvanta {
inline constexpr std::uint32_t kDefaultIconWidth = 32;
inline constexpr std::uint32_t kDefaultIconHeight = 32;
inline constexpr std::array<std::uint8_t, 4096> kDefaultIconRgba{};
}
