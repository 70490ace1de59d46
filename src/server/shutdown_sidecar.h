#pragma once

namespace corvanta {

class AppShell;

// Takes the server's handle out of SidecarState, sends SIGTERM, waits on the calling (UI) thread
// until the server has ended, for 3 seconds at most, and releases the handle. Never sends a
// stronger signal. Does nothing when the slot is empty.
void shutdown_sidecar(AppShell& app);

}  // namespace corvanta
