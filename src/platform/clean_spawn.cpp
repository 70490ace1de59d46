/*
 * Starts a program through posix_spawn with signal settings that do not depend on the calling
 * thread, and returns its process id without waiting, so reaping the child is left to the caller.
 */
#include "platform/clean_spawn.h"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace corvanta {

Result<pid_t> spawn_clean(const std::vector<std::string>& argv, SearchPath search) {
  if (argv.empty()) return fail(Error::Kind::InvalidInput, "no program to run");
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned =
      search == SearchPath::Yes
          ? posix_spawnp(&pid, pointers[0], nullptr, &attr, pointers.data(), environ)
          : posix_spawn(&pid, pointers[0], nullptr, &attr, pointers.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so the returned value is what
  // gets converted.
  if (spawned != 0) return std::unexpected(errno_error(spawned));
  return pid;
}

}  // namespace corvanta
