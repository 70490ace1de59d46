#include "server/listener_owner.h"

#include <algorithm>

#include "system/system.h"

namespace corvanta {

ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t pid) {
  const auto listeners = system::loopback_listeners(port);
  if (listeners.empty()) return ListenerOwner::None;
  const auto ours = system::sockets_of_process_tree(pid);
  const bool all_ours = std::all_of(listeners.begin(), listeners.end(),
                                    [&](std::uint64_t inode) { return ours.contains(inode); });
  return all_ours ? ListenerOwner::Ours : ListenerOwner::Foreign;
}

}  // namespace corvanta
