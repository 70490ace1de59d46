#include "server/health_gate.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/app_shell.h"
#include "app/tray.h"
#include "base/startup_trace.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "server/fatal_dialog.h"
#include "server/listener_owner.h"
#include "server/sidecar_state.h"

namespace corvanta {

namespace {

using Clock = std::chrono::steady_clock;

struct ProbeTarget {
  std::string host;
  std::string port;
  std::string target;  // path and query, as sent on the request line
};

std::optional<ProbeTarget> probe_target(const std::string& text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "http" || !url->host || url->host->empty()) return std::nullopt;
  // An IPv6 literal comes with its brackets, which the resolver does not take.
  std::string_view host = *url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string target = url->path.empty() ? "/" : std::move(url->path);
  if (url->query) target += "?" + *url->query;
  return ProbeTarget{std::string(host), url->port.value_or("80"), std::move(target)};
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

UniqueFd connect_before(const ProbeTarget& target, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (addrinfo* address = found; address; address = address->ai_next) {
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS || !wait_ready(fd.get(), POLLOUT, deadline)) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
  }
  return {};
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!wait_ready(fd, POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

// The status of the first final (non-1xx) response head at the start of `received`, once that
// head is complete; 0 while it is not, -1 when the bytes are not an HTTP response.
long final_status(std::string& received) {
  for (;;) {
    if (received.size() >= 5 && !received.starts_with("HTTP/")) return -1;
    // A head ends at an empty line; bare line feeds are taken as line ends too.
    auto end = received.find("\r\n\r\n");
    size_t separator = 4;
    if (const auto bare = received.find("\n\n"); bare < end) {
      end = bare;
      separator = 2;
    }
    if (end == std::string::npos) return 0;
    const std::string_view head(received.data(), end);
    const auto space = head.find(' ');
    if (space == std::string_view::npos) return -1;
    const long status = std::strtol(head.data() + space + 1, nullptr, 10);
    if (status < 100 || status > 999) return -1;
    if (status >= 200) return status;
    received.erase(0, end + separator);
  }
}

}  // namespace

// Each probe is one plain connection to the address the URL names, never through a proxy. The
// transfer API of libcurl is left out on purpose: its global set-up initialises the TLS
// libraries (several MiB of the shell's memory, and time on this thread while the shell
// starts), and a probe of a local plain-HTTP address needs none of it.
struct HealthProbe::Handle {
  std::chrono::milliseconds timeout;
};

HealthProbe::HealthProbe(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
HealthProbe::HealthProbe(HealthProbe&&) noexcept = default;
HealthProbe& HealthProbe::operator=(HealthProbe&&) noexcept = default;
HealthProbe::~HealthProbe() = default;

Result<HealthProbe> HealthProbe::create(std::chrono::milliseconds timeout) {
  return HealthProbe(std::make_unique<Handle>(Handle{timeout}));
}

std::optional<long> HealthProbe::status(const std::string& url) {
  const auto deadline = Clock::now() + m_handle->timeout;
  const auto target = probe_target(url);
  if (!target) return std::nullopt;
  UniqueFd fd = connect_before(*target, deadline);
  if (!fd) return std::nullopt;
  const bool ipv6 = target->host.find(':') != std::string::npos;
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}{}{}:{}\r\nConnection: close\r\n\r\n", target->target,
                  ipv6 ? "[" : "", target->host, ipv6 ? "]" : "", target->port);
  if (!send_all(fd.get(), request, deadline)) return std::nullopt;

  // Only the head is read; the body is never waited for.
  constexpr size_t kHeadLimit = 64 * 1024;
  std::string received;
  char buffer[4096];
  while (received.size() < kHeadLimit) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      received.append(buffer, static_cast<size_t>(got));
      const long status = final_status(received);
      if (status < 0) return std::nullopt;
      if (status > 0) return status;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return std::nullopt;
    } else if (!wait_ready(fd.get(), POLLIN, deadline)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

HealthOutcome wait_for_health(const HealthGateSettings& settings) {
  const auto start = settings.now();
  const auto deadline = start + settings.deadline;
  const auto slow_from = start + settings.splash_after;
  bool slow = !settings.on_slow_start;  // true once told, or when nobody is to be told
  const auto tell_if_slow = [&] {
    if (slow || settings.now() < slow_from) return;
    slow = true;
    settings.on_slow_start();
  };
  const auto sleep = [&](std::chrono::milliseconds pause) {
    if (settings.sleep) {
      settings.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  };
  bool missed = false;
  const auto miss = [&] {
    if (!missed && settings.on_first_miss) settings.on_first_miss();
    missed = true;
  };
  auto probe = HealthProbe::create(settings.probe_timeout);
  if (!probe) {
    miss();
    return HealthOutcome::ClientUnavailable;
  }
  const auto ended = [&] { return settings.server_ended && settings.server_ended(); };
  for (;;) {
    if (ended()) {
      miss();
      return HealthOutcome::ServerEnded;
    }
    if (settings.now() >= deadline) {
      miss();
      return HealthOutcome::TimedOut;
    }
    if (!settings.listener_is_ours || settings.listener_is_ours()) {
      trace_startup("probe");
      const auto status = probe->status(settings.probe_url);
      if (startup_trace_enabled())
        trace_startup("probe answered", status ? std::to_string(*status) : "failed");
      if (status && *status >= 200 && *status <= 299) return HealthOutcome::Ready;
    }
    miss();
    tell_if_slow();
    // The splash page comes on time, not at the end of the pause it falls in.
    auto pause = settings.pause;
    if (!slow) {
      const auto until_slow =
          std::chrono::ceil<std::chrono::milliseconds>(slow_from - settings.now());
      if (until_slow <= pause) {
        sleep(until_slow);
        tell_if_slow();
        pause -= until_slow;
      }
    }
    sleep(pause);
  }
}

Result<std::string> normalize_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->text);
}

void await_sidecar_health(AppShell& app, const std::shared_ptr<SidecarState>& server,
                          pid_t server_pid) {
  HealthGateSettings settings;
  settings.listener_is_ours = [server_pid] {
    return loopback_listener_owner(kServerPort, server_pid) == ListenerOwner::Ours;
  };
  // The window's splash page waits for this (spawn_sidecar holds it).
  settings.on_first_miss = [&app] {
    if (auto window = app.get_window("main")) (void)window->release_initial_load();
  };
  // A start that shows nothing looks failed where no status area shows the tray icon.
  settings.on_slow_start = [&app] { show_main_window(app, Unminimize::No); };
  settings.server_ended = [server] { return server->ended(); };
  await_sidecar_health(app, *server, settings);
}

void await_sidecar_health(AppShell& app, SidecarState& server, const HealthGateSettings& settings) {
  switch (wait_for_health(settings)) {
    case HealthOutcome::ClientUnavailable:
      // The window keeps its splash page; the output pump still reports the server's end.
      app.diagnostics().error("Failed to create the health probe client");
      return;
    case HealthOutcome::ServerEnded: return;
    case HealthOutcome::TimedOut:
      // The server may have ended while the last probe ran; its own dialog says more.
      if (settings.server_ended && settings.server_ended()) return;
      if (show_fatal_dialog(app, server, health_timeout_text())) app.request_exit(1);
      return;
    case HealthOutcome::Ready: break;
  }

  auto window = app.get_window("main");
  if (!window) return;
  trace_startup("navigate requested");
  auto url = normalize_url(settings.handover_url);
  if (!url) {
    app.diagnostics().warn("Failed to navigate to gateway URL: {}", url.error().message);
  } else if (auto navigated = window->navigate(*url); !navigated) {
    app.diagnostics().warn("Failed to navigate to gateway URL: {}", navigated.error().message);
  }
  (void)window->show();
  (void)window->focus();
}

}  // namespace corvanta
