#pragma once

#include <cstdint>
#include <vector>

namespace corvanta::platform {

// Pixels as 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace corvanta::platform
