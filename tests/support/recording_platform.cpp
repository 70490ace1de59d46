/*
 * Stands in for the real platform layer so that an AppShell can run without a display. Window and
 * dialog calls become text lines in a shared log, which the test keeps and reads. run() is a real
 * event loop: other threads hand it tasks through post(), and quit() ends it.
 * run_shell_with_task() puts a shell on top, starts the test's task from the setup step and guards
 * the run with a watchdog.
 */
#include "recording_platform.h"

#include <fmt/format.h>

#include <future>

namespace corvanta::testing {

class RecordingPlatform::RecordingWindow final : public platform::Window {
 public:
  RecordingWindow(std::string label, std::shared_ptr<Log> log)
      : m_label(std::move(label)), m_log(std::move(log)) {}
  const std::string& label() const override { return m_label; }
  std::string url() const override { return m_url; }
  platform::WindowState state() const override { return {}; }
  Result<void> show() override { return record("show"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> focus() override { return record("focus"); }
  Result<void> navigate(const std::string& url) override {
    m_url = url;
    m_log->add("navigate " + url);
    return {};
  }
  Result<void> toggle_maximize() override { return record("toggle-maximize"); }
  // The callback runs before this returns, so callers must cope with a synchronous failure.
  void evaluate_script(const std::string&, std::function<void(Result<std::string>)> done) override {
    done(fail(Error::Kind::Unsupported, "no scripts"));
  }

 private:
  Result<void> record(const std::string& op) {
    m_log->add(op + " " + m_label);
    return {};
  }
  std::string m_label;
  std::shared_ptr<Log> m_log;
  std::string m_url;
};

void RecordingPlatform::run(platform::LoopHandlers handlers) {
  m_ui_thread.claim();
  if (handlers.on_ready) handlers.on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_quit || !m_queue.empty(); });
      // Quit wins over waiting tasks, so whatever is still queued never runs.
      if (m_quit) break;
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Runs with the mutex released, since a task may call post() or quit(), which take it.
    task();
  }
  // Declared before the lock and so destroyed after it is released: destroying a dropped task can
  // run destructors that call post(), which would deadlock under the lock.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(m_mutex);
  m_ended = true;
  dropped.swap(m_queue);
}

void RecordingPlatform::quit() {
  std::lock_guard lock(m_mutex);
  m_quit = true;
  m_wake.notify_all();
}

void RecordingPlatform::post(std::function<void()> task) {
  std::unique_lock lock(m_mutex);
  if (m_ended) return;
  m_queue.push_back(std::move(task));
  m_wake.notify_one();
}

// Windows are held by pointer and never removed, so the returned address stays valid while the
// list grows, until the platform is destroyed.
Result<platform::Window*> RecordingPlatform::create_window(platform::WindowOptions options) {
  m_windows.push_back(std::make_unique<RecordingWindow>(options.label, m_log));
  return m_windows.back().get();
}

platform::Window* RecordingPlatform::find_window(std::string_view label) {
  for (auto& window : m_windows)
    if (window->label() == label) return window.get();
  return nullptr;
}

std::vector<platform::Window*> RecordingPlatform::windows() {
  std::vector<platform::Window*> all;
  for (auto& window : m_windows) all.push_back(window.get());
  return all;
}

// A dialog titled "T" with message "M" and buttons Yes and No is logged as "dialog
// T|M|other|Yes,No".
int RecordingPlatform::show_message_dialog(const platform::MessageDialog& dialog) {
  m_log->add(fmt::format("dialog {}|{}|{}|{}", dialog.title, dialog.message,
                         dialog.level == platform::DialogLevel::Error ? "error" : "other",
                         fmt::join(dialog.buttons, ",")));
  return 0;
}

int run_shell_with_task(const std::shared_ptr<RecordingPlatform::Log>& log, bool with_main_window,
                        std::function<void(AppShell&)> task, std::chrono::seconds limit) {
  AppConfig config;
  if (with_main_window) config.windows.push_back(WindowSettings{.label = "main", .visible = false});
  AppShell app(std::move(config), std::make_unique<RecordingPlatform>(log));
  // The task may still be running when the loop ends (it requests exit and goes on); the shell
  // must outlive it, or a later call would reach a destroyed one.
  auto finished = std::make_shared<std::promise<void>>();
  auto task_done = finished->get_future();
  app.set_setup([task, finished](AppShell& shell) -> Result<void> {
    shell.spawn_task([&shell, task, finished] {
      task(shell);
      finished->set_value();
    });
    return {};
  });

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate makes the wait return at once if done was set before the watchdog got here.
    if (!done_cv.wait_for(lock, limit, [&] { return done; })) app.request_exit(99);
  });
  const int code = app.run().exit_code;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  // The watchdog uses app and the locals above, so it must end before they are destroyed.
  watchdog.join();
  // This wait has its own limit: with 30 seconds, a stuck task can hold the call for about 60.
  task_done.wait_for(limit);
  return code;
}

}  // namespace corvanta::testing
