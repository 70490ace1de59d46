#include "server/output_pump.h"

#include <fmt/format.h>

#include <cstring>

#include "app/app_shell.h"
#include "server/fatal_dialog.h"
#include "server/sidecar_state.h"
#include "server/white_space.h"

namespace corvanta {

namespace {

void handle_line(AppShell& app, std::string_view tag, std::string_view diagnostic_prefix,
                 const std::string& bytes, SidecarLog& log) {
  // Valid output, the common case, is used as it is; only invalid bytes cost a copy.
  std::string decoded;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) text = decoded = decode_utf8_lossy(bytes);
  const Diagnostics& diagnostics = app.diagnostics();
  if (diagnostics.enabled()) {
    diagnostics.info("{} {}", diagnostic_prefix, trim_trailing_white_space(text));
  }
  write_log_line(log, tag, text);
}

}  // namespace

void pump_events(AppShell& app, const std::shared_ptr<SidecarState>& server,
                 const NextSidecarEvent& next) {
  // A run whose log could not be opened still reads the server's output, so the pipe never fills.
  const std::shared_ptr<SidecarLog> opened = server->log();
  SidecarLog none;
  SidecarLog& log = opened ? *opened : none;
  while (auto event = next()) {
    switch (event->kind) {
      case SidecarEvent::Kind::Stdout:
        handle_line(app, "out", "[sidecar]", event->data, log);
        break;
      case SidecarEvent::Kind::Stderr:
        handle_line(app, "err", "[sidecar:err]", event->data, log);
        break;
      case SidecarEvent::Kind::Error:
        app.diagnostics().error("[sidecar] error event: {}", event->data);
        break;
      case SidecarEvent::Kind::Terminated: {
        const std::int32_t code = event->code.value_or(-1);
        app.diagnostics().warn("[sidecar] terminated with code {}", code);
        write_log_line(log, "shell",
                       event->signal ? fmt::format("the server ended by signal {} ({})",
                                                   *event->signal, ::strsignal(*event->signal))
                                     : fmt::format("the server ended with status {}", code));
        // The health gate stops now: the end is reported below, and only once.
        server->mark_ended();
        // Its own task, so that the pump never waits for a dialog.
        app.spawn_task([&app, server, code] { report_sidecar_exit(app, *server, code); });
        return;
      }
    }
  }
}

void pump_sidecar_output(AppShell& app, std::shared_ptr<SidecarState> server,
                         EventReceiver events) {
  pump_events(app, server, [&events] { return events.recv(); });
}

void report_sidecar_exit(AppShell& app, SidecarState& server, std::int32_t code) {
  auto text = sidecar_exit_text(code, sidecar_log_path());
  if (!text) {
    app.request_exit(0);
    return;
  }
  if (show_fatal_dialog(app, server, *text)) app.request_exit(1);
}

}  // namespace corvanta
