#include "page_services/updater/update_operations.h"

#include <fmt/format.h>

#include <memory>

#include "bridge/page_ui.h"
#include "update/check/update_check.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

Error invalid_args(std::string_view command, std::string_view detail) {
  return Error{Error::Kind::InvalidInput,
               fmt::format("invalid args for command `{}`: {}", command, detail)};
}

Result<std::uint32_t> read_rid(const json& options, const char* key, std::string_view command) {
  if (!options.is_object()) return std::unexpected(invalid_args(command, "expected an object"));
  auto it = options.find(key);
  if (it == options.end())
    return std::unexpected(invalid_args(command, fmt::format("missing field `{}`", key)));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(
        invalid_args(command, fmt::format("`{}` must be an unsigned 32-bit integer", key)));
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The "headers" and "timeout" of the download options, applied to a copy of the check's
// request settings.
Result<RequestSettings> download_settings(const json& options, const RequestSettings& from_check,
                                          std::string_view command) {
  RequestSettings settings = from_check;
  if (auto headers = options.find("headers"); headers != options.end() && !headers->is_null()) {
    if (!headers->is_array())
      return std::unexpected(invalid_args(command, "`headers` must be an array of pairs"));
    HeaderList pairs;
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(
            invalid_args(command, "`headers` must be an array of [name, value] strings"));
      pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    auto built = build_header_list(pairs);
    if (!built) return std::unexpected(built.error());
    settings.headers = std::move(*built);
  }
  if (auto timeout = options.find("timeout"); timeout != options.end() && !timeout->is_null()) {
    if (!timeout->is_number_unsigned())
      return std::unexpected(invalid_args(command, "`timeout` must be an unsigned integer"));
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
                               const UpdateEventSink& events, const HttpClientOptions& http,
                               std::string_view command) {
  auto rid = read_rid(options, "rid", command);
  if (!rid) return std::unexpected(rid.error());
  auto stored = resources.get<PendingUpdate>(*rid);
  if (!stored) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(*rid));
  PendingUpdate update = *stored;

  auto settings = download_settings(options, update.request, command);
  if (!settings) return std::unexpected(settings.error());
  auto body = download_update(
      DownloadRequest{.url = update.download_url, .settings = std::move(*settings)}, events, http);
  if (!body) return std::unexpected(body.error());
  if (auto verified =
          verify_update_signature(body->bytes, update.signature, update.pubkey, &body->digest);
      !verified)
    return std::unexpected(verified.error());
  return Fetched{std::move(update), std::move(body->bytes)};
}

}  // namespace

Result<std::uint32_t> download_operation(const json& options, ResourceTable& resources,
                                         const UpdateEventSink& events,
                                         const HttpClientOptions& http) {
  auto fetched = fetch_verified(options, resources, events, http, "download");
  if (!fetched) return std::unexpected(fetched.error());
  return resources.add(
      std::make_shared<DownloadedUpdate>(DownloadedUpdate{std::move(fetched->bytes)}));
}

json install_answer(const InstallOutcome& outcome) {
  if (!outcome.left_behind) return nullptr;
  return json{{"note", left_behind_note(*outcome.left_behind)},
              {"leftBehind", outcome.left_behind->string()}};
}

Result<json> install_operation(const json& options, ResourceTable& resources,
                               const InstallEnvironment& environment) {
  auto update_rid = read_rid(options, "updateRid", "install");
  if (!update_rid) return std::unexpected(update_rid.error());
  auto bytes_rid = read_rid(options, "bytesRid", "install");
  if (!bytes_rid) return std::unexpected(bytes_rid.error());
  auto update = resources.get<PendingUpdate>(*update_rid);
  if (!update) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(*update_rid));
  auto bytes = resources.get<DownloadedUpdate>(*bytes_rid);
  if (!bytes) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(*bytes_rid));

  auto installed = install_update_bundle(update->bundle_location, bytes->bytes, update->signature,
                                         release_of(*update), environment);
  if (!installed) return std::unexpected(installed.error());
  resources.close(*bytes_rid);
  return install_answer(*installed);
}

Result<json> download_and_install_operation(const json& options, ResourceTable& resources,
                                            const UpdateEventSink& events,
                                            const HttpClientOptions& http,
                                            const InstallEnvironment& environment) {
  auto fetched = fetch_verified(options, resources, events, http, "download_and_install");
  if (!fetched) return std::unexpected(fetched.error());
  auto installed =
      install_update_bundle(fetched->update.bundle_location, fetched->bytes,
                            fetched->update.signature, release_of(fetched->update), environment);
  if (!installed) return std::unexpected(installed.error());
  return install_answer(*installed);
}

}  // namespace corvanta
