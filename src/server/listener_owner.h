#pragma once

#include <sys/types.h>

#include <cstdint>

namespace corvanta {

enum class ListenerOwner {
  None,     // nothing listens on 127.0.0.1:port
  Ours,     // every such listener belongs to `pid` or one of its descendants
  Foreign,  // at least one belongs to another process (maybe of another user)
};

// Who listens on 127.0.0.1:`port`: the system's listening sockets matched against those open
// in `pid` and its descendants. Blocking (reads the system's tables); safe from any thread.
ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t pid);

}  // namespace corvanta
