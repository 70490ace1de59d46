#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvanta {

// One event from the server process, in the order the child-process facility delivers them.
struct SidecarEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };

  Kind kind = Kind::Stdout;
  // Stdout/Stderr: the line's bytes with its terminator. Error: the failure's text.
  std::string data;
  // Terminated: the exit code, absent when a signal ended the process.
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};

}  // namespace corvanta
