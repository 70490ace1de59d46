/*
 * Looks up an embedded file and unpacks it. The decompressor is a loop around Brotli's streaming
 * decoder that refills a fixed input buffer on request and drains a fixed output buffer after each
 * call, until the stream ends or proves unusable.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace corvanta {

namespace {

constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kBufferSize> input{};
  std::array<std::uint8_t, kBufferSize> output{};
  std::size_t consumed = 0;
  // Starting with no input makes the decoder ask for some at once, so the refill branch also does
  // the first fill, and an empty span ends there as truncated.
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();

  for (;;) {
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Drained before the result is examined, because the final call can deliver bytes together
    // with success.
    out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the generator wrote.
        if (available_in != 0 || consumed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
        if (consumed == compressed.size()) return std::nullopt;  // truncated
        // A 5000-byte entry arrives as 4096 bytes, then 904. Overwriting the buffer is fine here:
        // the decoder asks for more only after using up what it had.
        const std::size_t chunk = std::min(input.size(), compressed.size() - consumed);
        std::copy_n(compressed.begin() + static_cast<std::ptrdiff_t>(consumed), chunk,
                    input.begin());
        consumed += chunk;
        available_in = chunk;
        next_in = input.data();
        break;
      }
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

// A missing key and a damaged entry both give nullopt, so callers cannot tell them apart.
std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->compressed);
}

}  // namespace corvanta
