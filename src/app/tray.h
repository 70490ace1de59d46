#pragma once

#include "base/error.h"

namespace corvanta {

class AppShell;

enum class Unminimize { No, Yes };

// Creates the status-area icon "main-tray" with its "show"/"quit" menu; the tray registry of
// the platform owns it from then on. UI thread.
Result<void> build_tray(AppShell& app);

// Brings the window "main" forward: show, optionally unminimize, focus. Each step is issued
// even if the one before failed, and failures are dropped. Any thread.
void show_main_window(AppShell& app, Unminimize unminimize);

}  // namespace corvanta
