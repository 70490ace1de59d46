#pragma once

#include <memory>

#include "platform/platform.h"

namespace corvanta::platform {

// A status-area icon published as a StatusNotifierItem on the session bus, with its menu served
// through the dbusmenu interface. Handlers run on the thread of the default GLib main context
// (the UI thread). Destroying the object withdraws the icon.
//
// What reaches the handlers: the protocol carries no button states, so Activate arrives as a
// left click with state down and then up, SecondaryActivate as the same pair for the middle
// button and ContextMenu for the right button (the host opens the menu itself). When the call
// comes, on press or on release, is the host's choice; some hosts activate on press. Scrolling is
// ignored. Choosing a menu entry calls on_menu with the entry's id, exactly as given; entries
// that are not enabled report nothing. A handler may destroy the object; nothing reaches the
// handlers after that.
//
// The item's object path is fixed by the protocol, so a process shows one item at a time; its
// bus name is org.kde.StatusNotifierItem-<pid>-<n> with n counting the items of the process.
// Its title for hosts is the application name GLib knows, or the id without one.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;

  // UI thread only. Fails with a clear error when the session bus is not available, when
  // another item of this process is still shown, or when the icon's pixel data does not match
  // its size. Without a StatusNotifierWatcher the item waits on the bus and registers as soon
  // as one appears (a panel that starts after the shell).
  static Result<std::unique_ptr<StatusNotifier>> create(TrayOptions options);
};

}  // namespace corvanta::platform
