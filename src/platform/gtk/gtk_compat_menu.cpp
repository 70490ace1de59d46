/*
 * Builds GTK 3 menus out of a tree of menu entries, pops them up, and passes editing commands to a
 * web view. build_menu_bar and build_menu each make a shell and let fill add one widget per child.
 * item_widget calls build_menu again for a nested menu, so the recursion follows the tree, with
 * the same handler and accelerator group at every level. Choosing a leaf item reaches on_activate,
 * which passes the entry's key to the shared handler.
 */
#include "platform/gtk/gtk_compat_menu.h"

#include <cstdint>
#include <string>

#include "platform/gtk/menu_accelerator.h"

namespace corvanta::platform::gtk::compat {

namespace {

// Belongs to one signal connection. Sharing ownership keeps the handler alive for as long as an
// item can still be activated, even if the builder has dropped it.
struct Choice {
  std::shared_ptr<MenuHandler> handler;
  std::uint64_t key;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<const Choice*>(data);
  // A copy: the handler may rebuild the menu that holds this item.
  const std::shared_ptr<MenuHandler> handler = choice->handler;
  // An empty handler makes the choice a no-op, but the shared pointer itself must not be null.
  if (*handler) (*handler)(choice->key);
}

GtkWidget* icon_widget(const Image& icon) {
  const std::uint64_t pixels = std::uint64_t{icon.width} * icon.height;
  // The buffer must hold exactly four bytes per pixel, or the pixbuf would read past its end: a 32
  // by 32 icon has 1024 pixels and needs 4096 bytes. On a mismatch the item goes without an icon.
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The bytes are a copy of the icon and the pixbuf holds its own reference, so neither this one
  // nor the entry has to outlive the call.
  g_bytes_unref(bytes);
  // Menu icons are 16 pixels square, whatever the page handed over.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return image;
}

GtkWidget* item_widget(const MenuEntry& entry, const std::shared_ptr<MenuHandler>& handler,
                       GtkAccelGroup* accelerators) {
  using Kind = MenuEntry::Kind;
  if (entry.kind == Kind::Separator) return gtk_separator_menu_item_new();

  GtkWidget* item = entry.kind == Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  // Set before the handler is connected: changing the state emits "activate".
  if (entry.kind == Kind::Check)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);

  // The label is shown literally (no mnemonics) and shows the accelerator of the item.
  GtkWidget* label = gtk_accel_label_new(entry.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // The label follows the item's accelerators, so the one added further down still shows.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  GtkWidget* image = entry.icon ? icon_widget(*entry.icon) : nullptr;
  if (image) {
    // A menu item holds a single child, so icon and label have to share a box.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(box), image);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  gtk_widget_set_sensitive(item, entry.enabled);

  // Returns before the signal is connected: opening a nested menu is not reported as a choice, and
  // its accelerator is ignored.
  if (entry.kind == Kind::Submenu || entry.kind == Kind::Menu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry, handler, accelerators));
    return item;
  }
  if (entry.accelerator) {
    const KeyCombination shortcut = key_combination(*entry.accelerator);
    // Zero means the key has no GDK value; the item stays usable, just without a shortcut.
    if (shortcut.key != 0)
      gtk_widget_add_accelerator(item, "activate", accelerators, shortcut.key, shortcut.modifiers,
                                 GTK_ACCEL_VISIBLE);
  }
  // The connection owns the Choice and deletes it when it goes away, at the latest with the item.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), new Choice{handler, entry.key},
      [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
  return item;
}

void fill(GtkWidget* shell, const MenuEntry& menu, const std::shared_ptr<MenuHandler>& handler,
          GtkAccelGroup* accelerators) {
  for (const MenuEntry& child : menu.children)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item_widget(child, handler, accelerators));
}

}  // namespace

GtkWidget* build_menu_bar(const MenuEntry& menu, const std::shared_ptr<MenuHandler>& handler,
                          GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(bar, menu, handler, accelerators);
  gtk_widget_show_all(bar);
  return bar;
}

GtkWidget* build_menu(const MenuEntry& menu, const std::shared_ptr<MenuHandler>& handler,
                      GtkAccelGroup* accelerators) {
  GtkWidget* shell = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(shell), accelerators);
  fill(shell, menu, handler, accelerators);
  // GtkMenu shows only its children here, so nothing appears on screen until the menu is popped
  // up.
  gtk_widget_show_all(shell);
  return shell;
}

void popup_menu(GtkWidget* menu, GtkWidget* widget, std::optional<Point> at) {
  // A menu can be attached to one widget at a time, so a repeated popup keeps the first
  // attachment.
  if (!gtk_menu_get_attach_widget(GTK_MENU(menu)))
    gtk_menu_attach_to_widget(GTK_MENU(menu), widget, nullptr);
  // Placed against the toplevel, whether or not the widget has a window of its own.
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  int x = 0, y = 0;
  // Without a position, a realized toplevel or a valid translation, the pointer decides. For a
  // widget 30 pixels below the toplevel's origin, (10, 20) becomes (10, 50), where the menu's top
  // left corner goes.
  if (at && window && gtk_widget_translate_coordinates(widget, toplevel, at->x, at->y, &x, &y)) {
    const GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
}

void run_edit_command(WebKitWebView* view, EditCommand command) {
  // Starting from a real command keeps the name valid even for a value that no case lists.
  const char* name = WEBKIT_EDITING_COMMAND_COPY;
  switch (command) {
    case EditCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case EditCommand::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditCommand::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
  }
  webkit_web_view_execute_editing_command(view, name);
}

}  // namespace corvanta::platform::gtk::compat
