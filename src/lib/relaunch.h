#pragma once

namespace corvanta {

// Starts the running executable again with this process's arguments (the first, the program
// path, excluded). Called after the final exit event, so the single-instance socket is gone.
void relaunch_current_executable();

}  // namespace corvanta
