#include "base/ui_thread.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvanta {

void abort_off_ui_thread(const char* function, const char* file, int line) {
  // One write, no allocation after the message is made: the process is in a state nobody
  // expected, and other threads may be writing too.
  const std::string message = std::string("corvanta: ") + function + " called off the UI thread (" +
                              file + ":" + std::to_string(line) + ")\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

}  // namespace corvanta
