/*
 * Builds the one-line AppleScript for the privileged install step. Text passes through two layers,
 * shell quoting for each path and then AppleScript quoting for the finished command, and that
 * order must be kept.
 */
#include "platform/admin_script_macos.h"

#include <fmt/format.h>

#include "base/privileged_install_argument.h"

namespace corvanta {

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    switch (c) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      default: literal += c;
    }
  }
  literal += '"';
  return literal;
}

std::string build_admin_applescript(const std::filesystem::path& executable,
                                    const std::filesystem::path& input_file,
                                    Downgrades downgrades) {
  std::string command =
      fmt::format("{} {}", shell_quote(executable.string()), kPrivilegedInstallArgument);
  if (downgrades == Downgrades::Allowed) command += fmt::format(" {}", kAllowDowngradesArgument);
  command += fmt::format(" < {}", shell_quote(input_file.string()));
  // Escaping the whole command also doubles the backslashes shell_quote added, so '\'' is written
  // '\\'' in the script and AppleScript turns it back.
  return fmt::format("do shell script {} with administrator privileges",
                     applescript_string_literal(command));
}

}  // namespace corvanta
