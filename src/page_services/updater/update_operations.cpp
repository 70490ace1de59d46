/*
 * Does the work a page asks for once an update check has stored a PendingUpdate: download,
 * install, or both together. Arguments name stored objects by numeric handle, which the resource
 * table turns back into objects. A plain download keeps its verified bytes under a new handle that
 * the install step takes up and closes, while the combined call passes them straight on. A failing
 * step ends the operation with its error.
 */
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

// The "headers" and "timeout" of the download's arguments, applied to a copy of the check's
// request settings.
template <typename Args>
Result<RequestSettings> download_settings(const Args& args, const RequestSettings& from_check) {
  RequestSettings settings = from_check;
  // A header list given with the download replaces the check's list outright; the two are not
  // merged. If the check had two headers and the download names one, the settings carry only that
  // one.
  if (args.headers) settings.headers = TRY(build_header_list(*args.headers));
  if (args.timeout) settings.timeout = split_timeout(*args.timeout);
  return settings;
}

// The claim is filled from the stored update, not from the page's arguments, so an install call
// cannot change the version or the downgrade permission.
ReleaseClaim release_of(const PendingUpdate& update) {
  return ReleaseClaim{.version = update.version,
                      .allow_downgrades = update.allow_downgrades,
                      .key_rotation = update.key_rotation};
}

struct Fetched {
  PendingUpdate update;
  std::string bytes;
};

// Steps shared by download and download_and_install: look up the update, fetch, verify. Works
// on a copy, so the stored PendingUpdate is not changed.
template <typename Args>
Result<Fetched> fetch_verified(const Args& args, ResourceTable& resources,
                               const UpdateEventSink& events, const HttpClientOptions& http) {
  const std::uint32_t rid = args.rid;
  auto stored = resources.get<PendingUpdate>(rid);
  if (!stored) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(rid));
  PendingUpdate update = *stored;

  auto settings = TRY(download_settings(args, update.request));
  auto body = TRY(download_update(
      DownloadRequest{.url = update.download_url, .settings = std::move(settings)}, events, http));
  // Must pass before anything is returned, so both callers only receive bytes whose signature was
  // checked. It also has to run while body still owns them, since the next line moves them out.
  TRY(verify_update_signature(body.bytes, update.signature, update.pubkey, &body.digest));
  return Fetched{std::move(update), std::move(body.bytes)};
}

}  // namespace

Result<std::uint32_t> download_operation(const UpdaterDownloadArgs& args, ResourceTable& resources,
                                         const UpdateEventSink& events,
                                         const HttpClientOptions& http) {
  auto fetched = TRY(fetch_verified(args, resources, events, http));
  return resources.add(
      std::make_shared<DownloadedUpdate>(DownloadedUpdate{std::move(fetched.bytes)}));
}

json install_answer(const InstallOutcome& outcome) {
  // The null pointer converts to a JSON null, not to an empty object.
  if (!outcome.left_behind) return nullptr;
  return json{{"note", left_behind_note(*outcome.left_behind)},
              {"leftBehind", outcome.left_behind->string()}};
}

Result<json> install_operation(const UpdaterInstallArgs& args, ResourceTable& resources,
                               const InstallEnvironment& environment) {
  const std::uint32_t update_rid = args.updateRid;
  const std::uint32_t bytes_rid = args.bytesRid;
  auto update = resources.get<PendingUpdate>(update_rid);
  if (!update) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(update_rid));
  auto bytes = resources.get<DownloadedUpdate>(bytes_rid);
  if (!bytes) return fail(Error::Kind::InvalidInput, bridge::invalid_resource_text(bytes_rid));

  auto installed = TRY(install_update_bundle(update->bundle_location, bytes->bytes,
                                             update->signature, release_of(*update), environment));
  // Reached only after a successful install: a failed one leaves the bytes under their handle, so
  // the page can try again without downloading. The PendingUpdate's handle is not closed here.
  resources.close(bytes_rid);
  return install_answer(installed);
}

Result<json> download_and_install_operation(const UpdaterDownloadAndInstallArgs& args,
                                            ResourceTable& resources, const UpdateEventSink& events,
                                            const HttpClientOptions& http,
                                            const InstallEnvironment& environment) {
  // An unknown handle is not refused here; it fails this test and falls through to fetch_verified,
  // which produces the invalid-resource error.
  if (auto stored = resources.get<PendingUpdate>(args.rid); stored && stored->delta) {
    const PendingUpdate update = *stored;
    const auto settings = TRY(download_settings(args, update.request));
    return delta_answer(TRY(install_preferring_delta(update, settings, events, http, environment)));
  }
  auto fetched = TRY(fetch_verified(args, resources, events, http));
  return install_answer(TRY(install_update_bundle(fetched.update.bundle_location, fetched.bytes,
                                                  fetched.update.signature,
                                                  release_of(fetched.update), environment)));
}

}  // namespace corvanta
