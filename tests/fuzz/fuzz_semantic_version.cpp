// Feeds arbitrary bytes to the semantic-version reader and ordering. The input holds up to
// three versions separated by line feeds. Besides crashes and sanitizer reports it checks that
// a version read back from its text is the same, and that the ordering is a consistent weak
// order (antisymmetric, transitive) that agrees with "newer" and "differs".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/semantic_version.h"

namespace {

using namespace corvanta;

void require(bool condition) {
  if (!condition) std::abort();
}

std::optional<SemanticVersion> read(std::string_view text) {
  auto strict = parse_semantic_version(text);
  auto release = parse_release_version(text);
  // The release form only drops leading "v"s.
  if (strict) require(release && *release == *strict);
  if (!release) return std::nullopt;
  auto again = parse_semantic_version(to_string(*release));
  require(again && *again == *release);
  return *release;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<SemanticVersion> versions;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = input.find('\n');
    if (auto version = read(input.substr(0, end))) versions.push_back(std::move(*version));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  for (const auto& a : versions) {
    require(compare_versions(a, a) == 0 && !is_newer(a, a) && !differs(a, a));
    for (const auto& b : versions) {
      const auto ab = compare_versions(a, b);
      require((ab < 0) == (compare_versions(b, a) > 0));
      require(is_newer(a, b) == (ab > 0));
      require(differs(a, b) == !(a == b));
      for (const auto& c : versions) {
        if (ab <= 0 && compare_versions(b, c) <= 0) require(compare_versions(a, c) <= 0);
      }
    }
  }
  return 0;
}
