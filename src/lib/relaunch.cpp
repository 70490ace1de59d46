#include "lib/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>


#include "app/diagnostics.h"
#include "platform/process_arguments.h"
#include "update/bundle_executable.h"

extern char** environ;

namespace corvanta {

namespace {

std::filesystem::path read_running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// Read once when the process starts: an install moves the running bundle away and deletes it,
// after which the link names a deleted file in the backup folder instead of the bundle.
const std::filesystem::path g_executable_at_start = read_running_executable();

}  // namespace

Result<pid_t> start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The shell ignores SIGPIPE and its threads may block signals; the new copy starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected(errno_error(spawned));
  return pid;
}

std::vector<std::string> current_arguments_after_program() {
  auto args = current_process_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void relaunch_current_executable(const Diagnostics* diagnostics) {
  const auto& executable = g_executable_at_start;
  if (executable.empty()) {
    if (diagnostics)
      diagnostics->error("failed to restart app: {}",
                         "the running executable cannot be determined");
    return;
  }
  auto started = start_detached(relaunch_executable(executable), current_arguments_after_program());
  if (!started && diagnostics)
    diagnostics->error("failed to restart app: {}", started.error().message);
}

}  // namespace corvanta
