#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The argument forms that start the shell as the privileged install step. The signature and the
// archive arrive on standard input; the page's one choice, whether an older release may
// replace the installed one, can only be one of these fixed forms behind the administrator's
// prompt.
inline constexpr std::string_view kPrivilegedInstallArgument = "--corvanta-privileged-install";
inline constexpr std::string_view kAllowDowngradesArgument = "--allow-downgrades";

enum class Downgrades { Refused, Allowed };

// How the process was asked to run the privileged install step: exactly the executable and
// kPrivilegedInstallArgument, optionally followed by kAllowDowngradesArgument. Nothing for any
// other argument list.
inline std::optional<Downgrades> privileged_install_request(
    const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments.size() > 3 || arguments[1] != kPrivilegedInstallArgument)
    return std::nullopt;
  if (arguments.size() == 2) return Downgrades::Refused;
  if (arguments[2] == kAllowDowngradesArgument) return Downgrades::Allowed;
  return std::nullopt;
}

inline bool is_privileged_install_request(const std::vector<std::string>& arguments) {
  return privileged_install_request(arguments).has_value();
}

}  // namespace corvanta
