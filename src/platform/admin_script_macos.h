#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/privileged_install_argument.h"

// The text of the privileged step on macOS. Pure, so it is built and tested on every system.
namespace corvanta {

// One POSIX shell word that stands for `text` exactly: single quotes, with each embedded single
// quote written as '\''.
std::string shell_quote(std::string_view text);

// The text of an AppleScript string literal holding `text`: quotes and backslashes escaped,
// line breaks and tabs written as escapes so the script stays on one line.
std::string applescript_string_literal(std::string_view text);

// The AppleScript that macOS runs for the privileged step: a "do shell script" with
// administrator privileges that starts the installed shell in the privileged install form with
// its input read from `input_file`, with kAllowDowngradesArgument when downgrades are allowed.
// Both paths are quoted for the shell, and the command is then quoted for AppleScript, so no
// character of a path can change what runs.
std::string build_admin_applescript(const std::filesystem::path& executable,
                                    const std::filesystem::path& input_file,
                                    Downgrades downgrades = Downgrades::Refused);

}  // namespace corvanta
