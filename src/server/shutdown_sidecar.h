#pragma once

namespace corvanta {

class AppShell;
class SidecarState;

// Takes the server's handle out of SidecarState, sends its process group one SIGTERM, waits on the
// calling (UI) thread until the group has ended, for 3 seconds at most, sends SIGKILL to what is
// left and releases the handle. Does nothing when the slot is empty.
void shutdown_sidecar(AppShell& app, SidecarState& server);

}  // namespace corvanta
