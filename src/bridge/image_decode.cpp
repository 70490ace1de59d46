/*
 * Turns raw pixels, PNG or ICO bytes, or an image file into RGBA rows packed without padding, top
 * row first. image_from_path() reads a file and passes its bytes to decode_image(), which picks
 * the decoder by the leading bytes, not the file name. decode_ico() selects one directory entry
 * and hands its bytes to decode_png() or decode_dib(). Both of these check the dimensions with
 * fits() before they allocate pixel storage, and refusals come back as error results.
 */
#include "bridge/image_decode.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

namespace corvanta::bridge {

namespace {

using platform::Image;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::unexpected<Error> invalid(std::string_view format, std::string_view why) {
  return fail(Error::Kind::InvalidInput, fmt::format("invalid {} image: {}", format, why));
}

std::unexpected<Error> too_large(std::uint64_t width, std::uint64_t height) {
  return fail(Error::Kind::InvalidInput,
              fmt::format("the image is too large: {}x{} pixels, at most {} allowed", width, height,
                          kMaxImagePixels));
}

// Bounding each side first keeps the product within 2^48, so the 64-bit multiplication cannot
// wrap. 4096x4096 is exactly the limit and passes; 4097x4096 does not.
bool fits(std::uint64_t width, std::uint64_t height) {
  return width != 0 && height != 0 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

bool starts_with_png(std::span<const std::uint8_t> bytes) {
  // The length test must come first, because this form of std::equal reads eight bytes from
  // `bytes` whatever its size.
  return bytes.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // The simplified reader keeps libpng's error jumps inside itself and reports through
  // `message`, so no longjmp crosses C++ frames here.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return invalid("PNG", png.message);
  // Frees libpng's read state on every way out from here, including the size refusal below, where
  // the read is never finished.
  struct Release {
    png_image* image;
    ~Release() { png_image_free(image); }
  } release{&png};
  if (!fits(png.width, png.height)) return too_large(png.width, png.height);

  // Asking for 8-bit RGBA makes libpng convert palette, grey and 16-bit images itself, so one
  // buffer layout serves them all.
  png.format = PNG_FORMAT_RGBA;
  Image image{.width = png.width, .height = png.height, .rgba = {}};
  image.rgba.resize(std::size_t{png.width} * png.height * 4);
  // A row stride of 0 means tightly packed rows, which is how the buffer was sized; no background
  // is needed because the alpha channel is kept.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr))
    return invalid("PNG", png.message);
  return image;
}

// Little-endian fields of a byte range; every read is bounds-checked by the caller's sizes.
struct Bytes {
  std::span<const std::uint8_t> data;
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a high byte
    // shifted by 24 would reach the sign bit.
    return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) |
           (std::uint32_t{data[at + 2]} << 16) | (std::uint32_t{data[at + 3]} << 24);
  }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
};

// A device-independent bitmap as ICO files store it: a header, a palette for 1, 4 and 8 bits per
// pixel, the colour rows bottom-up and then a 1-bit transparency mask of the same height.
Result<Image> decode_dib(std::span<const std::uint8_t> data) {
  constexpr std::string_view kFormat = "ICO";
  const Bytes in{data};
  // 40 bytes cover all the fixed header fields read below, the last of which ends at offset 36.
  if (data.size() < 40) return invalid(kFormat, "truncated bitmap header");
  const std::uint32_t header_size = in.u32(0);
  // The header may be longer than 40 bytes. Its stated size is where the palette or pixels start,
  // so it must lie within the data.
  if (header_size < 40 || header_size > data.size())
    return invalid(kFormat, "bad bitmap header size");
  const std::int32_t signed_width = in.i32(4);
  const std::int32_t signed_height = in.i32(8);
  const std::uint16_t bits = in.u16(14);
  const std::uint32_t compression = in.u32(16);
  const std::uint32_t colours_used = in.u32(32);
  // The stored height counts the colour rows and the mask rows.
  if (signed_width <= 0 || signed_height <= 1) return invalid(kFormat, "bad bitmap size");
  const std::uint64_t width = static_cast<std::uint32_t>(signed_width);
  // A stored height of 64 means 32 visible rows. A stored height of 1 would halve to zero, which
  // is why it was refused above.
  const std::uint64_t height = static_cast<std::uint32_t>(signed_height) / 2;
  if (!fits(width, height)) return too_large(width, height);
  if (compression != 0) return invalid(kFormat, "compressed bitmaps are not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return invalid(kFormat, fmt::format("{} bits per pixel are not supported", bits));

  std::uint64_t offset = header_size;
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    const std::uint64_t max_colours = std::uint64_t{1} << bits;
    // A count of 0 means the full palette for the depth: 16 colours, or 64 bytes, at 4 bits per
    // pixel.
    const std::uint64_t colours = colours_used == 0 ? max_colours : colours_used;
    if (colours > max_colours) return invalid(kFormat, "palette too large");
    // Palette entries take four bytes, blue first. The loop stores them as red, green, blue and
    // leaves `offset` at the first colour row.
    if (offset + colours * 4 > data.size()) return invalid(kFormat, "truncated palette");
    for (std::uint64_t i = 0; i < colours; ++i, offset += 4)
      palette.push_back({data[offset + 2], data[offset + 1], data[offset]});
  }

  // Rows are padded to a multiple of 4 bytes. With a width of 17 at 4 bits, 68 bits round up to 3
  // words, or 12 bytes; the mask row of 17 bits takes 4 bytes.
  const std::uint64_t colour_stride = (width * bits + 31) / 32 * 4;
  const std::uint64_t mask_stride = (width + 31) / 32 * 4;
  const std::uint64_t colour_end = offset + colour_stride * height;
  if (colour_end > data.size()) return invalid(kFormat, "truncated pixel data");
  // Some writers leave the mask out of 32-bit entries, whose alpha channel makes it redundant.
  const bool has_mask = colour_end + mask_stride * height <= data.size();
  if (!has_mask && bits != 32) return invalid(kFormat, "truncated transparency mask");

  Image image{.width = static_cast<std::uint32_t>(width),
              .height = static_cast<std::uint32_t>(height),
              .rgba = std::vector<std::uint8_t>(width * height * 4)};
  // Records whether any 32-bit pixel has a nonzero alpha; if none has, the alpha channel is
  // treated as unused after the loop.
  bool any_alpha = false;
  for (std::uint64_t row = 0; row < height; ++row) {
    const std::uint8_t* src = data.data() + offset + row * colour_stride;
    // Source row 0 is the bottom of the picture, so it lands in the last output row.
    std::uint8_t* dst = image.rgba.data() + (height - 1 - row) * width * 4;
    for (std::uint64_t x = 0; x < width; ++x, dst += 4) {
      if (bits == 32 || bits == 24) {
        const std::uint8_t* p = src + x * (bits / 8);
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        dst[3] = bits == 32 ? p[3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
        continue;
      }
      const std::uint64_t bit = x * bits;
      // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3 gives bit 12: byte
      // 1, shift 0, the low half.
      const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
      const unsigned index = (src[bit / 8] >> shift) & ((1u << bits) - 1);
      // The palette may hold fewer colours than the depth can index, so each index is checked
      // before use.
      if (index >= palette.size()) return invalid(kFormat, "colour index outside the palette");
      dst[0] = palette[index][0];
      dst[1] = palette[index][1];
      dst[2] = palette[index][2];
      dst[3] = 255;
    }
  }
  // A set mask bit makes the pixel transparent; 32-bit entries with real alpha ignore the mask.
  if (has_mask && !(bits == 32 && any_alpha)) {
    for (std::uint64_t row = 0; row < height; ++row) {
      // Mask rows are bottom-up too, hence the same flip below. For x = 10 the bit is in byte 1,
      // shifted right by 5.
      const std::uint8_t* mask = data.data() + colour_end + row * mask_stride;
      std::uint8_t* dst = image.rgba.data() + (height - 1 - row) * width * 4;
      for (std::uint64_t x = 0; x < width; ++x)
        dst[x * 4 + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  } else if (bits == 32 && !any_alpha) {
    // Neither alpha nor mask: an opaque image, not an invisible one.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  }
  return image;
}

Result<Image> decode_ico(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kFormat = "ICO";
  const Bytes in{bytes};
  // Reading this field relies on starts_with_ico() having seen at least six bytes, so that check
  // must precede this call.
  const std::uint16_t count = in.u16(4);
  if (count == 0) return invalid(kFormat, "the file holds no image");
  // The directory is a 6-byte header plus 16 bytes per entry: three entries need 54 bytes.
  if (6 + std::size_t{count} * 16 > bytes.size()) return invalid(kFormat, "truncated directory");

  struct Entry {
    std::uint64_t pixels;
    std::uint16_t bits;
    std::span<const std::uint8_t> data;
  };
  std::optional<Entry> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    // 0 stands for 256 in the directory's one-byte sizes.
    const std::uint64_t width = bytes[at] == 0 ? 256 : bytes[at];
    const std::uint64_t height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    const std::uint16_t bits = in.u16(at + 6);
    const std::uint64_t size = in.u32(at + 8);
    const std::uint64_t offset = in.u32(at + 12);
    // Both fields are 32-bit values held in 64 bits, so their sum cannot wrap. Entries that would
    // not be chosen are checked as well, and one bad entry refuses the file.
    if (size == 0 || offset + size > bytes.size())
      return invalid(kFormat, fmt::format("image {} lies outside the file", i + 1));
    // The span borrows from `bytes`. The directory's size only ranks the entry; the decoder takes
    // the real dimensions from the entry's own data.
    const Entry entry{width * height, bits, bytes.subspan(offset, size)};
    if (!best || entry.pixels > best->pixels ||
        (entry.pixels == best->pixels && entry.bits > best->bits))
      best = entry;
  }
  // `best` is set by now, since a count of 0 was refused and the first entry is always taken.
  if (starts_with_png(best->data)) return decode_png(best->data);
  return decode_dib(best->data);
}

bool starts_with_ico(std::span<const std::uint8_t> bytes) {
  // Reserved 0, then type 1 (icon) or 2 (cursor).
  return bytes.size() >= 6 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || bytes[2] == 2) &&
         bytes[3] == 0;
}

}  // namespace

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height) {
  if (width == 0 || height == 0)
    return fail(Error::Kind::InvalidInput, "an image needs a width and a height of at least 1");
  if (!fits(width, height)) return too_large(width, height);
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  // The length must match exactly, so surplus bytes are refused like missing ones: a 2x3 image
  // needs 24.
  if (rgba.size() != expected)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the RGBA data has {} bytes, a {}x{} image needs {}", rgba.size(),
                            width, height, expected));
  return Image{.width = width, .height = height, .rgba = std::move(rgba)};
}

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (starts_with_png(bytes)) return decode_png(bytes);
  if (starts_with_ico(bytes)) return decode_ico(bytes);
  return fail(Error::Kind::InvalidInput, "unsupported image format: expected PNG or ICO data");
}

Result<Image> image_from_path(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error)
    return fail(Error::Kind::NotFound,
                fmt::format("cannot read the image {}: {}", path.string(), error.message()));
  // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxImageFileBytes)
    return fail(Error::Kind::InvalidInput, fmt::format("the image file {} is larger than {} bytes",
                                                       path.string(), kMaxImageFileBytes));
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // A file that became shorter since it was measured fails here; bytes added since then are not
  // read.
  if (!file || !file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)))
    return fail(Error::Kind::Io, fmt::format("cannot read the image {}", path.string()));
  return decode_image(bytes);
}

}  // namespace corvanta::bridge
