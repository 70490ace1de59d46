#pragma once

#include <memory>

#include "platform/platform.h"

namespace corvanta::platform {

// A status-area icon published as a StatusNotifierItem on the session bus, with its menu served
// through the dbusmenu interface. Handlers run on the thread of the default GLib main context
// (the UI thread). Destroying the object withdraws the icon.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;

  // Fails with a clear error when the bus or a StatusNotifierWatcher is not available.
  static Result<std::unique_ptr<StatusNotifier>> create(TrayOptions options);
};

}  // namespace corvanta::platform
