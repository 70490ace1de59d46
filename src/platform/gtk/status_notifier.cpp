// TEMPORARY stub until the D-Bus item lands.
#include "platform/gtk/status_notifier.h"
namespace corvanta::platform {
Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(TrayOptions) {
  return fail(Error::Kind::Unsupported, "no StatusNotifierWatcher on the session bus");
}
}  // namespace corvanta::platform
