#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_shell.h"
#include "base/ui_thread.h"
#include "platform/platform.h"

namespace corvanta::testing {

// A platform that records what the shell asks of it. Dialogs are dismissed at once; the loop
// runs on the thread that calls run().
class RecordingPlatform final : public platform::Platform {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> ops;  // "navigate <url>", "show main", "dialog <title>\n<message>"
    void add(std::string op) {
      std::lock_guard lock(mutex);
      ops.push_back(std::move(op));
    }
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return ops;
    }
  };

  explicit RecordingPlatform(std::shared_ptr<Log> log) : m_log(std::move(log)) {}

  void run(platform::LoopHandlers handlers) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override { return m_ui_thread.is_current(); }
  Result<platform::Window*> create_window(platform::WindowOptions options) override;
  platform::Window* find_window(std::string_view label) override;
  std::vector<platform::Window*> windows() override;
  Result<void> create_tray(platform::TrayOptions) override { return {}; }
  int show_message_dialog(const platform::MessageDialog& dialog) override;

 private:
  class RecordingWindow;

  std::shared_ptr<Log> m_log;
  UiThread m_ui_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_quit = false;
  bool m_ended = false;
  std::vector<std::unique_ptr<platform::Window>> m_windows;
};

// Runs a shell whose setup step starts `task` on the task runtime; returns the exit code of the
// run. A watchdog ends the run with code 99 after `limit`.
int run_shell_with_task(const std::shared_ptr<RecordingPlatform::Log>& log, bool with_main_window,
                        std::function<void(AppShell&)> task,
                        std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace corvanta::testing
