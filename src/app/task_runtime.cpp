#include "app/task_runtime.h"

#include <chrono>
#include <thread>

namespace corvanta {

namespace {
constexpr auto kIdleRetirement = std::chrono::seconds(10);
}

TaskRuntime::~TaskRuntime() {
  std::deque<std::function<void()>> dropped;
  MutexLock lock(m_shared->mutex);
  m_shared->stopping = true;
  // Queued tasks that no worker has started never run; they are destroyed outside the lock,
  // since their captures may spawn or post in their destructors.
  dropped.swap(m_shared->queue);
  m_shared->wake.notify_all();
  lock.unlock();
  dropped.clear();
  lock.lock();
  // Running tasks finish; then every worker has left and nothing touches the runtime again.
  while (m_shared->workers != 0) lock.wait(m_shared->finished);
}

void TaskRuntime::spawn(std::function<void()> task) {
  bool need_worker = false;
  {
    MutexLock lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->queue.push_back(std::move(task));
    if (m_shared->idle >= m_shared->queue.size()) {
      m_shared->wake.notify_one();
    } else {
      need_worker = true;
      ++m_shared->workers;
    }
  }
  if (need_worker) start_worker();
}

std::size_t TaskRuntime::worker_count() const {
  MutexLock lock(m_shared->mutex);
  return m_shared->workers;
}

void TaskRuntime::start_worker() {
  // Workers share ownership of the queue so that a runtime torn down in a test never leaves a
  // running task with a dangling queue.
  std::thread([shared = m_shared] {
    MutexLock lock(shared->mutex);
    for (;;) {
      if (shared->stopping) break;
      if (shared->queue.empty()) {
        ++shared->idle;
        bool woken = lock.wait_for(shared->wake, kIdleRetirement, [&]() REQUIRES(shared->mutex) {
          return !shared->queue.empty() || shared->stopping;
        });
        --shared->idle;
        if (!woken || shared->queue.empty()) break;
      }
      auto task = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --shared->workers;
    shared->finished.notify_all();
  }).detach();
}

}  // namespace corvanta
