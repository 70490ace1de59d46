#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// A point in time together with the offset it was written in, so that it can be written again
// unchanged.
struct OffsetDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "T" and "Z" in either case. Fractions
// beyond nanoseconds are cut. Calendar and clock fields are range-checked (leap years
// included); a leap second is not accepted.
Result<OffsetDateTime> parse_rfc3339(std::string_view text);

// Writes the value back in the same form: the fraction only when non-zero and without trailing
// zeros, "Z" for a zero offset. Fails for values no RFC 3339 text can hold.
Result<std::string> format_rfc3339(const OffsetDateTime& value);

}  // namespace corvanta
