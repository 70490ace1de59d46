/*
 * Passes levelled messages to one replaceable sink. The level methods go through log, which checks
 * an atomic flag and formats only when a sink is set, then emit hands the record to the sink. The
 * mutex guards the sink pointer, while the flag lets the common case without a sink skip the lock.
 */
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_safety.h"

namespace corvanta {

enum class DiagnosticLevel { Error, Warning, Info, Debug };

// The views borrow the emitter's text, so a sink that keeps a record beyond its call must copy
// them.
struct DiagnosticRecord {
  DiagnosticLevel level;
  std::string_view target;
  std::string_view message;
};

inline constexpr std::string_view kDiagnosticTarget = "corvanta_lib";

// Levelled diagnostic records of the shell. Without a sink they are discarded before they are
// even formatted, so hot paths may emit freely. Safe from any thread.
class Diagnostics {
 public:
  using Level = DiagnosticLevel;
  using Sink = std::function<void(const DiagnosticRecord&)>;

  void set_sink(Sink sink) {
    MutexLock lock(m_mutex);
    // An empty function counts as no sink, so emit never calls an empty one.
    m_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    m_enabled.store(m_sink != nullptr, std::memory_order_release);
  }

  bool enabled() const { return m_enabled.load(std::memory_order_acquire); }

  // Copies the pointer under the lock and calls the sink outside it. A sink may therefore emit or
  // replace the sink without deadlock, and a replaced one lives until its running calls end.
  // Several threads may be inside the sink at once.
  void emit(Level level, std::string_view message) const {
    std::shared_ptr<Sink> sink;
    {
      MutexLock lock(m_mutex);
      sink = m_sink;
    }
    if (sink) (*sink)(DiagnosticRecord{level, kDiagnosticTarget, message});
  }

  template <typename... Args>
  void error(fmt::format_string<Args...> fmt, Args&&... args) const {
    log(Level::Error, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> fmt, Args&&... args) const {
    log(Level::Warning, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> fmt, Args&&... args) const {
    log(Level::Info, fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> fmt, Args&&... args) const {
    log(Level::Debug, fmt, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> fmt, Args&&... args) const {
    // The sink may be removed after this check; emit looks again under the lock and then drops the
    // message.
    if (!enabled()) return;
    emit(level, fmt::format(fmt, std::forward<Args>(args)...));
  }

  mutable Mutex m_mutex;
  std::shared_ptr<Sink> m_sink GUARDED_BY(m_mutex);
  std::atomic<bool> m_enabled{false};
};

}  // namespace corvanta
