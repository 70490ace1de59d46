#pragma once

#include <atomic>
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

  // The server has ended, with any code. Set once, by the output pump; whoever waits for the
  // server to come up stops then, since the pump reports the end.
  void mark_ended() { m_ended.store(true, std::memory_order_release); }
  bool ended() const { return m_ended.load(std::memory_order_acquire); }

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
  std::atomic<bool> m_ended{false};
};

}  // namespace corvanta
