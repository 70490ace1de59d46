#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "base/ui_thread.h"
#include "platform/platform.h"

namespace corvanta::platform {

// A scriptable stand-in for a windowing toolkit. Every operation is written to standard error
// as one JSON object per line; user actions arrive as JSON lines on standard input. The
// protocol is described in docs/headless-protocol.md.
class HeadlessPlatform final : public Platform {
 public:
  // `out_fd` receives the operation records; `in_fd` (or -1) delivers user actions.
  HeadlessPlatform(int out_fd, int in_fd);
  ~HeadlessPlatform() override;

  void run(LoopHandlers handlers) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;

  Result<Window*> create_window(WindowOptions options) override;
  Window* find_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Result<void> create_tray(TrayOptions options) override;
  Result<std::unique_ptr<Tray>> create_page_tray(TrayOptions options) override;
  int show_message_dialog(const MessageDialog& dialog) override;
  Result<void> open_uri(const std::string& uri) override;

  std::vector<Monitor> monitors() override {
    CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
    return m_monitors;
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
    return m_cursor;
  }
  std::string theme() override {
    CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
    return m_theme;
  }
  std::string web_engine_version() override { return "headless"; }
  void set_app_event_handler(AppEventHandler handler) override {
    CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
    m_app_events = std::move(handler);
  }

  std::function<void(const DiagnosticRecord&)> diagnostic_sink() override;
  void will_exit(int code) override;
  void set_application_identity(const ApplicationIdentity& identity) override;

  // Runs one user action as if it had arrived on the input; UI thread only.
  void perform(const nlohmann::json& action);
  void emit(const nlohmann::json& record);

 private:
  class HeadlessWindow;
  class HeadlessPageTray;

  static TrayEvent tray_event_of(const nlohmann::json& action);
  // The window an action names ("label", default "main"), or null.
  HeadlessWindow* window_of(const nlohmann::json& action);
  // The page tray item an action names ("id"); null, after a no-such-item record, when none.
  HeadlessPageTray* page_tray_of(const nlohmann::json& action);

  // The actions that take more than a line; perform() lists them all.
  void click_page_tray(const nlohmann::json& action);
  void choose_page_tray_entry(const nlohmann::json& action);
  void fetch(const nlohmann::json& action);
  void invoke(const nlohmann::json& action);
  void report_state();
  void drag(const nlohmann::json& action);
  void set_desktop(const nlohmann::json& action);
  void focus_window(const nlohmann::json& action);

  // Runs queued tasks until `done` holds or the loop has been told to quit.
  void pump_until(const std::function<bool()>& done);
  void read_actions(int fd);
  void destroy_window(const std::string& label);

  int m_out_fd;
  int m_in_fd;
  Mutex m_out_mutex;  // one record at a time on the output

  Mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue GUARDED_BY(m_mutex);
  bool m_quit GUARDED_BY(m_mutex) = false;
  bool m_ended GUARDED_BY(m_mutex) = false;
  UiThread m_ui_thread;

  // UI thread only, like the windows.
  std::string m_application_name;
  std::string m_application_id;
  LoopHandlers m_handlers;
  // Page tray items, owned by their pages, which the windows' bridges hold: declared before the
  // windows so that it outlives them.
  std::vector<HeadlessPageTray*> m_page_trays;
  std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
  std::optional<TrayOptions> m_tray;
  // Open dialogs, innermost last; an entry turns true when the user dismisses it.
  std::vector<std::shared_ptr<bool>> m_dialogs;
  // The scripted desktop (set-desktop): one 1920 x 1080 monitor until a test says otherwise.
  std::vector<Monitor> m_monitors = {{.name = "HEADLESS-1",
                                      .width = 1920,
                                      .height = 1080,
                                      .work_y = 32,
                                      .work_width = 1920,
                                      .work_height = 1048,
                                      .primary = true}};
  std::optional<std::pair<double, double>> m_cursor = std::pair(0.0, 0.0);
  std::string m_theme = "light";
  AppEventHandler m_app_events;
};

}  // namespace corvanta::platform
