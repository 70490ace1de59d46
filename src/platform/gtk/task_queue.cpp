#include "platform/gtk/task_queue.h"

#include <vector>

namespace corvanta::platform::gtk {

struct TaskQueue::Posted {
  std::function<void()> task;
  std::shared_ptr<TaskQueue> queue;
  guint source_id = 0;
};

void TaskQueue::post(std::function<void()> task, int priority) {
  MutexLock lock(m_mutex);
  if (m_ended) {
    lock.unlock();
    return;  // `task` is destroyed unrun when this returns
  }
  auto* posted = new Posted{std::move(task), shared_from_this()};
  // The lock is held until the id is recorded: `release` takes it before reading the id, so
  // even a task the UI thread runs at once is accounted for.
  posted->source_id = g_idle_add_full(priority, dispatch, posted, release);
  m_pending.insert(posted->source_id);
}

gboolean TaskQueue::dispatch(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->task) posted->task();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether it ran or was removed unrun.
void TaskQueue::release(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  {
    MutexLock lock(posted->queue->m_mutex);
    posted->queue->m_pending.erase(posted->source_id);
  }
  // The task is destroyed here, outside the lock, so that a destructor may post again.
}

bool TaskQueue::ended() {
  MutexLock lock(m_mutex);
  return m_ended;
}

void TaskQueue::end() {
  std::unordered_set<guint> pending;
  {
    MutexLock lock(m_mutex);
    m_ended = true;
    pending.swap(m_pending);
  }
  for (guint id : pending) g_source_remove(id);
}

}  // namespace corvanta::platform::gtk
