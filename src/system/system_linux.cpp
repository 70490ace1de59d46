#include <fcntl.h>
#include <linux/fs.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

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

bool end_with_parent(pid_t parent, int signal_number) {
  if (::prctl(PR_SET_PDEATHSIG, signal_number) != 0) return false;
  // The parent may have ended between the fork and the call above; the child then already
  // belongs to another process and the signal would never come.
  return ::getppid() == parent;
}

void close_descriptors_above(int lowest, int keep) {
  const auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0 || errno != ENOSYS) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit{};
    unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(limit.rlim_cur) - 1
                       : 65535u;
    for (unsigned fd = first; fd <= last && fd <= end; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= lowest) {
    close_from_to(static_cast<unsigned>(lowest), static_cast<unsigned>(keep) - 1);
    close_from_to(static_cast<unsigned>(keep) + 1, ~0u);
  } else {
    close_from_to(static_cast<unsigned>(lowest), ~0u);
  }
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
