#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvanta {

// Socket inodes of the listening TCP sockets that take connections to 127.0.0.1:`port`: bound
// to 127.0.0.1 or to every address, over IPv4 or (dual-stack) IPv6. `table` is the text of
// /proc/net/tcp or /proc/net/tcp6. Pure.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port);

enum class ListenerOwner {
  None,     // nothing listens on 127.0.0.1:port
  Ours,     // every such listener belongs to `pid` or one of its descendants
  Foreign,  // at least one belongs to another process (maybe of another user)
};

// Who listens on 127.0.0.1:`port`: the system's socket tables matched against the open
// descriptors of `pid` and its descendants. Blocking (reads /proc); safe from any thread.
ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t pid);

}  // namespace corvanta
