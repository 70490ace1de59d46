/*
 * Answers the process's arguments by asking the system layer.
 */
#include "base/process_arguments.h"

#include "system/system.h"

namespace corvanta {

std::vector<std::string> current_process_arguments() {
  return system::process_arguments();
}

}  // namespace corvanta
