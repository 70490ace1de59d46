#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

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

  std::mutex m_mutex;
  bool m_ended = false;
  std::unordered_set<guint> m_pending;
};

}  // namespace corvanta::platform::gtk
