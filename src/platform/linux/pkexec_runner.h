#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The fixed program run with administrator rights on Linux. "$1" is the bundle, "$2" the
// staging directory; nothing of either path is ever part of the program text.
inline constexpr std::string_view kReplaceBundleProgram =
    "rm -rf -- \"$1\" && mv -f -- \"$2\" \"$1\"";

// The argument vector given to pkexec (without pkexec itself).
std::vector<std::string> pkexec_replace_arguments(const std::filesystem::path& staging,
                                                  const std::filesystem::path& bundle);

}  // namespace corvanta
