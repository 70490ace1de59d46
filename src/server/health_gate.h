#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvanta {

class AppShell;
class SidecarState;

// Timing and addresses of the health gate. The shipped gate uses the defaults; tests inject
// shorter timings, another port and their own clock.
struct HealthGateSettings {
  using Clock = std::chrono::steady_clock;

  std::string probe_url = "http://127.0.0.1:4890/health";
  std::string handover_url = "http://127.0.0.1:4890";
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds pause{200};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  // Asked before each probe: whether whoever listens at the probed address is the server the
  // shell started. When it is not, no request goes out (it could be another user's process,
  // which would then receive the window) and the attempt counts as not ready. Empty: always
  // probe, for tests that stand in for the server themselves.
  std::function<bool()> listener_is_ours;
  // Called once, as soon as the server is found not ready: after the first attempt that fails,
  // or when the gate ends before any attempt.
  std::function<void()> on_first_miss;
  // How long the server may stay silent before the window comes on screen with its splash page,
  // and what shows it; the hand-over then replaces that page. A server ready sooner is shown
  // first, without the splash page. Empty `on_slow_start`: the window waits for the hand-over.
  std::chrono::milliseconds splash_after{1000};
  std::function<void()> on_slow_start;
  // Whether the server has ended (with any code). Its end is reported elsewhere, so the gate
  // then stops without a word of its own. Empty: never.
  std::function<bool()> server_ended;
};

inline constexpr std::uint16_t kServerPort = 4890;

// One HTTP client reused for every probe. Never goes through a proxy.
class HealthProbe {
 public:
  static Result<HealthProbe> create(std::chrono::milliseconds timeout);
  HealthProbe(HealthProbe&&) noexcept;
  HealthProbe& operator=(HealthProbe&&) noexcept;
  ~HealthProbe();

  // Sends one GET and returns the status of the response head, or nullopt when no head arrived
  // within the time limit. The body is never read.
  std::optional<long> status(const std::string& url);

 private:
  struct Handle;
  explicit HealthProbe(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> m_handle;
};

enum class HealthOutcome { Ready, TimedOut, ClientUnavailable, ServerEnded };

// Probes until a 2xx answer, the deadline or the server's end, which are tested only before a
// probe. Blocking.
HealthOutcome wait_for_health(const HealthGateSettings& settings);

// "http://127.0.0.1:4890" parsed and normalised as a URL ("http://127.0.0.1:4890/").
Result<std::string> normalize_url(const std::string& url);

// The startup health gate: waits for the server `server_pid` (the listener on port 4890 must
// belong to it or to one of its descendants), then points the window "main" at it, shows and
// focuses it. A server not ready within 1 s gets the window shown with its splash page first; after
// the deadline shows the "Server didn't start" dialog and requests exit 1. Once the server has
// ended it stops quietly: the output pump reports that end. Runs as a task on a worker thread.
void await_sidecar_health(AppShell& app, const std::shared_ptr<SidecarState>& server,
                          pid_t server_pid);
void await_sidecar_health(AppShell& app, SidecarState& server, const HealthGateSettings& settings);

}  // namespace corvanta
