/*
 * Validates and normalises what the updater's requests are sent with: time limits are split into
 * seconds and nanoseconds, and header pairs are checked and folded into a list that holds a name
 * once, whatever its case.
 */
#include "update/transfer/request_settings.h"

#include <algorithm>

#include "base/ascii.h"

namespace corvanta {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

RequestTimeout split_timeout(std::uint64_t milliseconds) {
  // 1500 becomes 1 second and 500,000,000 nanoseconds. The remainder is at most 999, so the
  // product fits in 32 bits.
  return RequestTimeout{
      .seconds = milliseconds / 1000,
      .nanoseconds = static_cast<std::uint32_t>((milliseconds % 1000) * 1'000'000)};
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// An empty value passes, unlike an empty name. The cast matters where char is signed: bytes from
// 0x80 would be negative and fail the range test.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

Result<HeaderList> build_header_list(const HeaderList& pairs) {
  HeaderList headers;
  for (const auto& [name, value] : pairs) {
    if (!is_valid_header_name(name))
      return fail(Error::Kind::InvalidInput, std::string(kInvalidHeaderNameText));
    if (!is_valid_header_value(value))
      return fail(Error::Kind::InvalidInput, std::string(kInvalidHeaderValueText));
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& existing) {
      return equals_ignoring_ascii_case(existing.first, name);
    });
    if (same != headers.end()) {
      // Only the value changes, so the first spelling stays: Accept: a, X: 1, accept: b gives
      // Accept: b, X: 1.
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return equals_ignoring_ascii_case(header.first, name);
  });
}

}  // namespace corvanta
