#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta {

// Spawn attributes of every program the shell starts. The shell ignores SIGPIPE and its threads
// may block termination signals; a child starts with an empty mask and default handling of
// those, as a freshly started program expects. get() is null when the set-up failed.
class SpawnAttributes {
 public:
  SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes();
  posix_spawnattr_t* get() { return m_ok ? &m_attr : nullptr; }

 private:
  posix_spawnattr_t m_attr{};
  bool m_ok = false;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (m_ok) ::posix_spawn_file_actions_destroy(&m_actions);
  }
  posix_spawn_file_actions_t* get() { return m_ok ? &m_actions : nullptr; }

 private:
  posix_spawn_file_actions_t m_actions{};
  bool m_ok = false;
};

// Descriptors the shell itself inherited or opened without close-on-exec stay out of the child:
// everything above standard error is closed. 0 or an errno value.
int close_inherited_descriptors(posix_spawn_file_actions_t* actions);

// Starts the program at the absolute path `argv[0]` with `argv` and the shell's environment,
// with the attributes above and only the standard streams inherited; `stdin_fd` and
// `stdout_fd`, when given, become its standard input and output. Nothing is looked up on PATH: a
// PATH entry of the user's must not decide what runs, above all with administrator rights. Does not
// wait for it.
Result<pid_t> spawn_clean(const std::vector<std::string>& argv, int stdin_fd = -1,
                          int stdout_fd = -1);

// Starts `argv` (argv[0] an absolute path) with the shell's environment and waits for it. Answers
// its exit status, or -signal when a signal ended it. Blocking; safe from any thread.
Result<int> run_program_and_wait(const std::vector<std::string>& argv);

// Waits for the child `pid` to end. Its exit status, or -signal when a signal ended it.
Result<int> wait_for_exit(pid_t pid);

}  // namespace corvanta
