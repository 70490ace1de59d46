#pragma once

#include <cstdint>
#include <optional>

namespace corvanta {

// An event of the run loop as the run-event handler sees it. The loop also knows window, page,
// menu, tray, resume and open-document events; the shell ignores those, so they are `Other`.
struct ShellEvent {
  enum class Kind { Ready, ExitRequested, Exit, Reopen, Other };

  Kind kind = Kind::Other;
  // ExitRequested: absent when the last window closed.
  std::optional<std::int32_t> exit_code;
  // Reopen: whether any window is visible.
  bool has_visible_windows = false;
};

}  // namespace corvanta
