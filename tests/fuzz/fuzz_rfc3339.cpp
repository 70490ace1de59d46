// Feeds arbitrary bytes to the RFC 3339 date reader. Besides crashes and sanitizer reports it
// checks that every date read can be written and reads back identically, and that the written
// form is itself a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/check/rfc3339.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto date = parse_rfc3339(text);
  if (!date) return 0;
  require(date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31);
  require(date->hour <= 23 && date->minute <= 59 && date->second <= 59);
  require(date->nanosecond < 1000000000u);
  auto written = format_rfc3339(*date);
  require(written.has_value());
  auto again = parse_rfc3339(*written);
  require(again && *again == *date);
  auto rewritten = format_rfc3339(*again);
  require(rewritten && *rewritten == *written);
  return 0;
}
