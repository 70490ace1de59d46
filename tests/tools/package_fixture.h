#pragma once

#include <filesystem>
#include <string>

namespace corvanta::testing {

// What a command printed (standard output and error together) and its exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `command` through the shell.
CommandResult run_command(const std::string& command);

// `text` quoted for the shell.
std::string shell_quote(const std::string& text);

// A bundle as the build lays it out, small: script programs, the page bridge module, the icons,
// the desktop entry files and the marker with `version`. Its server is a script, not the demo.
void make_package_bundle(const std::filesystem::path& bundle, const std::string& version);

// A server folder as a maker's build leaves it: the executable corvanta-server (compiled here,
// linked against a library of its own in lib/, found beside the executable) and a data file.
void make_server_folder(const std::filesystem::path& folder);

// A server that is one executable linking only the C library.
void make_server_program(const std::filesystem::path& file);

// tools/package over `bundle` into `out` with `options`; the artefacts' paths are in the output.
CommandResult package(const std::filesystem::path& bundle, const std::filesystem::path& out,
                      const std::string& options);

// A field of a .deb's control file.
std::string deb_field(const std::filesystem::path& deb, const std::string& field);

}  // namespace corvanta::testing
