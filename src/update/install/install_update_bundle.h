#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/privileged_runner.h"

namespace corvanta {

class Diagnostics;

inline constexpr std::string_view kPrivilegedMoveFailedText =
    "Failed to move the new app into place";
inline constexpr std::string_view kInstallBusyText = "Another update is being installed.";

// Hands a closure to the UI thread and waits for its answer.
using UiRunner = std::function<Result<void>(const std::function<Result<void>()>&)>;

struct InstallEnvironment {
  // Used when the bundle's folder is not writable. Required for that path only.
  PrivilegedRunner* privileged = nullptr;
  // Where the privileged step runs; empty means on the calling thread.
  UiRunner run_on_ui;
  const Diagnostics* diagnostics = nullptr;
  // Where the backup and staging directories are made; empty means the system temporary folder.
  std::filesystem::path work_root;
};

// Unpacks a gzip-compressed tar archive into a fresh staging directory (dropping each entry's
// first path component, refusing absolute paths, ".." and writes through symbolic links), then
// swaps it with the bundle at `bundle` through a fresh backup directory. When the bundle's
// folder may not be written to, the swap is done by `environment.privileged` on the UI thread.
// A failure after the backup was made moves the backup back. Both directories are removed on
// every path. One install runs at a time per process; a second one fails at once.
// Blocking; call from a worker thread.
Result<void> install_update_bundle(const std::filesystem::path& bundle, std::string_view archive,
                                   const InstallEnvironment& environment);

}  // namespace corvanta
