#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvanta {

struct ParsedUrl {
  std::string text;  // the normalised absolute URL
  std::string scheme;
};

// Parses an absolute URL of any scheme with the HTTP client's URL parser. The error text is the
// parser's own description of what is wrong.
Result<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace corvanta
