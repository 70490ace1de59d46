#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"

// How the application shows itself to the desktop: its icons and its web data. UI thread only.
namespace corvanta::platform::gtk {

// `id`.png of every size found in the hicolor tree `folder` up to 256 pixels (a larger one only
// when there is no smaller one), smallest first; none when the folder or the files are missing.
std::vector<GObjectPtr<GdkPixbuf>> load_app_icons(const std::string& id,
                                                  const std::filesystem::path& folder);

// Every window's icon, up to 256 pixels: the window list, the switcher and X11 title bars read
// it.
void set_default_window_icons(const std::vector<GObjectPtr<GdkPixbuf>>& icons);

// The web context, its cookies, storage and caches kept in $XDG_DATA_HOME/corvanta and
// $XDG_CACHE_HOME/corvanta. The default context would derive them from the program name,
// which is the application id now, and earlier runs' data would no longer be found.
GObjectPtr<WebKitWebContext> create_web_context();

}  // namespace corvanta::platform::gtk
