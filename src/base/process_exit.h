#pragma once

#include <string_view>

namespace corvanta {

// The one way the shell's process ends. Writes `line` (if any, newlines folded to spaces) and a
// newline to standard error, flushes the standard streams, then ends at once without running
// destructors or exit handlers: worker threads may still be blocked in dialogs or I/O.
[[noreturn]] void exit_process(int status, std::string_view line = {});

}  // namespace corvanta
