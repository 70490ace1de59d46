#pragma once

#include <atomic>
#include <thread>

namespace corvanta {

// The thread a platform's UI calls belong to: the one that made the platform (set-up calls come
// from there before the loop exists), then, once the loop starts, the loop's own.
class UiThread {
 public:
  UiThread() : m_id(std::this_thread::get_id()) {}
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Called by the loop as it starts, on its thread.
  void claim() { m_id.store(std::this_thread::get_id()); }
  bool is_current() const { return m_id.load() == std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> m_id;
};

// Writes which function was called off the UI thread, and where, to standard error and aborts.
[[noreturn]] void abort_off_ui_thread(const char* function, const char* file, int line);

}  // namespace corvanta

// The first line of a call that belongs to the UI thread; `on_ui_thread` says whether the
// caller is on it. A debug build ends the process there, naming the call, so a wrong-thread call
// shows where it is made instead of as a rare crash later; a release build (NDEBUG) compiles
// it away, condition and all.
#ifdef NDEBUG
// sizeof keeps the condition unevaluated yet used, so a parameter only it reads stays quiet.
#define CORVANTA_ASSERT_UI_THREAD(on_ui_thread) static_cast<void>(sizeof(on_ui_thread))
#else
#define CORVANTA_ASSERT_UI_THREAD(on_ui_thread) \
  ((on_ui_thread) ? static_cast<void>(0)        \
                  : ::corvanta::abort_off_ui_thread(__PRETTY_FUNCTION__, __FILE__, __LINE__))
#endif
