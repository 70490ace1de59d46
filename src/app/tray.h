#pragma once

#include "base/error.h"
#include "platform/platform.h"

namespace corvanta {

class AppShell;

enum class Unminimize { No, Yes };

// Creates the status-area icon "main-tray" with its "show"/"quit" menu; the tray registry of
// the platform owns it from then on. UI thread.
Result<void> build_tray(AppShell& app);

// Brings the window "main" forward: show, optionally unminimize, focus, the focus with what the
// desktop handed over for it (`activation`, when there is some). Each step is issued even if the
// one before failed, and failures are dropped. Any thread.
void show_main_window(AppShell& app, Unminimize unminimize, platform::Activation activation = {});

}  // namespace corvanta
