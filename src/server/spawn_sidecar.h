#pragma once

namespace corvanta {

class AppShell;

// Starts the server beside the shell's executable, stores its handle in SidecarState, opens
// the log and starts the output pump and the health gate. Reports its own failures with a
// fatal dialog and an exit request; never fails toward the caller. UI thread.
void spawn_sidecar(AppShell& app);

}  // namespace corvanta
