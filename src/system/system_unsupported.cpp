#include <cerrno>

#include "system/system.h"

// A system without its own implementation yet: every call answers "not supported" (ENOSYS) or
// finds nothing, so a port builds everything above this layer on its first day and fails closed
// where it runs: no peer is trusted, no child starts, no folder is exchanged.
namespace corvanta::system {

std::expected<std::filesystem::path, int> executable_path() {
  return std::unexpected(ENOSYS);
}

std::filesystem::path executable_handle_path() {
  return {};
}

std::vector<std::string> process_arguments() {
  return {};
}

std::expected<uid_t, int> peer_uid(int) {
  return std::unexpected(ENOSYS);
}

std::expected<std::array<int, 2>, int> make_pipe() {
  return std::unexpected(ENOSYS);
}

int accept_connection(int) {
  errno = ENOSYS;
  return -1;
}

int close_descriptors_from(posix_spawn_file_actions_t*, int) {
  return ENOSYS;
}

pid_t start_child(const ChildStart&) {
  errno = ENOSYS;
  return -1;
}

std::size_t running_processes_in_group(pid_t) {
  return 0;
}

int exchange_paths(const std::filesystem::path&, const std::filesystem::path&) {
  return ENOSYS;
}

int exchange_at(int, const char*, const char*) {
  return ENOSYS;
}

std::vector<std::uint64_t> loopback_listeners(std::uint16_t) {
  return {};
}

std::set<std::uint64_t> sockets_of_process(pid_t) {
  return {};
}

std::set<std::uint64_t> sockets_of_process_tree(pid_t) {
  return {};
}

}  // namespace corvanta::system
