#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/privileged_install_argument.h"
#include "update/install/install_update_bundle.h"

namespace corvanta {

// The privileged install step, run as root from the installed bundle. Trusts nothing that the
// user's processes can write: before anything it refuses unless the bundle of `executable` (its
// own file, never a path it was given) and every folder above it are root's alone; it reads the
// signature line and the archive from `input` into its own memory, verifies them with `pubkey`
// (the key compiled into this executable) or with the key that the rotation statements on the
// signature line hand over, once it has followed them from `pubkey` itself, and replaces its
// bundle through a staging folder it
// makes itself beside the bundle, working through descriptors. The new bundle must carry the
// version of the signature's trusted comment (when it names one) and be newer than the bundle
// it replaces, unless `downgrades` (from the fixed argument form) allows any other version.
// `environment` supplies the identifier and the limits; its privileged runner is not used.
// The line the step reads before the archive: the Base64 of the archive's signature file, then,
// each after one space, the Base64 of each key rotation statement that leads from the built-in
// key to the key that signed the archive (none when the built-in key did).
std::string privileged_signature_line(std::string_view signature,
                                      const std::vector<std::string>& key_rotation);

Result<InstallOutcome> run_privileged_install(const std::filesystem::path& executable, int input,
                                              std::string_view pubkey, Downgrades downgrades,
                                              const InstallEnvironment& environment);

}  // namespace corvanta
