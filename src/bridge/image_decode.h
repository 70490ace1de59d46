#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

// Images that pages hand to the shell (tray icons, menu icons): raw RGBA with a size, or the
// bytes of a PNG or ICO file. Pure code; safe from any thread.
namespace corvanta::bridge {

// 16 Mi pixels (64 MiB of RGBA): far above any icon, low enough that a page cannot make the
// shell allocate without bound. Larger images are refused before any pixel is decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 24;
// A file read by `image_from_path` may not be larger than this.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{64} << 20;

// Takes `rgba` as the pixels of a width x height image, 4 bytes per pixel, rows top to bottom.
Result<platform::Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height);

// Decodes PNG or ICO (with BMP or PNG entries; the largest entry wins) into RGBA. Anything else,
// truncated or malformed data and images over kMaxImagePixels fail with a message that says why.
Result<platform::Image> decode_image(std::span<const std::uint8_t> bytes);

// Reads and decodes an image file.
Result<platform::Image> image_from_path(const std::filesystem::path& path);

}  // namespace corvanta::bridge
