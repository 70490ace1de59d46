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

void shutdown_sidecar(AppShell& app) {
  auto state = app.state<SidecarState>();
  if (!state) return;
  std::optional<SidecarChild> child = state->take();
  if (!child) return;
  const std::uint32_t pid = child->pid();
  // A server that has ended and been reaped is not signalled: its id may name another process.
  (void)child->signal_if_running(SIGTERM);
  trace_startup("shutdown: server signalled");
  // The windows are already hidden. The grace period blocks the UI thread, but only for as long
  // as the server takes to end: once it has, there is nothing left to wait for.
  const bool ended = child->wait_for_exit(kGracePeriod);
  trace_startup(ended ? "shutdown: server ended" : "shutdown: grace period over");
  child.reset();
  app.diagnostics().info("[sidecar] shutdown signal sent to pid {}", pid);
}

}  // namespace corvanta
