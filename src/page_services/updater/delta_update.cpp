/*
 * Installs an update in up to two rounds of download, signature check and install: the delta first
 * if one is offered, then the full archive. An error in the delta round either ends the call or
 * becomes the fallback reason, which goes to the log, the second download's Started event and the
 * JSON answer. In both rounds the installer gets the bytes only after their signature has
 * verified. An error in the full round goes to the caller, as nothing is left to try.
 */
#include "page_services/updater/delta_update.h"

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/try.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

UpdateEventSink tagged(const UpdateEventSink& events, std::string kind,
                       std::optional<std::string> reason) {
  // An empty sink stays empty; a wrapper around it would test as set and then have nothing to
  // call.
  if (!events) return {};
  // The sink is captured by reference, so the wrapper must not outlive it; the two texts are owned
  // by the wrapper.
  return [&events, kind = std::move(kind), reason = std::move(reason)](const json& event) {
    if (event.value("event", "") != "Started") return events(event);
    // The event is const, so the fields go into a copy.
    json copy = event;
    copy["data"]["kind"] = kind;
    if (reason) copy["data"]["fallbackReason"] = *reason;
    events(copy);
  };
}

ReleaseClaim release_of(const PendingUpdate& update) {
  return ReleaseClaim{.version = update.version,
                      .allow_downgrades = update.allow_downgrades,
                      .key_rotation = update.key_rotation};
}

// Failures a full archive would meet the same way, which a second download would only repeat
// (and for the privileged step, ask for the password again).
bool full_archive_would_fail_too(const Error& error) {
  // Both texts are compared whole, so an error must arrive here without a prefix to match them;
  // the kind still matches after wrapping.
  return error.message == kInstallBusyText || error.message == kPrivilegedMoveFailedText ||
         error.kind == Error::Kind::PermissionDenied;
}

// Download, check and install of the delta. The error of a step that the full archive can mend
// carries the reason the page and the log are given.
Result<InstallOutcome> install_delta(const PendingUpdate& update, const DeltaOffer& offer,
                                     const RequestSettings& settings, const UpdateEventSink& events,
                                     const HttpClientOptions& http,
                                     const InstallEnvironment& environment) {
  // Keeps the error's kind and prefixes only the message, so a PermissionDenied from any step
  // still ends the whole call.
  auto reason = [](std::string_view what, const Error& error) {
    return Error{error.kind, fmt::format("{}: {}", what, error.message)};
  };
  // A body longer than announced is cut off at once; the manifest is not what signs it.
  auto body = download_update(DownloadRequest{.url = offer.url, .settings = settings},
                              tagged(events, "delta", std::nullopt), http,
                              std::min<std::uint64_t>(offer.size, kMaxUpdateArchiveSize));
  if (!body) return std::unexpected(reason("the delta could not be downloaded", body.error()));
  // The download limit bounds the length only from above. With 1000 bytes announced, a body of 990
  // fails here, before any signature work.
  if (body->bytes.size() != offer.size)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the delta is {} bytes, not the {} the release announced",
                            body->bytes.size(), offer.size));
  if (auto verified =
          verify_update_signature(body->bytes, offer.signature, update.pubkey, &body->digest);
      !verified)
    return std::unexpected(reason("the delta's signature does not verify", verified.error()));
  // The signature covered every byte: from here the delta's own content is read.
  auto installed = install_update_bundle(update.bundle_location, body->bytes, offer.signature,
                                         release_of(update), environment);
  // Errors that end the call go back unwrapped, because the caller runs the same test again and a
  // prefix would hide the two fixed texts from it.
  if (!installed && !full_archive_would_fail_too(installed.error()))
    return std::unexpected(reason("the delta could not be installed", installed.error()));
  return installed;
}

}  // namespace

Result<DeltaAttempt> install_preferring_delta(const PendingUpdate& update,
                                              const RequestSettings& settings,
                                              const UpdateEventSink& events,
                                              const HttpClientOptions& http,
                                              const InstallEnvironment& environment) {
  DeltaAttempt attempt;
  // Without an offer no fallback reason is set, and the answer is plain "full".
  if (update.delta) {
    auto installed = install_delta(update, *update.delta, settings, events, http, environment);
    if (installed) {
      attempt.used_delta = true;
      attempt.outcome = std::move(*installed);
      return attempt;
    }
    if (full_archive_would_fail_too(installed.error())) return std::unexpected(installed.error());
    // Set before the second download, whose Started event carries it, for example "the delta is
    // 990 bytes, not the 1000 the release announced".
    attempt.fallback_reason = installed.error().message;
    if (environment.diagnostics)
      environment.diagnostics->warn(
          "delta update from {} to {} not used, installing the full archive: {}",
          update.delta->from, update.version, *attempt.fallback_reason);
  }
  auto body = TRY(download_update(DownloadRequest{.url = update.download_url, .settings = settings},
                                  tagged(events, "full", attempt.fallback_reason), http));
  // The full archive is a separate download with its own signature, so nothing checked for the
  // delta counts for it.
  TRY(verify_update_signature(body.bytes, update.signature, update.pubkey, &body.digest));
  attempt.outcome = TRY(install_update_bundle(update.bundle_location, body.bytes, update.signature,
                                              release_of(update), environment));
  return attempt;
}

json delta_answer(const DeltaAttempt& attempt) {
  json answer{{"kind", attempt.used_delta ? "delta" : "full"}};
  // A delta that succeeds returns before a reason is set, so "delta" and "fallbackReason" do not
  // appear together.
  if (attempt.fallback_reason) answer["fallbackReason"] = *attempt.fallback_reason;
  if (attempt.outcome.left_behind) {
    answer["note"] = left_behind_note(*attempt.outcome.left_behind);
    answer["leftBehind"] = attempt.outcome.left_behind->string();
  }
  return answer;
}

}  // namespace corvanta
