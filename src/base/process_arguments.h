#pragma once

#include <string>
#include <vector>

namespace corvanta {

// This process's command-line arguments as the kernel recorded them, the program path as invoked
// first. `main` hands its own to the composition root; this is for the callers that are not given
// them (a test's shell, the hand-off client's notify_running_instance).
std::vector<std::string> current_process_arguments();

}  // namespace corvanta
