#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "system/system.h"

namespace corvanta::system {

std::expected<std::filesystem::path, int> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.value());
  return path;
}

std::filesystem::path executable_handle_path() {
  return "/proc/self/exe";
}

std::vector<std::string> process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Every argument, the last included, is terminated by a zero byte.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::expected<uid_t, int> peer_uid(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::unexpected(errno);
  return credentials.uid;
}

std::expected<std::array<int, 2>, int> make_pipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  return fds;
}

int accept_connection(int listen_fd) {
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

namespace {

// What the child does before it runs the program, all prepared by the parent: the child shares
// the parent's memory until its exec, so it only reads this and makes system calls.
struct ChildPlan {
  ChildStart start;
  pid_t parent = 0;
  unsigned highest_descriptor = 0;  // where closing one by one stops (kernels without close_range)
};

// The child's code runs in the parent's memory on a stack of its own while the parent's thread
// waits: plain system calls only, nothing of the C library that keeps state, and no sanitizer
// instrumentation, which would leave its marks for that stack in memory the parent keeps.
#define CORVANTA_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

CORVANTA_CHILD_CODE long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = ::syscall(number, a, b, c, d);
  return result < 0 ? -errno : result;
}

CORVANTA_CHILD_CODE void child_fail(const ChildPlan& plan, long error) {
  const int value = static_cast<int>(-error);
  while (child_call(SYS_write, plan.start.report, reinterpret_cast<long>(&value), sizeof value) ==
         -EINTR) {
  }
  child_call(SYS_exit_group, 127);
}

CORVANTA_CHILD_CODE long child_move(int from, int to) {
  // As dup2: a descriptor already in its place stays, and must be open.
  if (from == to) return child_call(SYS_fcntl, from, F_GETFD);
  return child_call(SYS_dup3, from, to, 0);
}

CORVANTA_CHILD_CODE void child_close(const ChildPlan& plan, unsigned first, unsigned last) {
  if (first > last) return;
  if (child_call(SYS_close_range, first, last, 0) != -ENOSYS) return;
  for (unsigned fd = first; fd <= last && fd <= plan.highest_descriptor; ++fd)
    child_call(SYS_close, static_cast<long>(fd));
}

// The kernel's own layout of a signal action: handler (SIG_DFL), flags, restorer, mask.
struct KernelSignalAction {
  unsigned long handler = 0;
  unsigned long flags = 0;
  unsigned long restorer = 0;
  unsigned long mask = 0;
};

// A failure goes to the report descriptor as an errno value; success is the exec itself.
CORVANTA_CHILD_CODE int run_child(void* data) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(data);
  const ChildStart& start = plan.start;
  long result = child_call(SYS_prctl, PR_SET_PDEATHSIG, start.death_signal);
  if (result < 0) child_fail(plan, result);
  // The parent may have ended before the call above; the child then already belongs to another
  // process and the signal would never come.
  if (child_call(SYS_getppid) != plan.parent) child_fail(plan, -ESRCH);
  if (start.process_group >= 0 && (result = child_call(SYS_setpgid, 0, start.process_group)) < 0)
    child_fail(plan, result);
  if ((result = child_move(start.in, STDIN_FILENO)) < 0 ||
      (result = child_move(start.out, STDOUT_FILENO)) < 0 ||
      (result = child_move(start.err, STDERR_FILENO)) < 0)
    child_fail(plan, result);
  const auto report = static_cast<unsigned>(start.report);
  child_close(plan, STDERR_FILENO + 1, report - 1);
  child_close(plan, report + 1, ~0u);
  const KernelSignalAction defaults;
  for (std::size_t i = 0; i < start.default_signal_count; ++i)
    child_call(SYS_rt_sigaction, start.default_signals[i], reinterpret_cast<long>(&defaults), 0,
               sizeof defaults.mask);
  const unsigned long empty = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, sizeof empty);
  result = child_call(SYS_execve, reinterpret_cast<long>(start.program),
                      reinterpret_cast<long>(start.argv), reinterpret_cast<long>(start.envp));
  child_fail(plan, result);
  return 127;
}

#undef CORVANTA_CHILD_CODE

}  // namespace

pid_t start_child(const ChildStart& start) {
  rlimit limit{};
  ChildPlan plan{
      .start = start,
      .parent = ::getpid(),
      .highest_descriptor =
          ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
              ? static_cast<unsigned>(limit.rlim_cur) - 1
              : 65535u,
  };
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Every signal blocked while the child starts: no handler of the parent's may run in it before
  // it has reset them (it inherits the mask and clears it just before the exec).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(run_child, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  errno = error;
  return pid;
}

std::size_t running_processes_in_group(pid_t group) {
  std::size_t count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return 0;
  while (dirent* entry = ::readdir(processes.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* rest = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    int process_group = 0;
    if (!rest || std::sscanf(rest + 1, " %c %d %d", &state, &parent, &process_group) != 3) continue;
    if (process_group == group && state != 'Z' && state != 'X') ++count;
  }
  return count;
}

int exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second) {
  return exchange_at(AT_FDCWD, first.c_str(), second.c_str());
}

int exchange_at(int directory_fd, const char* first, const char* second) {
  // Through syscall(): older C libraries have no renameat2 wrapper.
  if (::syscall(SYS_renameat2, directory_fd, first, directory_fd, second, RENAME_EXCHANGE) == 0)
    return 0;
  return errno;
}

}  // namespace corvanta::system
