#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace corvanta {

// Replaces an installed bundle with administrator rights when the user may not write to the
// bundle's folder. The system asks the user to authenticate, so implementations block until the
// user answered and the work ended; the install calls them on the UI thread.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Deletes `bundle` recursively, then moves `staging` to `bundle`, replacing any target.
  // Fails when the user cancels, authentication fails or either step fails.
  virtual Result<void> replace_bundle(const std::filesystem::path& staging,
                                      const std::filesystem::path& bundle) = 0;
};

// The system's runner: on Linux pkexec running a fixed shell program whose two paths arrive as
// separate arguments.
std::unique_ptr<PrivilegedRunner> make_system_privileged_runner();

// The fixed program run with administrator rights on Linux. "$1" is the bundle, "$2" the
// staging directory; nothing of either path is ever part of the program text.
inline constexpr std::string_view kReplaceBundleProgram =
    "rm -rf -- \"$1\" && mv -f -- \"$2\" \"$1\"";

// The argument vector given to pkexec (without pkexec itself).
std::vector<std::string> pkexec_replace_arguments(const std::filesystem::path& staging,
                                                  const std::filesystem::path& bundle);

// One POSIX shell word that stands for `text` exactly: single quotes, with each embedded single
// quote written as '\''.
std::string shell_quote(std::string_view text);

// The text of an AppleScript string literal holding `text`: quotes and backslashes escaped,
// line breaks and tabs written as escapes so the script stays on one line.
std::string applescript_string_literal(std::string_view text);

// The AppleScript that macOS runs for the privileged move: a "do shell script" with
// administrator privileges whose command deletes the bundle and moves the staging directory in
// its place. Both paths are quoted for the shell, and the command is then quoted for
// AppleScript, so no character of a path can change what runs.
std::string build_admin_applescript(const std::filesystem::path& staging,
                                    const std::filesystem::path& bundle);

// Starts `argv` (looked up on PATH) with the shell's environment and waits for it. Answers
// its exit status, or -signal when a signal ended it. Blocking; safe from any thread.
Result<int> run_program_and_wait(const std::vector<std::string>& argv);

}  // namespace corvanta
