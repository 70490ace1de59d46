/*
 * Starts child programs with a known signal state and only the standard streams open, and collects
 * their exit status. spawn_clean gathers the attributes and file actions, which the child applies
 * before the program runs, and returns a pid that the caller must pass to wait_for_exit or reap
 * itself. run_program_and_wait does both steps in turn.
 */
#include "base/clean_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/termination_signals.h"
#include "system/system.h"

extern char** environ;

namespace corvanta {

SpawnAttributes::SpawnAttributes() {
  if (::posix_spawnattr_init(&m_attr) != 0) return;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int signal : kTerminationSignals) sigaddset(&defaults, signal);
  // The flags are what make posix_spawn apply the mask and the default set; without them both
  // would be ignored.
  m_ok = ::posix_spawnattr_setsigmask(&m_attr, &empty) == 0 &&
         ::posix_spawnattr_setsigdefault(&m_attr, &defaults) == 0 &&
         ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  // Destroyed here because the destructor skips an object whose m_ok is false.
  if (!m_ok) ::posix_spawnattr_destroy(&m_attr);
}

SpawnAttributes::~SpawnAttributes() {
  if (m_ok) ::posix_spawnattr_destroy(&m_attr);
}

int close_inherited_descriptors(posix_spawn_file_actions_t* actions) {
  return system::close_descriptors_from(actions, STDERR_FILENO + 1);
}

Result<pid_t> spawn_clean(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  if (argv.empty()) return fail(Error::Kind::InvalidInput, "no program to run");
  if (!argv[0].starts_with('/'))
    return fail(Error::Kind::InvalidInput, "not an absolute program path: " + argv[0]);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // The pointers borrow the strings of `argv`, which outlive the call. posix_spawn wants non-const
  // pointers but does not write through them, and finds the end of the list by the null entry.
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  SpawnAttributes attributes;
  SpawnFileActions actions;
  if (!attributes.get() || !actions.get()) return std::unexpected(errno_error(ENOMEM));
  // Before the descriptors above standard error are closed, so the given ones may be among them.
  if (stdin_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, STDIN_FILENO); rc != 0)
      return std::unexpected(errno_error(rc));
  }
  if (stdout_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO);
        rc != 0)
      return std::unexpected(errno_error(rc));
  }
  if (int rc = close_inherited_descriptors(actions.get()); rc != 0)
    return std::unexpected(errno_error(rc));
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), environ);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return std::unexpected(errno_error(spawned));
  return pid;
}

Result<int> run_program_and_wait(const std::vector<std::string>& argv) {
  auto started = spawn_clean(argv);
  if (!started) return std::unexpected(started.error());
  return wait_for_exit(*started);
}

Result<int> wait_for_exit(pid_t pid) {
  int status = 0;
  pid_t waited = 0;
  // A signal handler may interrupt the wait while the child still runs, so EINTR means waiting
  // again.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(errno_error(errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Exit statuses are 0 to 255, so a negative answer cannot be mistaken for one: a child ended by
  // signal 15 gives -15.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace corvanta
