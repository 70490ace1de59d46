#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/app_config.h"
#include "update/check/check_options.h"
#include "update/check/platform_triple.h"
#include "update/check/rfc3339.h"
#include "update/check/update_manifest.h"
#include "update/transfer/http_client.h"

namespace corvanta {

class Diagnostics;

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kBundleLocationText =
    "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kFormatDateText = "Failed to format date";

// A release the check found, kept for the download and the install of the same update.
struct PendingUpdate {
  std::string current_version;
  std::string version;  // canonical, without a leading "v"
  std::optional<OffsetDateTime> date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  nlohmann::json raw_json;
  RequestSettings request;
  std::string pubkey;
  // When `pubkey` is a key a rotation handed over: the statements that lead to it from the
  // built-in key (RotatedKey), for the privileged install step to check itself.
  std::vector<std::string> key_rotation;
  std::filesystem::path bundle_location;
  // The page's allowDowngrades: the install then accepts an older bundle too.
  bool allow_downgrades = false;
  // The manifest's delta from the running version, when it offers one.
  std::optional<DeltaOffer> delta;
};

// What a page receives about a found update.
struct UpdateSummary {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
};

nlohmann::json to_json(const UpdateSummary& summary);

// Builds the summary of `update` stored under `rid`; fails only when the date cannot be written.
Result<UpdateSummary> summarize_update(const PendingUpdate& update, std::uint32_t rid);

// What a check needs besides the settings and the page's options.
struct CheckEnvironment {
  std::string current_version;
  std::filesystem::path executable_path;
  PlatformTriple platform = kBuildPlatform;
  HttpClientOptions http;
  const Diagnostics* diagnostics = nullptr;
  // Where the updater keeps what it accepted (feed sequence, rotated key, rollout bucket);
  // empty keeps nothing between checks.
  std::filesystem::path state_file;
  // The clock feed expiry is held to; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Every endpoint must parse as a URL and use https.
Result<void> validate_updater_endpoints(const UpdaterSettings& settings);

// Percent-encodes the bytes 0x00-0x1F, "+", 0x7F and every non-ASCII byte.
std::string encode_version_for_url(std::string_view version);

// Replaces the placeholders of an endpoint, percent-encoded spellings first, then literal ones.
std::string expand_endpoint_url(std::string_view endpoint, std::string_view version,
                                std::string_view target, std::string_view arch,
                                std::string_view bundle_kind);

// The application bundle to replace: two levels above the executable's directory inside a
// "Contents/MacOS" layout, otherwise that directory itself.
Result<std::filesystem::path> locate_app_bundle(const std::filesystem::path& executable);

// The path of the running executable.
Result<std::filesystem::path> current_executable_path();

// The address of a feed's detached signature: the manifest's with ".minisig" added to its path.
std::string feed_signature_url(std::string_view manifest_url);

// Asks the endpoints in order for a signed feed, verifies it before reading it, refuses a feed
// older than one accepted before or expired (and moves on to the next endpoint), keeps what it
// accepted, and decides whether the release is an update offered to this copy.
// Blocking (network); safe from any thread.
Result<std::optional<PendingUpdate>> check_for_update(const UpdaterSettings& settings,
                                                      const CheckOptions& options,
                                                      const CheckEnvironment& environment);

}  // namespace corvanta
