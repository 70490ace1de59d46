#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/privileged_runner.h"
#include "update/install/extraction_limits.h"

namespace corvanta {

class Diagnostics;

inline constexpr std::string_view kPrivilegedMoveFailedText =
    "Failed to move the new app into place";
inline constexpr std::string_view kInstallBusyText = "Another update is being installed.";

// Prefixes of the working folders made beside the bundle, each followed by 6 random characters.
inline constexpr std::string_view kStagingPrefix = "corvanta-update-staging-";
inline constexpr std::string_view kBackupPrefix = "corvanta-update-backup-";

// Hands a closure to the UI thread and waits for its answer.
using UiRunner = std::function<Result<void>(const std::function<Result<void>()>&)>;

// The points where tests make an install fail, to watch it put the old bundle back.
enum class InstallStep {
  Unpacked,  // the new bundle is complete in its staging folder
  Swapped,   // the new bundle stands at the bundle path, the old one in the staging folder
};

struct InstallEnvironment {
  // The application whose bundle may be replaced: its marker must carry this identifier.
  std::string identifier;
  // The shell's executable inside the bundle; the privileged step runs that installed file.
  std::string executable_name = "corvanta";
  // Used when the bundle's folder is not writable. Required for that path only.
  PrivilegedRunner* privileged = nullptr;
  // Where the privileged step runs; empty means on the calling thread.
  UiRunner run_on_ui;
  const Diagnostics* diagnostics = nullptr;
  ExtractionLimits limits;
  // Called at each step; an error there fails the install from that point.
  std::function<Result<void>(InstallStep)> fault;
};

// Replaces the bundle at `bundle` with the content of a verified gzip-compressed tar archive
// whose single top-level folder is the new bundle. Refused: a folder without this
// application's marker and a bundle the system's package manager owns. The archive is unpacked
// into a staging folder beside the bundle (one file system, so the swap is a rename) under the
// extraction limits, and the new bundle must carry this application's marker; then the two are
// exchanged in one step and the old bundle is deleted. Any failure puts the old bundle back.
// When the bundle's folder may not be written to, `environment.privileged` runs the installed
// shell with administrator rights on the UI thread, which checks `signature` again and does
// the same work itself. One install runs at a time per process; a second one fails at once.
// Blocking; call from a worker thread.
Result<void> install_update_bundle(const std::filesystem::path& bundle, std::string_view archive,
                                   std::string_view signature,
                                   const InstallEnvironment& environment);

// The work behind the install once a staging folder can be made beside the bundle, shared by
// the user's process and the privileged step: check the marker, unpack, swap, delete the old.
Result<void> replace_bundle_in_place(const std::filesystem::path& bundle, std::string_view archive,
                                     const InstallEnvironment& environment);

}  // namespace corvanta
