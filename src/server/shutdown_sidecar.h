#pragma once

namespace corvanta {

class AppShell;

// Takes the server's handle out of SidecarState, sends SIGTERM, waits the 3-second grace period
// on the calling (UI) thread and releases the handle. Does nothing when the slot is empty.
void shutdown_sidecar(AppShell& app);

}  // namespace corvanta
