#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/privileged_install_argument.h"

namespace corvanta {

// What the privileged step reports besides success: the old bundle's folder when it could not be
// deleted after the new one was in place.
struct PrivilegedInstallOutcome {
  std::optional<std::filesystem::path> left_behind;
};

// The line in which the privileged step names that folder on its standard output.
inline constexpr std::string_view kLeftBehindLine = "left-behind ";

// Installs an update with administrator rights when the user may not write to the bundle's
// folder. The system asks the user to authenticate, so implementations block until the user
// answered and the work ended; the install calls them on the UI thread.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs `executable` (the installed shell, owned by root) with administrator rights in the
  // privileged install form (with `downgrades` as its fixed argument), handing it `signature`
  // and `archive` on standard input. Fails when the user cancels, authentication fails or the
  // step fails.
  virtual Result<PrivilegedInstallOutcome> install_update(const std::filesystem::path& executable,
                                                          std::string_view signature,
                                                          std::string_view archive,
                                                          Downgrades downgrades) = 0;
};

// The system's runner: on Linux /usr/bin/pkexec, which asks for authentication and starts the
// program with a clean environment.
std::unique_ptr<PrivilegedRunner> make_system_privileged_runner();

// A runner that starts the step through `launcher` (empty: directly, with the caller's rights),
// for tests of the step itself.
std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string> launcher);

// The argument vector of the privileged step after the launcher: the executable and the fixed
// argument, nothing taken from a page or an archive.
std::vector<std::string> privileged_install_arguments(const std::filesystem::path& executable,
                                                      Downgrades downgrades = Downgrades::Refused);

}  // namespace corvanta
