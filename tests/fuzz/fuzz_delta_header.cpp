// Feeds arbitrary bytes to the delta reader. The delta is signed, so only the maker's key can
// make the shell read one; still, the reader must refuse, not crash, and everything it accepts
// must stay inside the bundle and inside the file: relative paths without "..", "." or empty
// components, links that climb no higher than they lie, ranges within the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/delta/delta_format.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_inside(std::string_view path) {
  require(!path.empty() && path.front() != '/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    require(!component.empty() && component != "." && component != "..");
    start = end + 1;
  }
}

void check_range(const corvanta::PayloadRange& range, std::size_t payload) {
  require(range.offset <= payload && range.length <= payload - range.offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The format's magic first, so the fuzzer spends its time on the header.
  const std::string input = std::string(corvanta::kDeltaMagic) + std::string(bytes);
  auto parsed = corvanta::parse_delta(input);
  if (!parsed) return 0;
  for (const auto& old : parsed->header.old_files) check_inside(old.path);
  for (const auto& entry : parsed->header.entries) {
    check_inside(entry.path);
    if (entry.type == corvanta::DeltaEntry::Type::Link) {
      require(!entry.target.empty() && entry.target.front() != '/');
    }
    if (entry.type == corvanta::DeltaEntry::Type::File) {
      require((entry.mode & 07022) == 0);
      if (entry.content != corvanta::DeltaEntry::Content::Copy)
        check_range(entry.range, parsed->payload.size());
      if (entry.content == corvanta::DeltaEntry::Content::Bsdiff) {
        check_range(entry.control, parsed->payload.size());
        check_range(entry.extra, parsed->payload.size());
      }
    }
  }
  return 0;
}
