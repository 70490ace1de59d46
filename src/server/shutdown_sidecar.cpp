#include "server/shutdown_sidecar.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "app/app_shell.h"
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
  // The grace period deliberately blocks the UI thread; the server is not watched meanwhile.
  std::this_thread::sleep_for(kGracePeriod);
  child.reset();
  app.diagnostics().info("[sidecar] shutdown signal sent to pid {}", pid);
}

}  // namespace corvanta
