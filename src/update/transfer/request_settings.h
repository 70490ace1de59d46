#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// What every request of the updater is sent with, shared by the check and the download.
namespace corvanta {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request time limit as whole seconds and the remaining nanoseconds.
struct RequestTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  std::uint64_t total_milliseconds() const { return seconds * 1000 + nanoseconds / 1'000'000; }
  friend bool operator==(const RequestTimeout&, const RequestTimeout&) = default;
};

RequestTimeout split_timeout(std::uint64_t milliseconds);

// Header names are tokens; values are visible ASCII, space, tab and bytes from 0x80. Both reject
// CR, LF and NUL, so a page cannot add header lines of its own.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

inline constexpr std::string_view kInvalidHeaderNameText = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValueText = "failed to parse header value";

// Checks every pair and folds repeated names (compared without case) so the later value wins
// in the place of the first.
Result<HeaderList> build_header_list(const HeaderList& pairs);

bool has_header(const HeaderList& headers, std::string_view name);

// What a check's requests are sent with; the download of the same update reuses it.
struct RequestSettings {
  HeaderList headers;
  std::optional<RequestTimeout> timeout;
  std::optional<std::string> proxy;  // normalised URL
};

}  // namespace corvanta
