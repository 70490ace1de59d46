#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// The file that makes a folder this application's bundle. An update replaces a folder only when
// it carries this file, so a shared folder such as /usr/bin is never taken for the bundle.
inline constexpr std::string_view kBundleMarkerName = "corvanta-bundle.json";

// The marker's content: {"identifier": ..., "version": ..., "packageManager": ...}. The last key
// is written only by system packages, whose bundle the package manager updates.
struct BundleMarker {
  std::string identifier;
  std::string version;
  std::optional<std::string> package_manager;

  friend bool operator==(const BundleMarker&, const BundleMarker&) = default;
};

// Larger markers are refused unread; a real one is well under 1 KiB.
inline constexpr std::size_t kMaxBundleMarkerBytes = 64 * 1024;

// Strict reading: a JSON object whose "identifier" is a non-empty string, whose "version" is a
// semantic version and whose optional "packageManager" is a non-empty string. Other keys are
// ignored so later releases may add some.
Result<BundleMarker> parse_bundle_marker(std::string_view text);

// The marker's text as the build writes it.
std::string format_bundle_marker(const BundleMarker& marker);

// Reads `bundle`/corvanta-bundle.json. The file must be a regular file reached without a
// symbolic link in its last component. Not found gives Error::Kind::NotFound.
Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle);
// The same in the open bundle folder `bundle_fd`.
Result<BundleMarker> read_bundle_marker_at(int bundle_fd);

// Whether the update may replace `bundle`, given what reading its marker gave: a marker of this
// application (`identifier`) that no package manager owns. The error is the text the page shows.
Result<void> check_replaceable_bundle(const std::filesystem::path& bundle,
                                      const Result<BundleMarker>& marker,
                                      std::string_view identifier);

// Reads the marker and checks it. Blocking (one small file read).
Result<BundleMarker> require_replaceable_bundle(const std::filesystem::path& bundle,
                                                std::string_view identifier);

}  // namespace corvanta
