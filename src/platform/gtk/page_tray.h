#pragma once

#include <memory>

#include "platform/menu.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

// A page's tray item: a StatusNotifierItem of its own on a private connection to the session
// bus, so it has its own bus name, its own item and menu paths and goes away cleanly, apart from
// the shell's tray. Its menu is served with the dbusmenu interface on the same connection.
// Fails with a clear error without a session bus; without a StatusNotifierWatcher it waits on
// the bus and registers once one appears. UI thread only.
Result<std::unique_ptr<PageTray>> create_page_tray(PageTrayOptions options);

}  // namespace corvanta::platform::gtk
