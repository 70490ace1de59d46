/*
 * Builds the part of the privileged install's command line that follows the launcher.
 */
#include "platform/privileged_runner.h"

namespace corvanta {

std::vector<std::string> privileged_install_arguments(const std::filesystem::path& executable,
                                                      Downgrades downgrades) {
  std::vector<std::string> arguments{executable.string(), std::string(kPrivilegedInstallArgument)};
  // Any value but Allowed adds nothing, leaving two arguments.
  if (downgrades == Downgrades::Allowed) arguments.emplace_back(kAllowDowngradesArgument);
  return arguments;
}

}  // namespace corvanta
