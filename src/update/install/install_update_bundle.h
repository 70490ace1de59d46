#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/privileged_runner.h"
#include "update/install/extraction_limits.h"
#include "update/install/staging_record.h"

namespace corvanta {

class Diagnostics;

inline constexpr std::string_view kPrivilegedMoveFailedText =
    "Failed to move the new app into place";
inline constexpr std::string_view kInstallBusyText = "Another update is being installed.";
inline constexpr std::string_view kNoSpaceText =
    "There is not enough free disk space to install the update; the installed version was not "
    "changed.";

// What an install reports besides success.
struct InstallOutcome {
  // The old bundle's folder, when it could not be deleted once the new bundle was in place.
  std::optional<std::filesystem::path> left_behind;
};

// The sentence a page receives about a folder the install had to leave.
std::string left_behind_note(const std::filesystem::path& folder);

// The release an install is for, as it was offered.
struct ReleaseClaim {
  // The version the release names (the manifest's); the archive's bundle must carry it. Empty
  // when nothing names one.
  std::string version;
  // The page asked for allowDowngrades.
  bool allow_downgrades = false;
  // The key rotation statements that lead from the built-in key to the key that signed the
  // update, when a rotated key did; handed to the privileged step, which checks them itself.
  std::vector<std::string> key_rotation;
};

// Hands a closure to the UI thread and waits for its answer.
using UiRunner = std::function<Result<void>(const std::function<Result<void>()>&)>;

// The points where tests make an install fail, to watch it put the old bundle back, or kill it,
// to watch the next start find one whole bundle.
enum class InstallStep {
  BeforeUnpack,  // the staging folder and its record are made, nothing is unpacked yet
  MidUnpack,     // the first file of the archive, or of a delta's rebuild, is made; not the rest
  Unpacked,      // the new bundle is complete and on disk in its staging folder
  // Without an exchange: the installing process is killed once it has started the two renames
  // that swap the bundles (they go on without it)...
  RenamesStarted,
  // ... or both processes stop between the two, as at a power cut.
  MidRenames,
  Swapped,       // the new bundle stands at the bundle path, the old one in the staging folder
                 // (in the aside folder without an exchange)
  BeforeDelete,  // the old bundle is about to be deleted
  MidDelete,     // the old bundle has lost its marker, the rest is about to be deleted
};

// The step's name in test builds' settings ("before-unpack", ...), and back.
std::string_view install_step_name(InstallStep step);
std::optional<InstallStep> install_step_named(std::string_view name);

// Test builds only: ends this process with SIGKILL when an install reaches `step`, as a crash
// there would. The product never calls it.
void kill_installs_at(InstallStep step);

struct InstallEnvironment {
  // The application whose bundle may be replaced: its marker must carry this identifier.
  std::string identifier;
  // The shell's executable inside the bundle; the privileged step runs that installed file.
  std::string executable_name = "corvanta";
  // The version that runs now; only a newer bundle replaces it (unless downgrades are allowed).
  std::string running_version;
  // Used when the bundle's folder is not writable. Required for that path only.
  PrivilegedRunner* privileged = nullptr;
  // Where the privileged step runs; empty means on the calling thread.
  UiRunner run_on_ui;
  const Diagnostics* diagnostics = nullptr;
  ExtractionLimits limits;
  // Called at each step; an error there fails the install from that point (from BeforeDelete
  // on, the old bundle is left behind and reported).
  std::function<Result<void>(InstallStep)> fault;
  // Tests: act as on a file system that cannot exchange two folders.
  bool without_exchange = false;
};

// Replaces the bundle at `bundle` with the content of a verified gzip-compressed tar archive
// whose single top-level folder is the new bundle. Refused before anything is written: an
// archive whose marker does not name this application, names a package manager, another
// version than `release` (or than the signature's trusted comment) or a version not newer than
// the running one (any other one with allow_downgrades); a folder without this application's
// marker and a bundle the system's package manager owns. The archive is unpacked into a staging
// folder made beside the bundle (one file system, so the swap is a rename) under the extraction
// limits, the unpacked marker is checked again against the replaced bundle's, everything is
// written to disk, then the two are exchanged in one step, the folder is synced and the old
// bundle is deleted; one that cannot be deleted is reported in the outcome. A killed install
// leaves one whole bundle at `bundle` and a staging folder the next install, or
// remove_interrupted_installs, removes. Any failure before that puts the old bundle back. When the
// bundle's folder may not be written to, `environment.privileged` runs the installed shell with
// administrator rights on the UI thread, which checks `signature` and the versions again and does
// the same work itself. One install runs at a time per process; a second one fails at once.
// Blocking; call from a worker thread.
Result<InstallOutcome> install_update_bundle(const std::filesystem::path& bundle,
                                             std::string_view archive, std::string_view signature,
                                             const ReleaseClaim& release,
                                             const InstallEnvironment& environment);

// Who may change the folders above the bundle, as far as the install is concerned.
enum class FolderTrust {
  Owner,          // the user's own install: the user's folders
  Administrator,  // the privileged step: every folder from "/" down must be root's alone
};

// The work behind the install once a staging folder can be made beside the bundle, shared by
// the user's process and the privileged step: check the old marker, unpack, check the new
// marker against `release` and the old one, swap, delete the old. Everything happens through
// descriptors of the bundle's folder and of the staging folder, never through a path again.
Result<InstallOutcome> replace_bundle_in_place(const std::filesystem::path& bundle,
                                               std::string_view archive,
                                               const ReleaseClaim& release,
                                               const InstallEnvironment& environment,
                                               FolderTrust trust = FolderTrust::Owner);

}  // namespace corvanta
