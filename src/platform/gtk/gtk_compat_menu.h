#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "platform/menu.h"

// The menu half of the compatibility layer: GTK 3 builds menus from widgets, GTK 4 from menu
// models and popovers, so all of it lives here.
namespace corvanta::platform::gtk::compat {

// A menu bar (for a Menu entry) or a menu (for a Submenu or a Menu popped up) with one widget per
// entry. Choosing an entry calls `handler` with its key; accelerators go to `accelerators`.
// Returns a new floating widget.
GtkWidget* build_menu_bar(const MenuEntry& menu, const std::shared_ptr<MenuHandler>& handler,
                          GtkAccelGroup* accelerators);
GtkWidget* build_menu(const MenuEntry& menu, const std::shared_ptr<MenuHandler>& handler,
                      GtkAccelGroup* accelerators);

// Shows `menu` as a context menu of `widget` at `at` (widget coordinates) or at the pointer.
void popup_menu(GtkWidget* menu, GtkWidget* widget, std::optional<Point> at);

void run_edit_command(WebKitWebView* view, EditCommand command);

}  // namespace corvanta::platform::gtk::compat
