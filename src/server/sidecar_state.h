#pragma once

#include <mutex>
#include <optional>

#include "server/child_process.h"

namespace corvanta {

// The managed slot through which every part of the shell finds the running server.
class SidecarState {
 public:
  // Stores `child`; a handle already in the slot is released (not signalled) first.
  void store(SidecarChild child) {
    std::optional<SidecarChild> previous;
    std::lock_guard lock(m_mutex);
    previous.swap(m_child);
    m_child.emplace(std::move(child));
  }

  // Moves the handle out, leaving the slot empty.
  std::optional<SidecarChild> take() {
    std::lock_guard lock(m_mutex);
    std::optional<SidecarChild> child;
    child.swap(m_child);
    return child;
  }

 private:
  std::mutex m_mutex;
  std::optional<SidecarChild> m_child;
};

}  // namespace corvanta
