#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/platform.h"

// The desktop as GDK, the settings portal and the login manager describe it. UI thread only.
namespace corvanta::platform::gtk {

std::vector<Monitor> list_monitors();
// The index in list_monitors() of the monitor showing most of `window`, or -1.
int monitor_of(GtkWidget* window);
std::optional<std::pair<double, double>> pointer_position();
std::string web_engine_version();

// Follows the desktop's light or dark preference: the settings portal's colour scheme where a
// portal answers, else the GTK theme settings. `changed` runs with the new value.
class ThemeWatch {
 public:
  explicit ThemeWatch(std::function<void(const std::string&)> changed);
  ThemeWatch(const ThemeWatch&) = delete;
  ThemeWatch& operator=(const ThemeWatch&) = delete;
  ~ThemeWatch();

  const std::string& theme() const { return m_theme; }

 private:
  static void on_portal_ready(GObject* source, GAsyncResult* result, gpointer self);
  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                const char*, GVariant* parameters, gpointer self);
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  void apply_portal_value(GVariant* value);
  void update(std::string value);
  std::string gtk_theme() const;

  std::function<void(const std::string&)> m_changed;
  std::string m_theme;
  // 0: no preference, 1: dark, 2: light; nothing until a portal answered.
  std::optional<unsigned> m_portal_scheme;
  GObjectPtr<GCancellable> m_cancellable;
  GObjectPtr<GDBusConnection> m_bus;
  guint m_subscription = 0;
};

// Reports the end of a system suspend, as the login manager announces it.
class ResumeWatch {
 public:
  explicit ResumeWatch(std::function<void()> resumed);
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;
  ~ResumeWatch();

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static void on_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* parameters, gpointer self);

  std::function<void()> m_resumed;
  GObjectPtr<GCancellable> m_cancellable;
  GObjectPtr<GDBusConnection> m_bus;
  guint m_subscription = 0;
};

}  // namespace corvanta::platform::gtk
