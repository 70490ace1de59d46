#include "base/ui_thread.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvanta {

void abort_off_ui_thread(const char* function, const char* file, int line) {
  // One write, so that what other threads write meanwhile does not cut through the line.
  const std::string message = std::string("corvanta: ") + function + " called off the UI thread (" +
                              file + ":" + std::to_string(line) + ")\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

}  // namespace corvanta
