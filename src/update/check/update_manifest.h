#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/semantic_version.h"
#include "update/check/platform_triple.h"
#include "update/check/rfc3339.h"

namespace corvanta {

class Diagnostics;

// A delta update a platform entry offers ("deltas"): it turns the release `from` into this one.
struct DeltaOffer {
  std::string from;  // the version it applies to, as written
  std::string url;   // absolute, normalised
  std::string signature;
  std::uint64_t size = 0;  // bytes, what the download announces

  friend bool operator==(const DeltaOffer&, const DeltaOffer&) = default;
};

// Where one platform's archive lies and the signature it must carry.
struct ManifestPlatformEntry {
  std::string url;  // absolute, normalised
  std::string signature;
  // Optional and never required: an offer that cannot be read is left out, so the archive
  // above still installs.
  std::vector<DeltaOffer> deltas;

  friend bool operator==(const ManifestPlatformEntry&, const ManifestPlatformEntry&) = default;
};

// The release document an update endpoint answers with. It comes in two shapes: with
// "platforms" (one entry per platform key) or with one top-level "url" and "signature" that
// apply everywhere.
struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  std::optional<std::map<std::string, ManifestPlatformEntry, std::less<>>> platforms;
  std::optional<ManifestPlatformEntry> everywhere;  // set exactly when `platforms` is not

  // The signed feed repeats its statement here (see signed_feed.h).
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> expires;
  // Staged rollout: the share of copies offered the release, in percent (all when absent).
  std::optional<std::uint32_t> rollout;
  bool critical = false;  // offered to every copy at once, whatever the share
  bool halted = false;    // offered to no copy that does not have it yet
};

// Limits on a manifest body: it comes from the network, and deeper documents would make
// recursive JSON walks risk the stack.
inline constexpr std::size_t kMaxManifestBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxManifestDepth = 128;

// Decodes a response body as JSON within the limits above. The error text says why it is not
// acceptable JSON.
Result<nlohmann::json> decode_manifest_body(std::string_view body);

// Reads the JSON as an `UpdateManifest`. Unknown keys are ignored; the error text names the
// offending key.
Result<UpdateManifest> read_update_manifest(const nlohmann::json& json);

// The manifest as diagnostics show it.
nlohmann::json manifest_to_json(const UpdateManifest& manifest);

// Picks this platform's archive: the `target` key when given, else the fallback keys of
// `platform` in order. A manifest without "platforms" yields its top-level entry.
Result<ManifestPlatformEntry> select_platform_entry(const UpdateManifest& manifest,
                                                    const std::optional<std::string>& target,
                                                    const PlatformTriple& platform = kBuildPlatform,
                                                    const Diagnostics* diagnostics = nullptr);

}  // namespace corvanta
