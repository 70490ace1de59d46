#pragma once

#include <string>
#include <vector>

namespace corvanta {

// This process's command-line arguments, the program path as invoked first. The entry takes no
// arguments of its own, so they are read back from the system.
std::vector<std::string> current_process_arguments();

}  // namespace corvanta
