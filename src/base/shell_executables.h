#pragma once

#include <string_view>

namespace corvanta {

// The shell is two programs in one folder. Users start the launcher: it hands a second launch
// to the running copy without loading the window toolkit, and otherwise replaces itself (exec,
// same process, same arguments) with the full shell beside it.
inline constexpr std::string_view kLauncherFileName = "corvanta";
inline constexpr std::string_view kFullShellFileName = "corvanta-shell";

}  // namespace corvanta
