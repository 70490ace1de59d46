#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The shell's own URL reader. It reads every address it accepts exactly as libcurl, which the
// updater fetches with, reads it (tests/fuzz/fuzz_url compares the two), so a checked address and
// the fetched one are the same. It refuses what the shell never needs and where readers differ:
// raw bytes outside printable ASCII, backslashes, IPv6 zones, other than two slashes after the
// scheme, ";" in a user name or password, file addresses naming another machine or with a query.
namespace corvanta {

enum class UrlPath {
  Normalised,
  // Dot segments stay and spaces are allowed: for looking a request path up, not for fetching.
  AsIs,
};

struct UrlParts {
  std::string text;  // the normalised absolute URL, with any user name and password as given
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::string> port;   // only when the address names one
  std::string path;                  // still percent-encoded
  std::optional<std::string> query;  // without the "?"; only when the address has one
};

// Parses an absolute URL of any scheme. The error text says what is wrong, after "invalid URL: ".
Result<UrlParts> parse_url(std::string_view text, UrlPath path = UrlPath::Normalised);

struct ParsedUrl {
  std::string text;  // the normalised absolute URL
  std::string scheme;
};
Result<ParsedUrl> parse_absolute_url(std::string_view text);

// `text` with the password of its user part replaced by "***", for logs; anything else as given.
std::string without_password(std::string_view text);

// The bytes that `text` percent-encodes; a "%" not followed by two hex digits stays as it is.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace corvanta
