#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace corvanta {

// Replaces an installed bundle with administrator rights when the user may not write to the
// bundle's folder. The system asks the user to authenticate, so implementations block until the
// user answered and the work ended; the install calls them on the UI thread.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Deletes `bundle` recursively, then moves `staging` to `bundle`, replacing any target.
  // Fails when the user cancels, authentication fails or either step fails.
  virtual Result<void> replace_bundle(const std::filesystem::path& staging,
                                      const std::filesystem::path& bundle) = 0;
};

// The system's runner: on Linux pkexec running a fixed shell program whose two paths arrive as
// separate arguments.
std::unique_ptr<PrivilegedRunner> make_system_privileged_runner();

}  // namespace corvanta
