#include "server/listener_owner.h"

#include <algorithm>

#include "system/system.h"

namespace corvanta {

ListenerOwner loopback_listener_owner(std::uint16_t port, pid_t pid) {
  const auto listeners = system::loopback_listeners(port);
  if (listeners.empty()) return ListenerOwner::None;
  const auto all_in = [&listeners](const std::set<std::uint64_t>& sockets) {
    return std::all_of(listeners.begin(), listeners.end(),
                       [&](std::uint64_t inode) { return sockets.contains(inode); });
  };
  // A server mostly holds its listener itself. Its own descriptors settle that without the
  // descendants, which take reading every process's parent from /proc: on the way to the
  // first page, before the window's first load, that was the dearer half of the check.
  if (all_in(system::sockets_of_process(pid))) return ListenerOwner::Ours;
  return all_in(system::sockets_of_process_tree(pid)) ? ListenerOwner::Ours
                                                      : ListenerOwner::Foreign;
}

}  // namespace corvanta
