/*
 * Puts GTK 3, GDK and WebKitGTK calls behind plain functions for startup, windows, web views and
 * dialogs. What a window has to remember, its allowed functions and its CSS provider, hangs on the
 * widget under a string key, while a state listener belongs to its signal connection. Some
 * settings live on the native GdkWindow, which exists only once the widget is realized: function
 * limits wait for that signal, and the background setter realizes the window itself. Message
 * dialogs reuse the function limits.
 */
#include "platform/gtk/gtk_compat.h"

#include <fmt/format.h>

#include "platform/gtk/gobject_ptr.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace corvanta::platform::gtk::compat {

namespace {

constexpr const char* kFunctionsKey = "corvanta-window-functions";
constexpr const char* kBackgroundKey = "corvanta-window-background";

// Runs on "realize", after GTK's own handler has created the GdkWindow. The flags stay on the
// widget, so a window that is realized again gets them again.
void apply_window_functions(GtkWidget* widget, gpointer) {
  auto functions = static_cast<GdkWMFunction>(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kFunctionsKey)));
  if (GdkWindow* window = gtk_widget_get_window(widget))
    gdk_window_set_functions(window, functions);
}

// Carries the handler and its data through the one pointer a signal connection takes. The
// connection owns it.
struct StateListener {
  WindowStateHandler handler;
  gpointer data;
};

// Passes the whole new state, not the change, so the handler also runs with unchanged values, for
// example when only the focus changed. FALSE lets other handlers see the event.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer listener_data) {
  auto* listener = static_cast<StateListener*>(listener_data);
  listener->handler((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0,
                    (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0, listener->data);
  return FALSE;
}

// GLib calls this when the connection's closure goes, by a disconnect or with the window.
void free_listener(gpointer listener, GClosure*) {
  delete static_cast<StateListener*>(listener);
}

}  // namespace

bool init_toolkit() {
  // gtk_init() would print a warning and end the process with status 1 without a display.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void name_accessible_application() {
  AtkObject* root = atk_get_root();
  if (!root) return;
  // The root is GTK's one toplevel accessible, whose class answers g_get_prgname() for a name; the
  // class is patched, as the name set on the object would not be asked for.
  ATK_OBJECT_GET_CLASS(root)->get_name = [](AtkObject*) -> const gchar* {
    // Without g_set_application_name() GLib answers with the program name here too, so the name
    // has to be set before a screen reader asks.
    return g_get_application_name();
  };
}

void run_main_loop() {
  gtk_main();
}

void quit_main_loop() {
  // gtk_main_quit() needs a running loop and ends only the innermost one. A call before the loop
  // starts does nothing and is not remembered.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void flush_display() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

GtkWidget* new_toplevel_window() {
  return gtk_window_new(GTK_WINDOW_TOPLEVEL);
}

void set_window_child(GtkWidget* window, GtkWidget* child) {
  gtk_container_add(GTK_CONTAINER(window), child);
}

// GTK reads only the fields named in `hints`: a minimum of 400 by 300 without a maximum sets
// GDK_HINT_MIN_SIZE, and the zero maximum is ignored. Each call replaces the earlier hints, so
// both limits belong in one call; with neither, nothing changes.
void set_size_limits(GtkWidget* window, std::optional<std::pair<int, int>> min_size,
                     std::optional<std::pair<int, int>> max_size) {
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size) {
    geometry.min_width = min_size->first;
    geometry.min_height = min_size->second;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_size) {
    geometry.max_width = max_size->first;
    geometry.max_height = max_size->second;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0)
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
}

// Call this before the window is realized, as the flags are applied only from that signal. With
// `maximizable` false and `minimizable` true they are GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE, which
// allows everything except maximizing.
void restrict_window_functions(GtkWidget* window, bool maximizable, bool minimizable) {
  if (maximizable && minimizable) return;
  // GDK_FUNC_ALL combined with other flags means "everything but these".
  int functions = GDK_FUNC_ALL;
  if (!maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!minimizable) functions |= GDK_FUNC_MINIMIZE;
  g_object_set_data(G_OBJECT(window), kFunctionsKey, GINT_TO_POINTER(functions));
  g_signal_connect(window, "realize", G_CALLBACK(apply_window_functions), nullptr);
}

void destroy_window(GtkWidget* window) {
  gtk_widget_destroy(window);
}

void show_window(GtkWidget* window) {
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

namespace {

// `colour` as the background of `widget`'s own CSS node, ahead of the theme.
void paint_background(GtkWidget* widget, const GdkRGBA& colour) {
  GObjectPtr<GtkCssProvider> provider;
  auto* previous =
      static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), kBackgroundKey));
  // A later call reloads the provider already attached, so repeated colour changes do not pile up
  // style sheets on the widget.
  if (previous) {
    provider = GObjectPtr<GtkCssProvider>::retain(previous);
  } else {
    provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The widget gets a reference of its own, released with it; the local pointer drops the other
    // one on return.
    g_object_set_data_full(G_OBJECT(widget), kBackgroundKey, g_object_ref(provider.get()),
                           g_object_unref);
  }
  GFreePtr<gchar> text(gdk_rgba_to_string(&colour));
  // A theme's background image would cover the colour, so it is removed. The doubled braces are
  // fmt's escape: opaque white gives "* { background-color: rgb(255,255,255); background-image:
  // none; }". The `*` reaches just this widget, as the provider is added to its style context
  // alone.
  const std::string css =
      fmt::format("* {{ background-color: {}; background-image: none; }}", text.get());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
}

}  // namespace

// Realizes the window on the way, so restrict_window_functions() has to come earlier or its
// handler misses the signal.
void set_window_background(GtkWidget* window, GtkWidget* view, const GdkRGBA& colour) {
  paint_background(window, colour);
  // The web view renders its node's background, the theme's, until its first frame has arrived
  // (with accelerated compositing that can take a while).
  paint_background(view, colour);
  // The native window's own background too: the window system fills it in that colour as soon as
  // the window is mapped, before the toolkit has drawn anything.
  gtk_widget_realize(window);
  if (GdkWindow* native = gtk_widget_get_window(window)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(native, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

// The time of the event being handled lets the window manager tell a user's request from a window
// pushing itself forward. Outside an event the time is 0 and GDK_CURRENT_TIME is passed.
void present_window(GtkWidget* window) {
  guint32 time = gtk_get_current_event_time();
  gtk_window_present_with_time(GTK_WINDOW(window), time != 0 ? time : GDK_CURRENT_TIME);
}

void deiconify_window(GtkWidget* window) {
  gtk_window_deiconify(GTK_WINDOW(window));
}

bool is_window_active(GtkWidget* window) {
  return gtk_window_is_active(GTK_WINDOW(window));
}

void window_size(GtkWidget* window, int& width, int& height) {
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
}

void window_position(GtkWidget* window, int& x, int& y) {
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
}

void move_window(GtkWidget* window, int x, int y) {
  gtk_window_move(GTK_WINDOW(window), x, y);
}

void maximize_window(GtkWidget* window) {
  gtk_window_maximize(GTK_WINDOW(window));
}

bool window_positions_known() {
#ifdef GDK_WINDOWING_WAYLAND
  // Built with Wayland support, the program may still run on X11, so the display in use decides.
  // Without a display the answer is true.
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_WAYLAND_DISPLAY(display))
    return false;
#endif
  return true;
}

// Disconnecting the returned id also frees the listener. What `data` points to stays the caller's
// and must outlive the connection.
gulong connect_window_state(GtkWidget* window, WindowStateHandler handler, gpointer data) {
  return g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_window_state),
                               new StateListener{handler, data}, free_listener, GConnectFlags{});
}

void set_closable(GtkWidget* window, bool closable) {
  gtk_window_set_deletable(GTK_WINDOW(window), closable);
  // The window manager may still offer a close command; refuse it.
  if (!closable) g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
}

// The context and the content manager can be set only during construction, hence g_object_new()
// with properties. The view comes back with a floating reference for its container or holder to
// sink.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                            WebKitSettings* settings) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      nullptr));
}

// Response ids are button indexes: with "Save" and "Discard", Save answers 0 and is the default,
// Discard answers 1. Texts go through "%s" so that a percent sign in them is not read as a format.
// The caller destroys the dialog.
GtkWidget* new_message_dialog(GtkMessageType type, const std::string& title,
                              const std::string& message, const std::vector<std::string>& buttons,
                              GtkWidget* parent) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, type,
                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  // A window manager that decorates dialogs like other windows would still offer both.
  restrict_window_functions(dialog, false, false);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

// Blocks in a nested main loop, so other callbacks run meanwhile and may destroy the dialog; GTK
// then returns GTK_RESPONSE_NONE. A dialog that was answered still exists afterwards.
int run_dialog(GtkWidget* dialog) {
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

// Called from such a callback, this ends the nested loop, and run_dialog() returns `response`.
void respond_dialog(GtkWidget* dialog, int response) {
  gtk_dialog_response(GTK_DIALOG(dialog), response);
}

}  // namespace corvanta::platform::gtk::compat
