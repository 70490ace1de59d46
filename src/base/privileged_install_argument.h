#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The one argument form that starts the shell as the privileged install step. Nothing else
// follows it; the signature and the archive arrive on standard input.
inline constexpr std::string_view kPrivilegedInstallArgument = "--corvanta-privileged-install";

// Whether the process was started as the privileged install step: exactly the executable and
// kPrivilegedInstallArgument, the form the privileged runner uses.
inline bool is_privileged_install_request(const std::vector<std::string>& arguments) {
  return arguments.size() == 2 && arguments[1] == kPrivilegedInstallArgument;
}

}  // namespace corvanta
