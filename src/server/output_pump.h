#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/child_process.h"
#include "server/sidecar_event.h"
#include "server/sidecar_log.h"

namespace corvanta {

class AppShell;
class SidecarState;

// The next event of the server, or nullopt once the queue has ended. Blocks.
using NextSidecarEvent = std::function<std::optional<SidecarEvent>()>;

// The single consumer of the server's events: writes each output line to the server's log, records
// the diagnostics and, on termination, starts report_sidecar_exit as a task of its own. Runs on a
// worker thread until terminated or the end of the queue. The server's end adds a line of its own.
void pump_sidecar_output(AppShell& app, std::shared_ptr<SidecarState> server, EventReceiver events);
// The same loop over any event source; what the benchmark and tests drive.
void pump_events(AppShell& app, const std::shared_ptr<SidecarState>& server,
                 const NextSidecarEvent& next);

// The reaction to the server's end: code 0 requests exit 0 silently; any other code shows its
// fatal dialog and then requests exit 1. Blocks its thread while the dialog is open.
void report_sidecar_exit(AppShell& app, SidecarState& server, std::int32_t code);

}  // namespace corvanta
