#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/menu.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

// How an item names itself to the status area beyond its options.
struct ItemIdentity {
  // The item's Id for hosts; the options' id when empty. The application's own item uses the
  // application id, so hosts match it to the desktop entry.
  std::string exported_id;
  // The application's id and its icon as app_icon_pixmaps made it: an item whose state names the
  // icon `app_id` sends these pixels.
  std::string app_id;
  std::shared_ptr<GVariant> app_pixmaps;
  // A folder that holds `hicolor/<size>/apps/<app_id>.png`, the bundle's own icons. Hosts add it
  // to their icon search path, so the item can name `app_id` without asking the desktop's theme.
  std::string icon_theme_path;
};

// The application's icon at every size a host may draw an item at (16 to 64 pixels and their
// doubles), each scaled from the smallest of `icons` (smallest first) that is at least as large,
// as the item protocol carries pixels; none without icons. Any thread: it touches only the
// pixbufs given.
std::shared_ptr<GVariant> app_icon_pixmaps(const std::vector<GObjectPtr<GdkPixbuf>>& icons);

// A status-area item: a StatusNotifierItem on a private connection to the session bus, so every
// item has its own bus name (org.kde.StatusNotifierItem-<pid>-<n>), its own item and menu paths
// and goes away cleanly when its connection closes. Its menu is served with the dbusmenu
// interface on the same connection. The shell's own tray and pages' items are all of this kind.
//
// What reaches the handlers: the protocol carries no button states, so Activate arrives as a
// left click with state down and then up, SecondaryActivate as the same pair for the middle
// button and ContextMenu for the right button (the host opens the menu itself). When the call
// comes, on press or on release, is the host's choice; some hosts activate on press. Scrolling is
// ignored. A host may hand an activation token over first (ProvideXdgActivationToken); the next
// click or menu choice carries it. Choosing an enabled menu entry calls on_menu with the entry's
// key. A handler may destroy the item; nothing reaches the handlers after that.
//
// The item exports IconName when the bundle's icon folder (with IconThemePath) or the desktop's
// icon theme has the icon the state names, and always its pixels: the application's icon at 16 to
// 64 pixels and their doubles, else the state's image as given. Its title for hosts is the state's,
// else the application name GLib knows, else the id.
//
// Fails with a clear error without a session bus, or when the icon's pixel data does not match
// its size. Without a StatusNotifierWatcher it waits on the bus and registers as soon as one
// appears (a panel that starts after the shell), and again whenever a watcher restarts. UI thread
// only.
Result<std::unique_ptr<Tray>> create_status_notifier(TrayOptions options, ItemIdentity identity);

}  // namespace corvanta::platform::gtk
