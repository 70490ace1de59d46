#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/thread_safety.h"

namespace corvanta {

// The shared multi-threaded task runtime. Tasks here may block for a long time (a dialog, an
// accept loop, the output pump), so a task never waits for a busy worker: when none is idle a
// new worker starts, and idle workers retire after a while.
class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Drops the tasks that have not started and waits for the running ones to finish, so no
  // worker outlives the runtime. A task that never ends keeps the destructor waiting.
  ~TaskRuntime();

  // Any thread. Tasks run detached; the runtime keeps no handle to them. Ignored once the
  // runtime is being destroyed.
  void spawn(std::function<void()> task);

  std::size_t worker_count() const;

 private:
  struct Shared;
  void start_worker();

  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();

  struct Shared {
    mutable Mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;  // a worker has left
    std::deque<std::function<void()>> queue GUARDED_BY(mutex);
    std::size_t idle GUARDED_BY(mutex) = 0;
    std::size_t workers GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
  };
};

}  // namespace corvanta
