#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// What the launcher answers by itself, in the terminal, before anything else happens.
enum class CommandLineRequest { Version, Help };

// `--version`, or `--help` / `-h`, among the arguments after the program name and before a
// `--`; the first one named wins. Nothing for every other launch: its arguments go to the
// running copy (or the full shell) as they are.
std::optional<CommandLineRequest> command_line_request(const std::vector<std::string>& arguments);

// "Corvanta <version>".
std::string version_text(std::string_view version);

// What the program is, its options and where the server's output goes. `log` is the log file's
// path; empty when the user has no folder for it.
std::string help_text(std::string_view program, std::string_view version,
                      const std::filesystem::path& log);

}  // namespace corvanta
