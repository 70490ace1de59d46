#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testing {

// Another local user, for tests whose attack comes from one: a process started through setpriv
// with that user's ids and no supplementary groups. Needs root; tests skip without it.
inline constexpr uid_t kOtherUser = 2001;

bool can_play_other_users();

class OtherUserProcess {
 public:
  // Starts `argv` as `uid` (gid the same number), its standard output readable by the test.
  explicit OtherUserProcess(std::vector<std::string> argv, uid_t uid = kOtherUser);
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  // Waits until the program has printed a line equal to `line`.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout);
  // Waits for the end; the exit status, or nothing when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::string m_buffer;
  std::optional<int> m_status;
};

// Runs `argv` as `uid` to its end; its exit status (-1 when it could not be started).
int run_as_user(std::vector<std::string> argv, uid_t uid = kOtherUser);

}  // namespace corvanta::testing
