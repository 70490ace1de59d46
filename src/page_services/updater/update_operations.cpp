#include "page_services/updater/update_operations.h"

#include <fmt/format.h>

#include <memory>

#include "base/try.h"
#include "bridge/arguments.h"
#include "bridge/page_ui.h"
#include "page_services/updater/delta_update.h"
#include "update/check/update_check.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// The "headers" and "timeout" of the download options, applied to a copy of the check's
// request settings.
Result<RequestSettings> download_settings(const json& options, const RequestSettings& from_check) {
  RequestSettings settings = from_check;
  if (auto headers = options.find("headers"); headers != options.end() && !headers->is_null()) {
    constexpr std::string_view kPairs = "an array of [name, value] strings";
    if (!headers->is_array()) return bridge::invalid_argument("headers", kPairs);
    HeaderList pairs;
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return bridge::invalid_argument("headers", kPairs);
      pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    settings.headers = TRY(build_header_list(pairs));
  }
  if (auto timeout = options.find("timeout"); timeout != options.end() && !timeout->is_null()) {
    if (!timeout->is_number_unsigned())
      return bridge::invalid_argument("timeout", "an unsigned integer");
    settings.timeout = split_timeout(timeout->get<std::uint64_t>());
  }
  return settings;
}

ReleaseClaim release_of(const PendingUpdate& update) {
  return ReleaseClaim{.version = update.version, .allow_downgrades = update.allow_downgrades};
}

struct Fetched {
  PendingUpdate update;
  std::string bytes;
};

// Steps shared by download and download_and_install: look up the update, fetch, verify. Works
// on a copy, so the stored PendingUpdate is not changed.
Result<Fetched> fetch_verified(const json& options, ResourceTable& resources,
                               const UpdateEventSink& events, const HttpClientOptions& http) {
  const std::uint32_t rid = TRY(bridge::id_arg(options, "rid"));
  auto stored = resources.get<PendingUpdate>(rid);
  if (!stored) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(rid));
  PendingUpdate update = *stored;

  auto settings = TRY(download_settings(options, update.request));
  auto body = TRY(download_update(
      DownloadRequest{.url = update.download_url, .settings = std::move(settings)}, events, http));
  TRY(verify_update_signature(body.bytes, update.signature, update.pubkey, &body.digest));
  return Fetched{std::move(update), std::move(body.bytes)};
}

}  // namespace

Result<std::uint32_t> download_operation(const json& options, ResourceTable& resources,
                                         const UpdateEventSink& events,
                                         const HttpClientOptions& http) {
  auto fetched = TRY(fetch_verified(options, resources, events, http));
  return resources.add(
      std::make_shared<DownloadedUpdate>(DownloadedUpdate{std::move(fetched.bytes)}));
}

json install_answer(const InstallOutcome& outcome) {
  if (!outcome.left_behind) return nullptr;
  return json{{"note", left_behind_note(*outcome.left_behind)},
              {"leftBehind", outcome.left_behind->string()}};
}

Result<json> install_operation(const json& options, ResourceTable& resources,
                               const InstallEnvironment& environment) {
  const std::uint32_t update_rid = TRY(bridge::id_arg(options, "updateRid"));
  const std::uint32_t bytes_rid = TRY(bridge::id_arg(options, "bytesRid"));
  auto update = resources.get<PendingUpdate>(update_rid);
  if (!update) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(update_rid));
  auto bytes = resources.get<DownloadedUpdate>(bytes_rid);
  if (!bytes) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(bytes_rid));

  auto installed = TRY(install_update_bundle(update->bundle_location, bytes->bytes,
                                             update->signature, release_of(*update), environment));
  resources.close(bytes_rid);
  return install_answer(installed);
}

Result<json> download_and_install_operation(const json& options, ResourceTable& resources,
                                            const UpdateEventSink& events,
                                            const HttpClientOptions& http,
                                            const InstallEnvironment& environment) {
  if (auto stored = resources.get<PendingUpdate>(TRY(bridge::id_arg(options, "rid")));
      stored && stored->delta) {
    const PendingUpdate update = *stored;
    const auto settings = TRY(download_settings(options, update.request));
    return delta_answer(TRY(install_preferring_delta(update, settings, events, http, environment)));
  }
  auto fetched = TRY(fetch_verified(options, resources, events, http));
  return install_answer(TRY(install_update_bundle(fetched.update.bundle_location, fetched.bytes,
                                                  fetched.update.signature,
                                                  release_of(fetched.update), environment)));
}

}  // namespace corvanta
