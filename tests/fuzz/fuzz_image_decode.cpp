// Feeds arbitrary bytes to the image decoder that reads what pages hand over as PNG or ICO data.
// Besides crashes and sanitizer reports it checks that every decoded image keeps to the pixel
// limit and that its pixel data matches its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/image_decode.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = corvanta::bridge::decode_image(std::span<const std::uint8_t>(data, size));
  if (!image) {
    require(!image.error().message.empty());
    return 0;
  }
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  require(pixels > 0 && pixels <= corvanta::bridge::kMaxImagePixels);
  require(image->rgba.size() == pixels * 4);
  return 0;
}
