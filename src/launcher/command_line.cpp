/*
 * Picks at most one terminal request out of the argument list and builds the text that answers it.
 * Nothing here prints or exits: the caller writes the returned text and ends the process. No state
 * is kept between calls.
 */
#include "launcher/command_line.h"

#include <fmt/format.h>

namespace corvanta {

std::optional<CommandLineRequest> command_line_request(const std::vector<std::string>& arguments) {
  // Index 0 is the program name, so an empty list or a bare name yields nullopt.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // {"corvanta", "--", "--help"} gives nullopt: what follows the separator is not read as an
    // option.
    if (argument == "--") break;
    if (argument == "--version") return CommandLineRequest::Version;
    if (argument == "--help" || argument == "-h") return CommandLineRequest::Help;
  }
  return std::nullopt;
}

std::string version_text(std::string_view version) {
  return fmt::format("Corvanta {}\n", version);
}

std::string help_text(std::string_view program, std::string_view version,
                      const std::filesystem::path& log) {
  // An empty path gets its own sentence, since the other one would end without a place.
  const std::string log_line =
      log.empty() ? std::string(
                        "The server's output is not logged: this account has no home "
                        "folder.")
                  : fmt::format("The server's output is logged to {}", log.string());
  return fmt::format(
      "Corvanta {version}: the Corvanta desktop application.\n"
      "It starts the Corvanta server and shows it in a window, with an icon in the status area.\n"
      "\n"
      "Usage: {program} [--help | --version]\n"
      "\n"
      "Options:\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Started while Corvanta runs, it brings the running window forward and ends.\n"
      "{log_line}\n",
      fmt::arg("version", version), fmt::arg("program", program), fmt::arg("log_line", log_line));
}

}  // namespace corvanta
