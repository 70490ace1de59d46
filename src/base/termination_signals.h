#pragma once

#include <signal.h>

#include <array>

namespace corvanta {

// The signals by which the system or the terminal asks the process to end: logout, shutdown,
// Ctrl+C and a closed terminal. Each takes the exit path of the tray's Quit: the server gets its
// SIGTERM and grace period, the socket is removed and the status is 0.
inline constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

}  // namespace corvanta
