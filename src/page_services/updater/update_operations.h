#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/resource_table.h"
#include "page_services/updater/updater_operations.h"
#include "update/download/download_update.h"
#include "update/install/install_update_bundle.h"
#include "update/transfer/http_client.h"

namespace corvanta {

// The page-facing operations that follow a check. Each blocks (network, disk) and is meant to
// run as a task on the shared runtime; `resources` is the calling page's table. The progress
// channel a page names in "onEvent" arrives as `events`.

// Downloads and verifies the archive of the PendingUpdate under "rid" and keeps the bytes as a
// DownloadedUpdate; answers its handle.
Result<std::uint32_t> download_operation(const UpdaterDownloadArgs& args, ResourceTable& resources,
                                         const UpdateEventSink& events,
                                         const HttpClientOptions& http);

// The answer of an install: null, or when the old bundle could not be deleted
// {"note": <sentence naming the folder>, "leftBehind": <folder>}.
nlohmann::json install_answer(const InstallOutcome& outcome);

// Installs the DownloadedUpdate under "bytesRid" into the bundle of the PendingUpdate under
// "updateRid"; on success the bytes' handle is released.
Result<nlohmann::json> install_operation(const UpdaterInstallArgs& args, ResourceTable& resources,
                                         const InstallEnvironment& environment);

// Download, verification and install in one call; the bytes are never stored under a handle.
Result<nlohmann::json> download_and_install_operation(const UpdaterDownloadAndInstallArgs& args,
                                                      ResourceTable& resources,
                                                      const UpdateEventSink& events,
                                                      const HttpClientOptions& http,
                                                      const InstallEnvironment& environment);

}  // namespace corvanta
