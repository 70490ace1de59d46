#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta {

class Diagnostics;

// Starts `program` with `arguments` after the program path and the shell's environment, and
// does not wait for it. Safe from any thread.
Result<pid_t> start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments);

// Command-line arguments without the first (the program path).
std::vector<std::string> arguments_after_program(std::vector<std::string> args);

// Starts the application again: the executable that the bundle's Info.plist names when the
// running one lies in Contents/MacOS, else the running executable, with this process's
// arguments (`arguments`, the whole command line) minus the first. Called after the final exit
// event, so the single-instance socket is gone. A failure is only reported as "failed to restart
// app: {error}"; the caller ends the process with status 0 either way.
void relaunch_current_executable(const std::vector<std::string>& arguments,
                                 const Diagnostics* diagnostics = nullptr);

}  // namespace corvanta
