#include "system/socket_tables_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "system/system.h"

namespace corvanta::system {

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kAnyIpv6 = "00000000000000000000000000000000";

// Local addresses, as the tables print them (each 32-bit word in host order), at which a
// connection to 127.0.0.1 arrives.
bool takes_loopback(std::string_view address) {
  static constexpr std::string_view kAccepting[] = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      kAnyIpv6,                            // :: (unless IPv6-only)
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
      "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
  };
  return std::find(std::begin(kAccepting), std::end(kAccepting), address) != std::end(kAccepting);
}

// Every listening TCP socket of `family`, asked of the kernel's socket diagnostics over `fd`.
std::optional<std::vector<ListeningSocket>> dump_listeners(int fd, int family) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  std::vector<ListeningSocket> sockets;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return std::nullopt;
    auto remaining = static_cast<unsigned>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return sockets;
      if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      ListeningSocket& listed = sockets.emplace_back();
      listed.family = socket->idiag_family;
      std::memcpy(listed.address.data(), socket->id.idiag_src, listed.address.size());
      listed.port = ntohs(socket->id.idiag_sport);
      listed.inode = socket->idiag_inode;
      auto attribute_length =
          static_cast<unsigned>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(socket) + 1);
           RTA_OK(attribute, attribute_length); attribute = RTA_NEXT(attribute, attribute_length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY)
          listed.ipv6_only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
      }
    }
  }
}

// Every listening TCP socket of `family`, from the kernel's socket diagnostics, which any user
// may ask. Asked for listeners only, the kernel walks its table of listeners; the tables in /proc
// walk every connection slot, which takes milliseconds on a machine with much memory even when
// the tables are nearly empty. Nothing when the diagnostics cannot be asked.
std::optional<std::vector<ListeningSocket>> listening_sockets(int family) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  auto sockets = dump_listeners(fd, family);
  ::close(fd);
  return sockets;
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

namespace {

// Calls `take(local address, inode)` for each listening socket on `port` in a /proc table.
template <typename Take>
void for_each_listener(std::string_view table, std::uint16_t port, Take take) {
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
        local_port != port)
      continue;
    std::uint64_t inode = 0;
    if (std::from_chars(columns[9].data(), columns[9].data() + columns[9].size(), inode).ec !=
        std::errc())
      continue;
    take(local.substr(0, colon), inode);
  }
}

}  // namespace

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port,
                                                    const std::set<std::uint64_t>& ipv6_only) {
  std::vector<std::uint64_t> inodes;
  for_each_listener(table, port, [&](std::string_view address, std::uint64_t inode) {
    if (!takes_loopback(address)) return;
    // An IPv6-only listener on every address never receives a connection to 127.0.0.1.
    if (address == kAnyIpv6 && ipv6_only.contains(inode)) return;
    inodes.push_back(inode);
  });
  return inodes;
}

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp, std::string_view tcp6,
                                                    std::uint16_t port) {
  std::vector<std::uint64_t> listeners = loopback_listener_inodes(tcp, port);
  std::set<std::uint64_t> every_ipv6;
  for_each_listener(tcp6, port, [&](std::string_view address, std::uint64_t inode) {
    if (address == kAnyIpv6) {
      every_ipv6.insert(inode);
    } else if (takes_loopback(address)) {
      listeners.push_back(inode);  // ::ffff:127.0.0.1 or ::ffff:0.0.0.0
    }
  });
  // The tables do not show the IPv6-only mark. A dual-stack listener on every IPv6 address holds
  // the port for IPv4 as well, so beside a listener that takes 127.0.0.1 no such socket can be
  // bound: one that is there anyway is IPv6-only and never receives a connection to 127.0.0.1.
  // Without an IPv4 listener it may be dual-stack, and counts.
  if (listeners.empty()) listeners.assign(every_ipv6.begin(), every_ipv6.end());
  return listeners;
}

std::vector<std::uint64_t> loopback_listener_inodes(const std::vector<ListeningSocket>& sockets,
                                                    std::uint16_t port) {
  constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto starts_with = [](const auto& bytes, std::size_t at, const auto& part) {
    return std::equal(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const auto zero = [](const auto& bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  std::vector<std::uint64_t> inodes;
  for (const auto& socket : sockets) {
    if (socket.port != port) continue;
    const auto& address = socket.address;
    bool takes = false;
    if (socket.family == AF_INET) {
      // 127.0.0.1 or every address
      takes = starts_with(address, 0, kLoopback) || zero(address, 0, 4);
    } else if (socket.family == AF_INET6) {
      // :: unless IPv6-only, ::ffff:127.0.0.1 or ::ffff:0.0.0.0
      takes = (zero(address, 0, 16) && !socket.ipv6_only) ||
              (starts_with(address, 0, kMappedPrefix) &&
               (starts_with(address, 12, kLoopback) || zero(address, 12, 16)));
    }
    if (takes) inodes.push_back(socket.inode);
  }
  return inodes;
}

std::vector<std::uint64_t> loopback_listeners(std::uint16_t port) {
  auto sockets = listening_sockets(AF_INET);
  if (auto ipv6 = sockets ? listening_sockets(AF_INET6) : std::nullopt; ipv6) {
    sockets->insert(sockets->end(), ipv6->begin(), ipv6->end());
    return loopback_listener_inodes(*sockets, port);
  }
  // A sandbox may refuse the netlink family: then the tables, which do not show the IPv6-only
  // mark.
  return loopback_listener_inodes(read_text("/proc/net/tcp"), read_text("/proc/net/tcp6"), port);
}

std::set<std::uint64_t> sockets_of_process(pid_t pid) {
  return socket_inodes_of({pid});
}

std::set<std::uint64_t> sockets_of_process_tree(pid_t root) {
  return socket_inodes_of(process_tree(root));
}

}  // namespace corvanta::system
