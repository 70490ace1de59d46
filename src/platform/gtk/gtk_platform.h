#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ui_thread.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/status_notifier.h"
#include "platform/gtk/task_queue.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

class WebWindow;

// The product's backend: GTK 3 windows holding WebKitGTK web views, GtkMessageDialog for
// dialogs and a StatusNotifierItem for the tray. Everything except post() and on_ui_thread()
// runs on the thread that created the platform, which also runs the loop.
class GtkPlatform final : public Platform {
 public:
  GtkPlatform();
  ~GtkPlatform() override;

  // See platform/window_system.h.
  Result<void> open_window_system();
  void run(LoopHandlers handlers) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;

  Result<Window*> create_window(WindowOptions options) override;
  Window* find_window(std::string_view label) override;
  std::vector<Window*> windows() override;
  void hide_all_windows() override;
  Result<void> create_tray(TrayOptions options) override;
  Result<std::unique_ptr<Tray>> create_page_tray(TrayOptions options) override;
  int show_message_dialog(const MessageDialog& dialog) override;
  Result<void> open_uri(const std::string& uri) override;
  void set_application_identity(const ApplicationIdentity& identity) override;

  std::vector<Monitor> monitors() override;
  std::optional<std::pair<double, double>> cursor_position() override;
  std::string theme() override;
  std::string web_engine_version() override;
  void set_app_event_handler(AppEventHandler handler) override;

  const std::shared_ptr<TaskQueue>& tasks() const { return m_tasks; }
  // Runs `dialog` in a nested loop that quit() ends like every other dialog's; GTK_RESPONSE_NONE
  // when the app is quitting or quits while it runs.
  int run_dialog(GtkWidget* dialog);
  // Tells the application about a change of the desktop or of a window's focus.
  void app_event(const AppEvent& event);
  // The user asked to quit from a window (its quit key): the same path as a termination signal.
  void request_quit();
  // Called by a window whose native window is being destroyed; `window` is deleted here.
  void window_destroyed(WebWindow* window);

 private:
  struct OpenDialog {
    GtkWidget* dialog;
    bool ended_by_quit = false;
  };

  void register_scheme(const std::string& scheme);
  // How a tray item names itself; the application's own item exports the application id.
  ItemIdentity item_identity(const std::string& exported_id) const;
  static gboolean on_signal(gpointer self);
  // Starts following the desktop's theme, and with watch_desktop() its suspends too.
  void watch_theme();
  void watch_desktop();
  void use_bridge_extension();

  std::string m_application_id;
  std::filesystem::path m_icon_folder;
  std::vector<GObjectPtr<GdkPixbuf>> m_app_icons;  // smallest first
  std::shared_ptr<GVariant> m_app_pixmaps;         // the tray's pixels of them
  UiThread m_ui_thread;
  std::shared_ptr<TaskQueue> m_tasks;
  LoopHandlers m_handlers;
  bool m_running = false;
  bool m_quitting = false;
  bool m_ended = false;
  std::vector<guint> m_signal_sources;

  GObjectPtr<WebKitWebContext> m_context;
  gulong m_download_guard = 0;
  // Why windows cannot have the page bridge (its web-process part is not there); empty when
  // they can.
  std::string m_extension_problem = "the window system is not open";
  std::vector<std::unique_ptr<WebWindow>> m_windows;
  // The tray registry: icons live until the platform goes away.
  std::vector<std::unique_ptr<Tray>> m_trays;
  // Dialogs being run, innermost last.
  std::vector<OpenDialog*> m_dialogs;
  AppEventHandler m_app_events;
  std::unique_ptr<ThemeWatch> m_theme;
  std::unique_ptr<ResumeWatch> m_resume;
};

}  // namespace corvanta::platform::gtk
