#include "server/fatal_dialog.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app_shell.h"
#include "server/sidecar_log.h"
#include "server/sidecar_state.h"

namespace corvanta {

FatalDialogText sidecar_missing_text(std::string_view error) {
  return {"Sidecar missing",
          fmt::format("Corvanta could not locate its bundled server binary: {}", error)};
}

FatalDialogText spawn_failed_text(std::string_view error) {
  return {"Failed to start Corvanta",
          fmt::format("Could not launch the embedded server: {}", error)};
}

FatalDialogText health_timeout_text() {
  return {"Server didn't start",
          "The embedded Corvanta server didn't come up within 15 seconds. Please relaunch the "
          "app."};
}

std::optional<FatalDialogText> sidecar_exit_text(std::int32_t code,
                                                 const std::filesystem::path& log_path) {
  switch (code) {
    case 0: return std::nullopt;
    case 1:
      return FatalDialogText{
          "Corvanta couldn't start",
          fmt::format("The embedded server crashed during boot.\n\nThis is usually a packaging "
                      "issue (e.g. a missing native module). Please attach the sidecar log when "
                      "reporting:\n\n{}",
                      decode_utf8_lossy(log_path.native()))};
    case 2:
      return FatalDialogText{"Port 4890 in use",
                             "Corvanta can't start because port 4890 is already in use.\n\nQuit "
                             "the conflicting Corvanta (or npm CLI) instance and try again."};
    default:
      return FatalDialogText{
          "Corvanta stopped",
          fmt::format("The embedded server exited unexpectedly (code {}). Please relaunch.", code)};
  }
}

Result<void> show_fatal_dialog(AppShell& app, SidecarState& server, const FatalDialogText& text) {
  platform::MessageDialog dialog{
      .title = text.title,
      .message = text.message,
      .level = platform::DialogLevel::Error,
      .buttons = {"OK"},
      .parent = "main",
  };
  // One failure, one dialog: every fatal dialog ends the run, so a second one (the health gate's
  // time-out behind the server's own end, say) would only contradict the first.
  auto shown = app.run_on_ui_and_wait([&app, &server, &dialog]() -> Result<void> {
    if (!server.claim_fatal_dialog())
      return fail(Error::Kind::Other, "another fatal dialog has been shown");
    // Written as the dialog appears, so that the log says why the run ended.
    if (auto log = server.log()) {
      std::string line = fmt::format("fatal dialog: {}: {}", dialog.title, dialog.message);
      std::replace(line.begin(), line.end(), '\n', ' ');
      write_log_line(*log, "shell", line);
    }
    // Which button was pressed does not matter; only whether the dialog was presented.
    (void)app.platform().show_message_dialog(dialog);
    return {};
  });
  if (!shown) return std::unexpected(shown.error());
  return *shown;
}

}  // namespace corvanta
