/*
 * Runs programs under another user id by putting setpriv in front of their command line.
 * OtherUserProcess keeps the child running and reads its output through a pipe, while
 * run_as_user() blocks until the child ends. Both fork through start() and report the end through
 * status_of().
 */
#include "other_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corvanta::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// For uid 2001 and {"/bin/cat"} the result is setpriv --reuid=2001 --regid=2001 --clear-groups --
// /bin/cat. The "--" keeps setpriv from reading the program's options as its own.
std::vector<std::string> as_user(std::vector<std::string> argv, uid_t uid) {
  std::vector<std::string> full{kSetpriv, "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

pid_t start(const std::vector<std::string>& argv, int stdout_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // dup2() leaves the copy without close-on-exec, so standard output survives execv() while the
  // original pipe ends close.
  if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
  std::vector<char*> raw;
  for (const auto& argument : argv) raw.push_back(const_cast<char*>(argument.c_str()));
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  ::_exit(127);
}

// An exit code stays as it is, and death by signal becomes negative: SIGKILL gives -9.
int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

bool can_play_other_users() {
  return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0;
}

OtherUserProcess::OtherUserProcess(std::vector<std::string> argv, uid_t uid) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  m_pid = start(as_user(std::move(argv), uid), ends[1]);
  ::close(ends[1]);
  m_stdout = ends[0];
}

OtherUserProcess::~OtherUserProcess() {
  // Once m_status is set the child has been reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (m_pid > 0 && !m_status) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_stdout >= 0) ::close(m_stdout);
}

bool OtherUserProcess::wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The buffer is never trimmed, so a line printed before this call still matches. With "a\nrea"
    // buffered, "a" matches but "rea" waits for its newline.
    for (std::size_t start = 0, end; (end = m_buffer.find('\n', start)) != std::string::npos;
         start = end + 1)
      if (std::string_view(m_buffer).substr(start, end - start) == line) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || m_stdout < 0) return false;
    pollfd ready{m_stdout, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> OtherUserProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // The stored status answers later calls, since a child can be reaped only once.
  while (!m_status) {
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      m_status = status_of(status);
      break;
    }
    if (done < 0 || Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return m_status;
}

int run_as_user(std::vector<std::string> argv, uid_t uid) {
  const pid_t pid = start(as_user(std::move(argv), uid), -1);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status_of(status);
}

}  // namespace corvanta::testing
