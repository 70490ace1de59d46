#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace corvanta {

enum class SearchPath { No, Yes };

// Starts `argv[0]` with `argv` and the shell's environment. The shell ignores SIGPIPE and its
// threads may block signals; the new process starts with an empty mask and SIGPIPE at its
// default. Does not wait for it.
Result<pid_t> spawn_clean(const std::vector<std::string>& argv, SearchPath search);

}  // namespace corvanta
