#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "composition/services.h"
#include "config/app_config.h"
#include "platform/platform.h"

namespace corvanta {

// The process entry's only call, with main's arguments. Never returns: the process ends with the
// run's exit status.
[[noreturn]] void run(int argc, char** argv);

// What run() assembles; tests replace parts to reach the failure paths.
struct ShellParts {
  std::function<std::unique_ptr<platform::Platform>()> make_platform;
  std::function<Result<AppConfig>()> make_config;
  std::function<ShellServices()> make_services;
  // The command line, program path first; empty means the kernel's record of it.
  std::optional<std::vector<std::string>> arguments;
};
ShellParts default_shell_parts();
[[noreturn]] void run_shell(ShellParts parts);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. Ends the process
// with status 101 when the thread cannot be created.
Result<AppConfig> build_on_large_stack(const std::function<Result<AppConfig>()>& build);

}  // namespace corvanta
