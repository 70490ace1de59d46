/*
 * Tests decoding of PNG and ICO data into RGBA pixels, from memory, from raw pixels and from a
 * file. The helpers build the input byte by byte: libpng encodes the PNGs, and ICO files and
 * bitmaps are put together from little-endian fields, so each test controls every offset. Valid
 * images are compared pixel by pixel, and damaged ones must fail with a specific message. The ICO
 * layout used throughout is a 6-byte header, 16 bytes for each directory entry, then the image
 * data.
 */
#include "bridge/image_decode.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvanta::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Needs 4 * width * height bytes in rgba, rows from top to bottom. The row stride of 0 tells
// libpng that rows follow each other without gaps.
Bytes encode_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only finds out how much memory the PNG needs. The second writes it and sets
  // size to the bytes used, to which the buffer is then cut.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// The CRC-32 that PNG chunks use, worked out bit by bit. It starts with all ones and is inverted
// at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The negated low bit is a mask of all ones or all zeros, so the polynomial is mixed in only
    // when a 1 is shifted out.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first, as ICO and bitmap fields are stored: 0x1234 becomes 34 12.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(value & 0xff);
  out.push_back(value >> 8);
}
void put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back((value >> (8 * i)) & 0xff);
}

// An ICO file with one entry holding `data`.
Bytes ico_with(std::uint8_t width, std::uint8_t height, std::uint16_t bits, const Bytes& data) {
  Bytes out;
  // The header holds a reserved zero, type 1 for an icon and the number of entries.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  out.insert(out.end(), {width, height, 0, 0});
  put16(out, 1);
  put16(out, bits);
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The data starts after the header and the one entry: 6 + 16 = 22.
  put32(out, 22);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes bitmap_header(std::int32_t width, std::int32_t height, std::uint16_t bits,
                    std::uint32_t colours) {
  Bytes out;
  // The header's own size in bytes, which tells the reader where the palette or pixels begin.
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(width));
  // In an ICO the height counts the colour rows and the mask rows together, so a 2x2 image stores
  // 4.
  put32(out, static_cast<std::uint32_t>(height * 2));
  put16(out, 1);
  put16(out, bits);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, colours);
  put32(out, 0);
  return out;
}

TEST(ImageDecode, PngReadsBackItsSizeAndPixels) {
  // 2x2: red, green / blue, half-transparent white.
  const Bytes pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  auto image = decode_image(encode_png(2, 2, pixels));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->rgba, pixels);
}

TEST(ImageDecode, IcoWithBitmapEntriesAppliesRowOrderPaletteAndMask) {
  // 32 bits, 2x2, stored bottom row first as BGRA, with an all-clear mask.
  Bytes bgra = bitmap_header(2, 2, 32, 0);
  for (std::uint8_t b : {0, 0, 255, 255, 255, 0, 0, 255,       // bottom row: red, blue
                         0, 255, 0, 255, 255, 255, 255, 255})  // top: green, white
    bgra.push_back(b);
  // Mask rows have one bit for each pixel and are padded to 4 bytes, so each of the two rows is
  // one 32-bit zero.
  for (int row = 0; row < 2; ++row) put32(bgra, 0);
  auto image = decode_image(ico_with(2, 2, 32, bgra));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->rgba, (Bytes{0, 255, 0, 255, 255, 255, 255, 255,  // top row
                                255, 0, 0, 255, 0, 0, 255, 255}));

  // 1 bit with a two-colour palette; the mask makes the top-left pixel transparent.
  Bytes mono = bitmap_header(2, 2, 1, 2);
  // Palette entries are blue, green, red and an unused byte. That last byte is 0 here although the
  // pixels come out opaque: alpha is taken from the mask.
  for (std::uint8_t b : {0, 0, 0, 0, 255, 255, 255, 0}) mono.push_back(b);  // black, white
  // The low byte comes first in the file, and its highest bit is the leftmost pixel. So 01 means
  // palette entry 0, then entry 1, and the other three bytes are padding.
  put32(mono, 0b01000000u);  // bottom row: black, white
  put32(mono, 0b10000000u);  // top row: white, black
  put32(mono, 0);            // mask, bottom row: both opaque
  put32(mono, 0b10000000u);  // mask, top row: first pixel transparent
  image = decode_image(ico_with(2, 2, 1, mono));
  ASSERT_TRUE(image) << image.error().message;
  // The masked pixel keeps its white colour and only its alpha becomes 0.
  EXPECT_EQ(image->rgba, (Bytes{255, 255, 255, 0, 0, 0, 0, 255,  // top row
                                0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(ImageDecode, IcoPicksTheLargestEntryAndDecodesPngInside) {
  const Bytes small_png = encode_png(1, 1, {1, 2, 3, 4});
  const Bytes large_png = encode_png(3, 1, {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7});
  Bytes ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 2);
  // Two entries put the first image at 6 + 32 = 38, and the second follows directly after it.
  const std::uint32_t first = 6 + 2 * 16;
  for (auto [size, offset, width] :
       {std::tuple{small_png.size(), first, 1}, {large_png.size(), first + small_png.size(), 3}}) {
    ico.insert(ico.end(), {static_cast<std::uint8_t>(width), 1, 0, 0});
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<std::uint32_t>(size));
    put32(ico, static_cast<std::uint32_t>(offset));
  }
  ico.insert(ico.end(), small_png.begin(), small_png.end());
  ico.insert(ico.end(), large_png.begin(), large_png.end());
  auto image = decode_image(ico);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 3u);
  // Byte 8 is the red value of the third pixel, which only the 3x1 image has.
  EXPECT_EQ(image->rgba[8], 7);
}

TEST(ImageDecode, MalformedAndOversizedDataFailWithAReason) {
  const Bytes png = encode_png(2, 2, Bytes(16, 200));
  Bytes truncated_png(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  // A valid header that claims 5000x5000 pixels, above the 16 Mi pixel cap.
  Bytes huge_png = png;
  // Width and height are at offsets 16 and 20, after the 8-byte signature and the chunk's length
  // and type. PNG stores them high byte first, and 0x1388 is 5000. The product, 25000000, is above
  // 16777216.
  for (std::size_t at : {16u, 20u}) {
    huge_png[at] = 0;
    huge_png[at + 1] = 0;
    huge_png[at + 2] = 0x13;
    huge_png[at + 3] = 0x88;
  }
  // The header chunk's checksum covers its type and its 13 data bytes.
  const std::uint32_t crc = crc32(huge_png.data() + 12, 17);
  // The checksum follows at 12 + 17 = 29, high byte first. It has to be right, or the image would
  // be refused as damaged before its size is judged.
  for (int i = 0; i < 4; ++i) huge_png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  Bytes outside = ico_with(2, 2, 32, Bytes(10, 0));
  // Offset 14 is the low byte of the entry's size field, 6 + 8. The entry now claims 255 bytes
  // from offset 22 in a file of 32.
  outside[14] = 0xff;  // entry size far past the end
  Bytes short_pixels = bitmap_header(16, 16, 24, 0);
  // Each row needs 16 * 3 = 48 bytes, so 16 rows need 768, and only 20 are present.
  short_pixels.resize(short_pixels.size() + 20);
  Bytes bad_index = bitmap_header(1, 1, 8, 1);
  put32(bad_index, 0);  // one palette colour
  put32(bad_index, 5);  // pixel uses colour 5
  put32(bad_index, 0);  // mask

  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "unsupported image format: expected PNG or ICO data"},
      {"text", {'G', 'I', 'F', '8', '9', 'a'}, "unsupported image format"},
      {"truncated PNG", truncated_png, "invalid PNG image"},
      {"huge PNG", huge_png, "the image is too large: 5000x5000 pixels, at most 16777216 allowed"},
      {"ICO without entries", {0, 0, 1, 0, 0, 0}, "invalid ICO image: the file holds no image"},
      {"ICO directory cut", {0, 0, 1, 0, 3, 0, 16, 16}, "invalid ICO image: truncated directory"},
      {"ICO entry outside", outside, "invalid ICO image: image 1 lies outside the file"},
      {"ICO pixels cut", ico_with(16, 16, 24, short_pixels), "truncated pixel data"},
      {"ICO palette index", ico_with(1, 1, 8, bad_index), "colour index outside the palette"},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.name;
    // Only part of the message is compared, since some rows give just its beginning or its end.
    EXPECT_NE(image.error().message.find(c.error), std::string::npos)
        << c.name << ": " << image.error().message;
    EXPECT_EQ(image.error().kind, Error::Kind::InvalidInput) << c.name;
  }
}

TEST(ImageDecode, RawRgbaMustMatchItsSize) {
  auto image = image_from_rgba(Bytes(2 * 3 * 4, 7), 2, 3);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba.size(), 24u);
  EXPECT_EQ(image_from_rgba(Bytes(23, 0), 2, 3).error().message,
            "the RGBA data has 23 bytes, a 2x3 image needs 24");
  EXPECT_EQ(image_from_rgba({}, 0, 3).error().message,
            "an image needs a width and a height of at least 1");
  // Above the cap even before the data is looked at; the size product does not wrap.
  EXPECT_NE(image_from_rgba({}, 65536, 65536).error().message.find("too large"), std::string::npos);
}

TEST(ImageDecode, FromPathReadsTheFileAndNamesMissingOnes) {
  const auto dir = std::filesystem::temp_directory_path() / "corvanta-image-test";
  std::filesystem::create_directories(dir);
  const Bytes png = encode_png(1, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is read. Binary mode matters because a PNG signature contains line-end bytes that
  // text mode may change.
  std::ofstream(dir / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  auto image = image_from_path(dir / "icon.png");
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->height, 2u);
  auto missing = image_from_path(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing.png"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanta::bridge
