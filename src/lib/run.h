#pragma once

#include <memory>

#include "platform/platform.h"

namespace corvanta {

class AppShell;

// The process entry's only call. Never returns: the process ends with the run's exit status.
[[noreturn]] void run();

// The setup step: tray, then server. Never fails.
Result<void> setup(AppShell& app);

// The run-event handler: stops the server on every exit request.
void on_run_event(AppShell& app, const struct ShellEvent& event);

}  // namespace corvanta
