#include "server/shutdown_sidecar.h"

#include <signal.h>

#include <chrono>

#include "app/app_shell.h"
#include "base/startup_trace.h"
#include "server/sidecar_state.h"

namespace corvanta {

namespace {
constexpr auto kGracePeriod = std::chrono::seconds(3);
}

void shutdown_sidecar(AppShell& app, SidecarState& server) {
  std::optional<SidecarChild> child = server.take();
  if (!child) return;
  const std::uint32_t pid = child->pid();
  // One SIGTERM to the server's process group (whatever it started included), then SIGKILL to
  // what is left after the grace period: nothing of it may keep the port after the quit. The
  // windows are already hidden. The grace period blocks the UI thread, but only for as long as
  // the group takes to end: once it has, there is nothing left to wait for.
  trace_startup("shutdown: server signalled");
  const bool ended = child->end(kGracePeriod);
  trace_startup(ended ? "shutdown: server ended" : "shutdown: grace period over");
  child.reset();
  app.diagnostics().info("[sidecar] shutdown signal sent to pid {}", pid);
}

}  // namespace corvanta
