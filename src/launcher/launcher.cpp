#include "launcher/launcher.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/privileged_install_argument.h"
#include "base/process_exit.h"
#include "base/shell_executables.h"
#include "base/startup_trace.h"
#include "handoff/instance_client.h"
#include "handoff/launch_message.h"
#include "launcher/command_line.h"
#include "settings/build_settings.h"
#include "system/system.h"

namespace corvanta {

namespace {

[[noreturn]] void become_full_shell(char** argv) {
  auto self = system::executable_path();
  if (!self) {
    exit_process(101, fmt::format("error while building the application: cannot read the "
                                  "launcher's own path: {}",
                                  errno_text(self.error())));
  }
  // By absolute path from the launcher's own folder, never along PATH: the shell that runs is
  // the one of this bundle.
  const auto shell = full_shell_path(*self);
  trace_startup("launcher exec");
  ::execv(shell.c_str(), argv);
  const int error_number = errno;
  exit_process(101, fmt::format("error while building the application: cannot start {}: {}",
                                shell.string(), errno_text(error_number)));
}

// Answers --version and --help on standard output. The server log's place is the one the full
// shell writes to (server/sidecar_log): the user's log folder, then Corvanta/sidecar.log.
[[noreturn]] void answer_in_terminal(CommandLineRequest request, const std::string& program) {
  std::string text;
  if (request == CommandLineRequest::Version) {
    text = version_text(build_settings::kVersion);
  } else {
    const auto folder = system::user_folder(system::UserFolder::Log);
    const auto name = std::filesystem::path(program).filename().string();
    text = help_text(name.empty() ? "corvanta" : name, build_settings::kVersion,
                     folder ? *folder / "Corvanta" / "sidecar.log" : std::filesystem::path());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  exit_process(0);
}

}  // namespace

std::filesystem::path full_shell_path(const std::filesystem::path& launcher_executable) {
  return launcher_executable.parent_path() / kFullShellFileName;
}

bool may_hand_off(const std::vector<std::string>& arguments) {
  return !is_privileged_install_request(arguments);
}

bool hand_off(const InstanceSocketPaths& paths, const std::vector<std::string>& arguments) {
  const auto message = encode_launch_message(current_working_directory(), arguments,
                                             launch_activation_from_environment());
  return send_to_running_copy(paths, message).has_value();
}

void launch(int argc, char** argv) {
  trace_startup("launcher");
  const std::vector<std::string> arguments(argv, argv + argc);
  // Settled here, whether a copy runs or not: no window, no server, no hand-over.
  if (const auto request = command_line_request(arguments))
    answer_in_terminal(*request, arguments.empty() ? std::string() : arguments.front());
  if (may_hand_off(arguments) &&
      hand_off(instance_socket_paths(build_settings::kIdentifier), arguments)) {
    trace_startup("handed off");
    exit_process(0);
  }
  become_full_shell(argv);
}

}  // namespace corvanta
