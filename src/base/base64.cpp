/*
 * Converts between bytes and strict Base64 text. Both directions share one alphabet string, which
 * decoding reads through a 256-entry reverse table built at compile time. Decoding checks the
 * length, then the padding, then feeds the symbols through a bit accumulator, and returns an error
 * at the first problem. Encoding cannot fail and produces the padded, zero-filled form that
 * decoding accepts.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace corvanta {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  // Index 0 is a real symbol, 'A', so bytes outside the alphabet need a negative marker.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kTable = make_table();

Error invalid_symbol(unsigned char symbol, std::size_t offset, bool last) {
  return Error{Error::Kind::InvalidInput,
               fmt::format("Invalid {}symbol {}, offset {}.", last ? "last " : "", symbol, offset)};
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Report a stray symbol before the length, as it is the likelier mistake.
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto symbol = static_cast<unsigned char>(text[i]);
      if (kTable[symbol] < 0 && symbol != '=')
        return std::unexpected(invalid_symbol(symbol, i, false));
    }
    return fail(Error::Kind::InvalidInput, "Invalid input length.");
  }

  std::size_t padding = 0;
  // A non-empty text has at least four symbols here, so size() - 2 is in range. "TQ==" gives 2 and
  // "TWE=" gives 1; a third '=' stays among the data and fails below as invalid padding.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    auto symbol = static_cast<unsigned char>(text[i]);
    std::int8_t value = kTable[symbol];
    if (value < 0) {
      if (symbol == '=') return fail(Error::Kind::InvalidInput, "Invalid padding.");
      return std::unexpected(invalid_symbol(symbol, i, false));
    }
    // Old bits fall off the top of the unsigned value, and only the low `bits` are still pending.
    // For "TQ==", 19 and 16 make 1232; shifting out the four spare bits leaves 77, 'M'.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Bits left over from the last symbol must be zero, or two texts would decode alike.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: 19 * 64 + 17 is 1233, whose low four bits are 1, so symbol 82 at offset 1
    // is reported.
    return std::unexpected(
        invalid_symbol(static_cast<unsigned char>(text[data_end - 1]), data_end - 1, true));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give 6 / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, which leaves the unused low bits of the last symbol zero,
    // as decode_base64 demands.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace corvanta
