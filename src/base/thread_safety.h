#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Annotations for clang's thread-safety analysis (-Wthread-safety): a member marked GUARDED_BY
// may only be touched while its mutex is held, a function marked REQUIRES only called so. The
// clang build in tools/test makes every breach an error; other compilers see nothing.
//
// libstdc++'s std::mutex and its lock guards carry no annotations, so guarded members use the
// wrappers below, which do: Mutex, held by a MutexLock.
#if defined(__clang__)
#define CORVANTA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANTA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVANTA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVANTA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVANTA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANTA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORVANTA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVANTA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANTA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANTA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace corvanta {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex for its scope. Waiting on a condition variable releases it and takes it again:
// a predicate given to wait() reads guarded members, so it is written `[&]() REQUIRES(mutex)`.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the scope ends (and takes it again), as around a call that must not hold it.
  void unlock() RELEASE() { m_lock.unlock(); }
  void lock() ACQUIRE() { m_lock.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(m_lock); }
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate done) {
    cv.wait(m_lock, std::move(done));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
                Predicate done) {
    return cv.wait_for(m_lock, timeout, std::move(done));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate done) {
    return cv.wait_until(m_lock, deadline, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace corvanta
