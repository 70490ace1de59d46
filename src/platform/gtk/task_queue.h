#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <unordered_set>

#include "base/thread_safety.h"

namespace corvanta::platform::gtk {

// Carries tasks to the thread that runs the default GLib main context. Shared by everything
// that may post after its owner is gone (bridge replies), so it outlives the platform when
// needed. Once ended, new tasks are destroyed unrun and queued ones are dropped.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  // Any thread; never blocks on the loop.
  void post(std::function<void()> task, int priority = G_PRIORITY_DEFAULT);
  // UI thread: drops every task still queued and refuses later ones.
  void end();
  // Any thread.
  bool ended();

 private:
  struct Posted;
  static gboolean dispatch(gpointer data);
  static void release(gpointer data);

  Mutex m_mutex;
  bool m_ended GUARDED_BY(m_mutex) = false;
  std::unordered_set<guint> m_pending GUARDED_BY(m_mutex);
};

}  // namespace corvanta::platform::gtk
