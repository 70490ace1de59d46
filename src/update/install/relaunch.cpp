#include "update/install/relaunch.h"

#include <unistd.h>

#include "base/clean_spawn.h"
#include "base/diagnostics.h"
#include "base/process_arguments.h"
#include "system/system.h"
#include "update/install/bundle_executable.h"

namespace corvanta {

namespace {

std::filesystem::path read_running_executable() {
  return system::executable_path().value_or(std::filesystem::path());
}

// Read once when the process starts: an install moves the running bundle away and deletes it,
// after which the link names a deleted file in the backup folder instead of the bundle.
const std::filesystem::path g_executable_at_start = read_running_executable();

}  // namespace

Result<pid_t> start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return spawn_clean(argv);
}

std::vector<std::string> arguments_after_program(std::vector<std::string> args) {
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void relaunch_current_executable(const std::vector<std::string>& arguments,
                                 const Diagnostics* diagnostics) {
  const auto& executable = g_executable_at_start;
  if (executable.empty()) {
    if (diagnostics)
      diagnostics->error("failed to restart app: {}",
                         "the running executable cannot be determined");
    return;
  }
  auto started =
      start_detached(relaunch_executable(executable), arguments_after_program(arguments));
  if (!started && diagnostics)
    diagnostics->error("failed to restart app: {}", started.error().message);
}

}  // namespace corvanta
