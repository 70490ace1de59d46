#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

class AppShell;
class SidecarState;

// Title and message of one fatal dialog.
struct FatalDialogText {
  std::string title;
  std::string message;
  bool operator==(const FatalDialogText&) const = default;
};

FatalDialogText sidecar_missing_text(std::string_view error);
FatalDialogText spawn_failed_text(std::string_view error);
FatalDialogText health_timeout_text();
// The dialog for a server that ended with `code` (-1 for a signal); nullopt for code 0, which
// ends the application without a dialog. `log_path` may hold any bytes; invalid UTF-8 is
// replaced.
std::optional<FatalDialogText> sidecar_exit_text(std::int32_t code,
                                                 const std::filesystem::path& log_path);

// Shows a blocking error dialog with one "OK" button on the UI thread, over the main window when
// that is on screen, and returns once it has been dismissed. Any thread. Only the first fatal
// dialog of a run is shown: a later one fails at once (Other), as does one asked for once the
// loop is gone (LoopEnded); the caller must then not request an exit, since whoever showed the
// first one does.
Result<void> show_fatal_dialog(AppShell& app, SidecarState& server, const FatalDialogText& text);

}  // namespace corvanta
