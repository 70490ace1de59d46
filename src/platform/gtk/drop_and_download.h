#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_compat.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

class GtkPlatform;

// Takes files dragged from outside onto `view` away from the web engine, which would otherwise
// load a dropped file in place of the page, and reports the drag through `tell` instead.
// Drags inside the page are left to the engine. Lives as long as the view.
class FileDrop {
 public:
  using Tell = std::function<void(PageEvent)>;
  FileDrop(GtkWidget* view, Tell tell);
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;
  ~FileDrop();

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, int x, int y, guint time, gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, int x, int y, guint time, gpointer self);
  static void on_data(GtkWidget*, GdkDragContext*, int x, int y, GtkSelectionData*, guint info,
                      guint time, gpointer self);
  static gboolean on_left(gpointer self);
  bool owns(GdkDragContext* context) const;
  void reset();

  GtkWidget* m_view;
  Tell m_tell;
  GdkDragContext* m_context = nullptr;  // the drag being taken, not owned
  bool m_entered = false;
  bool m_dropping = false;
  double m_x = 0, m_y = 0;
  guint m_leave_source = 0;
};

// Every download the web engine starts waits for the user to pick where it goes in a native save
// dialog; a download the user does not confirm, or that the app's quit interrupts, is cancelled
// before anything is written. `platform` runs the dialog; the context is the process's shared
// one, so the platform disconnects the returned handler when it goes.
gulong guard_downloads(WebKitWebContext* context, GtkPlatform& platform);

}  // namespace corvanta::platform::gtk
