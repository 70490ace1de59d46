#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "base/thread_safety.h"
#include "server/child_process.h"
#include "server/sidecar_log.h"

namespace corvanta {

// The running server's record for one run: the composition root makes it and hands it to the
// start, the output pump, the health gate, the fatal dialog and the shutdown. Any thread.
class SidecarState {
 public:
  // Stores `child`; a handle already in the slot is released (not signalled) first.
  void store(SidecarChild child) {
    std::optional<SidecarChild> previous;
    MutexLock lock(m_mutex);
    previous.swap(m_child);
    m_child.emplace(std::move(child));
  }

  // Moves the handle out, leaving the slot empty.
  std::optional<SidecarChild> take() {
    MutexLock lock(m_mutex);
    std::optional<SidecarChild> child;
    child.swap(m_child);
    return child;
  }

  // The server has ended, with any code. Set once, by the output pump; whoever waits for the
  // server to come up stops then, since the pump reports the end.
  void mark_ended() { m_ended.store(true, std::memory_order_release); }
  bool ended() const { return m_ended.load(std::memory_order_acquire); }

  // The run's log, opened by the start; null before then (the log then takes no lines).
  void set_log(std::shared_ptr<SidecarLog> log) {
    MutexLock lock(m_mutex);
    m_log = std::move(log);
  }
  std::shared_ptr<SidecarLog> log() const {
    MutexLock lock(m_mutex);
    return m_log;
  }

  // One failure, one dialog: true for the first caller of a run only.
  bool claim_fatal_dialog() { return !m_fatal_dialog_claimed.exchange(true); }

 private:
  mutable Mutex m_mutex;
  std::optional<SidecarChild> m_child GUARDED_BY(m_mutex);
  std::shared_ptr<SidecarLog> m_log GUARDED_BY(m_mutex);
  std::atomic<bool> m_ended{false};
  std::atomic<bool> m_fatal_dialog_claimed{false};
};

}  // namespace corvanta
