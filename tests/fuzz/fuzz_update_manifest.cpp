// Feeds arbitrary bytes to everything that reads what an update endpoint sends: the body
// decoder, the manifest reader, the platform selection, the version reader and ordering, and
// the date reader. Besides crashes and sanitizer reports it checks that what was read can be
// written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semantic_version.h"
#include "update/check/rfc3339.h"
#include "update/check/update_manifest.h"

namespace {

using namespace corvanta;

constexpr PlatformTriple kDarwin{"darwin", "x86_64", "app"};

void require(bool condition) {
  if (!condition) std::abort();
}

void check_version(std::string_view text) {
  auto version = parse_release_version(text);
  if (!version) return;
  auto again = parse_semantic_version(to_string(*version));
  require(again && *again == *version);
  require(compare_versions(*version, *version) == 0);
  require(!is_newer(*version, *version) && !differs(*version, *version));
  auto reference = parse_semantic_version("2.0.8");
  require(reference.has_value());
  require((compare_versions(*version, *reference) < 0) ==
          (compare_versions(*reference, *version) > 0));
}

void check_date(std::string_view text) {
  auto date = parse_rfc3339(text);
  if (!date) return;
  auto written = format_rfc3339(*date);
  require(written.has_value());
  auto again = parse_rfc3339(*written);
  require(again && *again == *date);
}

void check_manifest(std::string_view body) {
  auto json = decode_manifest_body(body);
  if (!json) return;
  auto manifest = read_update_manifest(*json);
  if (!manifest) return;
  require(manifest->platforms.has_value() != manifest->everywhere.has_value());
  // The URL is kept as the URL parser normalised it, which may decode a percent escape into a
  // byte that is not UTF-8; the shell writes this form only into its log, replacing such bytes.
  (void)manifest_to_json(*manifest).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)select_platform_entry(*manifest, std::nullopt, kDarwin);
  (void)select_platform_entry(*manifest, std::string("darwin-x86_64"), kDarwin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_manifest(input);
  check_version(input);
  check_date(input);
  return 0;
}
