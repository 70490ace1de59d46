/*
 * Turns GTK's drag signals on the web view into page events, and puts a native save dialog in
 * front of downloads. A drag's first motion asks for its URI list, and DragEnter goes out once
 * on_data has the paths; later motions send DragOver. A leave waits in an idle callback in case a
 * drop follows, and a drop asks for the data again so that on_data can report and finish it. The
 * handlers share the current context, two flags and the pending idle source. For downloads, a
 * handler on the web context hooks each new download, whose destination handler waits for the
 * dialog.
 */
#include "platform/gtk/drop_and_download.h"

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"

namespace corvanta::platform::gtk {

namespace {

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// Atoms are interned, so equal names give equal atoms and comparing them is enough.
bool offers_uris(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  return false;
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

FileDrop::FileDrop(GtkWidget* view, Tell tell) : m_view(view), m_tell(std::move(tell)) {
  // Connected ahead of the engine's own handlers; a handled motion or drop stops there.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

// The idle source and the signal handlers hold a bare `this`, so both must go first. The view must
// still exist here, as the handlers are disconnected from it.
FileDrop::~FileDrop() {
  if (m_leave_source != 0) g_source_remove(m_leave_source);
  g_signal_handlers_disconnect_by_data(m_view, this);
}

// A foreign drag without a URI list, such as dragged text, is not owned: the handlers return early
// and the engine gets it.
bool FileDrop::owns(GdkDragContext* context) const {
  if (context == m_context) return true;
  // Drags that start in the page stay the page's own business.
  return gtk_drag_get_source_widget(context) != m_view && offers_uris(context);
}

// Leaves the last position and m_leave_source alone; an idle callback still pending then finds
// m_entered false and reports nothing.
void FileDrop::reset() {
  m_context = nullptr;
  m_entered = false;
  m_dropping = false;
}

gboolean FileDrop::on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time,
                             gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->owns(context)) return FALSE;
  // Motion after a leave means a drag is over the view again. The pending leave would otherwise
  // report DragLeave and reset the state in the middle of it.
  if (self->m_leave_source != 0) {
    g_source_remove(self->m_leave_source);
    self->m_leave_source = 0;
  }
  self->m_x = x;
  self->m_y = y;
  if (self->m_context != context) {
    self->reset();
    self->m_context = context;
    // The paths come with the data; the enter event waits for them.
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (self->m_entered) {
    self->m_tell({.kind = PageEvent::Kind::DragOver, .x = self->m_x, .y = self->m_y});
  }
  // The source learns from this answer that a copy would be accepted here; TRUE marks the spot as
  // a drop site and stops the emission.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->owns(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (context != self->m_context) return;
  // GTK also leaves right before a drop; the leave counts only if no drop follows.
  if (self->m_leave_source == 0) self->m_leave_source = g_idle_add(on_left, self);
}

// The id is cleared first because the source ends with this call, and a later g_source_remove()
// must not get a stale id. With a drop under way the state stays for on_data. If the paths never
// arrived, the page has seen no enter and gets no leave.
gboolean FileDrop::on_left(gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  self->m_leave_source = 0;
  if (self->m_dropping) return G_SOURCE_REMOVE;
  if (self->m_entered)
    self->m_tell({.kind = PageEvent::Kind::DragLeave, .x = self->m_x, .y = self->m_y});
  self->reset();
  return G_SOURCE_REMOVE;
}

gboolean FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time,
                           gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->owns(context)) return FALSE;
  self->m_context = context;
  // on_data tells a drop's data from a motion's by this flag, so it is set before the data is
  // requested. Returning TRUE accepts the drop, which on_data then has to end with
  // gtk_drag_finish().
  self->m_dropping = true;
  self->m_x = x;
  self->m_y = y;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, int, int,
                       GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->owns(context)) return;
  // The engine never saw this drag; it must not get its data either.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (context != self->m_context) return;
  auto paths = local_paths(selection);
  // A drop is reported even when `paths` is empty, so the page always learns how the drag ended.
  if (self->m_dropping) {
    self->m_tell(
        {.kind = PageEvent::Kind::Drop, .paths = std::move(paths), .x = self->m_x, .y = self->m_y});
    // The view never loads what was dropped, whoever the page is.
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->reset();
    return;
  }
  if (!self->m_entered) {
    self->m_entered = true;
    self->m_tell({.kind = PageEvent::Kind::DragEnter,
                  .paths = std::move(paths),
                  .x = self->m_x,
                  .y = self->m_y});
  }
}

namespace {

// Returning TRUE tells WebKit that the destination is settled here, by a choice or by cancelling.
// A download without a web view gets a dialog without a parent.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer platform) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save File", GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    gtk_file_chooser_set_current_folder(chooser, folder);
  if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
  // Held while it runs: the dialog may be destroyed from outside (its window closed), and is
  // destroyed here either way.
  g_object_ref(dialog);
  const int response = static_cast<GtkPlatform*>(platform)->run_dialog(dialog);
  // The chooser must be read before the dialog is destroyed. Any response other than accept leaves
  // `uri` null, which cancels the download.
  gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(chooser) : nullptr;
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog has already asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// The destination signal belongs to the single download, so each one is hooked as it starts.
// `platform` is passed on as a bare pointer and must still be alive when the signal fires.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer platform) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), platform);
}

}  // namespace

gulong guard_downloads(WebKitWebContext* context, GtkPlatform& platform) {
  return g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &platform);
}

}  // namespace corvanta::platform::gtk
