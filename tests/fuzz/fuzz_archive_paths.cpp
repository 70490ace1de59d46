// Feeds arbitrary entry paths and hard-link targets to the filter that decides where an entry
// of an update archive lands. Besides crashes and sanitizer reports it checks that every
// accepted path stays inside the staging folder: relative, no "..", no "." and no empty
// component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/install/archive_paths.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_inside(const std::string& path) {
  if (path.empty()) return;
  require(path.front() != '/' && path.back() != '/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component(path.data() + start, end - start);
    require(!component.empty() && component != "." && component != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (auto entry = strip_bundle_component(path)) check_inside(*entry);
  if (auto target = strip_hardlink_target(path)) {
    require(!target->empty());
    check_inside(*target);
  }
  return 0;
}
