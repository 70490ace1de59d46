#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/instance_client.h"

namespace corvanta {

// The full shell beside the launcher: its file name in the launcher's own folder.
std::filesystem::path full_shell_path(const std::filesystem::path& launcher_executable);

// Whether the launcher may settle this launch itself: it hands the launch to a running copy
// only where the full shell would do exactly that as its first act. The privileged install
// step is the full shell's own business.
bool may_hand_off(const std::vector<std::string>& arguments);

// Sends the launch message for `arguments` and the working directory to the copy listening at
// one of `paths` (the fixed one, else the user's own). True only when that copy has the whole
// message; every failure, including "nobody listens", is left to the full shell, which decides
// again and reports it.
bool hand_off(const InstanceSocketPaths& paths, const std::vector<std::string>& arguments);

// The launcher's whole run: --version and --help are answered on standard output with status 0;
// a second launch ends here with status 0 and nothing printed; any other launch becomes the full
// shell (exec: same process, `argv` and environment unchanged). When the full shell cannot be
// started: one line on standard error, status 101.
[[noreturn]] void launch(int argc, char** argv);

}  // namespace corvanta
