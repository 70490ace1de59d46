#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Every call that differs between GTK 3 (with WebKitGTK 4.1) and GTK 4 (with WebKitGTK 6) goes
// through here, so moving to GTK 4 means rewriting this file and nothing else.
namespace corvanta::platform::gtk::compat {

// Connects to the display; ends the process with the toolkit's message when there is none.
// Opens the display; false when there is none to open. Prints nothing.
bool init_toolkit();

// Screen readers name the application after its accessible root, which GTK 3 names after the
// program name (here the application id): it is named after the application's own name instead.
void name_accessible_application();

void run_main_loop();
void quit_main_loop();
// Sends what is queued for the display server now.
void flush_display();

GtkWidget* new_toplevel_window();
void set_window_child(GtkWidget* window, GtkWidget* child);
void set_size_limits(GtkWidget* window, std::optional<std::pair<int, int>> min_size,
                     std::optional<std::pair<int, int>> max_size);
// Asks the window manager to leave out the maximize or minimize controls.
void restrict_window_functions(GtkWidget* window, bool maximizable, bool minimizable);
void destroy_window(GtkWidget* window);

void show_window(GtkWidget* window);
// Paints the window's and its web view's own backgrounds in `colour` instead of the theme's, for
// whatever frames show the window before the view's content has painted.
void set_window_background(GtkWidget* window, GtkWidget* view, const GdkRGBA& colour);
void present_window(GtkWidget* window);
void deiconify_window(GtkWidget* window);
bool is_window_active(GtkWidget* window);
void window_size(GtkWidget* window, int& width, int& height);
void window_position(GtkWidget* window, int& x, int& y);
// Puts the frame's top-left corner at `x`, `y` (before the window is mapped: where it appears).
void move_window(GtkWidget* window, int x, int y);
void maximize_window(GtkWidget* window);
// Whether the window system tells applications where their windows are and lets them place
// them: not on Wayland.
bool window_positions_known();

// `handler(iconified, fullscreen, data)` runs whenever the window manager changes the window's
// state. Returns the signal handler id.
using WindowStateHandler = void (*)(bool iconified, bool fullscreen, gpointer data);
gulong connect_window_state(GtkWidget* window, WindowStateHandler handler, gpointer data);
// Makes the close button do nothing when `closable` is false.
void set_closable(GtkWidget* window, bool closable);

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                            WebKitSettings* settings);

// A modal message dialog, transient for `parent` when one is given, that the window manager offers
// neither to minimize nor to maximize.
GtkWidget* new_message_dialog(GtkMessageType type, const std::string& title,
                              const std::string& message, const std::vector<std::string>& buttons,
                              GtkWidget* parent = nullptr);
// Runs the dialog modally; returns the response id (a button index or a negative GTK code).
int run_dialog(GtkWidget* dialog);
void respond_dialog(GtkWidget* dialog, int response);

}  // namespace corvanta::platform::gtk::compat
