#include "system/socket_tables_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "system/system.h"

namespace corvanta::system {

namespace {

constexpr std::string_view kListenState = "0A";

// Local addresses, as the tables print them (each 32-bit word in host order), at which a
// connection to 127.0.0.1 arrives.
bool takes_loopback(std::string_view address) {
  static constexpr std::string_view kAccepting[] = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      "00000000000000000000000000000000",  // ::
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
      "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
  };
  return std::find(std::begin(kAccepting), std::end(kAccepting), address) != std::end(kAccepting);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// Every process id with its parent's, from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0)
      continue;
    const std::string stat = read_text("/proc/" + std::string(name) + "/stat");
    // The command name in parentheses may hold spaces and parentheses of its own.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto rest = fields(std::string_view(stat).substr(close + 1));
    pid_t parent = 0;
    if (rest.size() < 2 ||
        std::from_chars(rest[1].data(), rest[1].data() + rest[1].size(), parent).ec != std::errc())
      continue;
    children.emplace(parent, pid);
  }
  return children;
}

std::vector<pid_t> process_tree(pid_t root) {
  const auto children = children_by_parent();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) {
      if (std::find(tree.begin(), tree.end(), it->second) == tree.end()) tree.push_back(it->second);
    }
  }
  return tree;
}

std::set<std::uint64_t> socket_inodes_of(const std::vector<pid_t>& pids) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    if (!fds) continue;
    while (dirent* entry = ::readdir(fds.get())) {
      if (entry->d_name[0] == '.') continue;
      char target[64];
      const ssize_t length =
          ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(length));
      if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
      const std::string_view number = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
      std::uint64_t inode = 0;
      if (std::from_chars(number.data(), number.data() + number.size(), inode).ec == std::errc())
        inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const auto columns = fields(table.substr(0, end));
    table.remove_prefix(std::min(end + 1, table.size()));
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (columns.size() < 10 || columns[3] != kListenState) continue;
    const std::string_view local = columns[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_text = local.substr(colon + 1);
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16).ec !=
            std::errc() ||
        local_port != port || !takes_loopback(local.substr(0, colon)))
      continue;
    std::uint64_t inode = 0;
    if (std::from_chars(columns[9].data(), columns[9].data() + columns[9].size(), inode).ec ==
        std::errc())
      inodes.push_back(inode);
  }
  return inodes;
}

std::vector<std::uint64_t> loopback_listeners(std::uint16_t port) {
  auto listeners = loopback_listener_inodes(read_text("/proc/net/tcp"), port);
  for (std::uint64_t inode : loopback_listener_inodes(read_text("/proc/net/tcp6"), port))
    listeners.push_back(inode);
  return listeners;
}

std::set<std::uint64_t> sockets_of_process_tree(pid_t root) {
  return socket_inodes_of(process_tree(root));
}

}  // namespace corvanta::system
