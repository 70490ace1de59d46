#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/check/update_check.h"
#include "update/download/download_update.h"
#include "update/install/install_update_bundle.h"

namespace corvanta {

// How an update with a delta on offer was installed: from the delta, or from the full archive
// after the delta failed, with the reason.
struct DeltaAttempt {
  bool used_delta = false;
  std::optional<std::string> fallback_reason;
  InstallOutcome outcome;
};

// Installs `update` from its delta when it offers one for the running version, and falls back
// to the full archive in the same call when the delta cannot be used: its download fails, its
// size is not the one announced, its signature does not verify, the installed bundle is not its
// "from" release byte for byte, or a rebuilt file does not match its digest. What the page sees:
// Started events whose data carry "kind" ("delta" or "full") and, for the second download,
// "fallbackReason", so its progress total is what is really downloaded; one warning record
// names the reason. A failure that a second download cannot mend (another install running, the
// administrator's password refused) ends the call without one.
Result<DeltaAttempt> install_preferring_delta(const PendingUpdate& update,
                                              const RequestSettings& settings,
                                              const UpdateEventSink& events,
                                              const HttpClientOptions& http,
                                              const InstallEnvironment& environment);

// The answer of download_and_install for an update that offered a delta: {"kind": "delta"} or
// {"kind": "full", "fallbackReason": ...}, with "note" and "leftBehind" when the old bundle
// could not be deleted.
nlohmann::json delta_answer(const DeltaAttempt& attempt);

}  // namespace corvanta
