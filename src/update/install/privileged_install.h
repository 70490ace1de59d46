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
// user's processes can write: it reads the signature line and the archive from `input` into
// its own memory, verifies them with `pubkey` (the key compiled into this executable), and
// replaces the bundle that holds `executable` (its own file, never a path it was given) through
// a staging folder it makes itself beside the bundle. `environment` supplies the identifier
// and the limits; its privileged runner is not used.
Result<void> run_privileged_install(const std::filesystem::path& executable, int input,
                                    std::string_view pubkey, const InstallEnvironment& environment);

}  // namespace corvanta
