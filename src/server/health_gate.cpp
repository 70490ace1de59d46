#include "server/health_gate.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/app_shell.h"
#include "base/curl_handles.h"
#include "base/startup_trace.h"
#include "base/url.h"
#include "server/fatal_dialog.h"

namespace corvanta {

namespace {

struct HeadState {
  long status = 0;
  bool complete = false;
};

// Reads the status line of each response head; at the blank line that ends a final (non-1xx)
// head it stops the transfer, so that the body is never read and a server that stalls after
// its head cannot hold the probe.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    head->status =
        space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (head->status >= 200) {
      head->complete = true;
      return 0;
    }
  }
  return size * count;
}

size_t discard_body(char*, size_t, size_t, void*) {
  return 0;
}

}  // namespace

struct HealthProbe::Handle {
  CurlEasy easy;
  CURL* curl = nullptr;
  HeadState head;
};

HealthProbe::HealthProbe(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
HealthProbe::HealthProbe(HealthProbe&&) noexcept = default;
HealthProbe& HealthProbe::operator=(HealthProbe&&) noexcept = default;
HealthProbe::~HealthProbe() = default;

Result<HealthProbe> HealthProbe::create(std::chrono::milliseconds timeout) {
  ensure_curl_initialised();
  auto handle = std::make_unique<Handle>();
  handle->easy.reset(curl_easy_init());
  handle->curl = handle->easy.get();
  if (!handle->curl) return fail("could not create the HTTP client");
  CURL* curl = handle->curl;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Every probe goes straight to the loopback address, whatever proxy the environment names.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &handle->head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  return HealthProbe(std::move(handle));
}

std::optional<long> HealthProbe::status(const std::string& url) {
  m_handle->head = HeadState{};
  curl_easy_setopt(m_handle->curl, CURLOPT_URL, url.c_str());
  const CURLcode result = curl_easy_perform(m_handle->curl);
  // The header callback ends the transfer with a write error once the head is in.
  if (m_handle->head.complete) return m_handle->head.status;
  if (result != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(m_handle->curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

HealthOutcome wait_for_health(const HealthGateSettings& settings) {
  const auto deadline = settings.now() + settings.deadline;
  auto probe = HealthProbe::create(settings.probe_timeout);
  if (!probe) return HealthOutcome::ClientUnavailable;
  for (;;) {
    if (settings.now() >= deadline) return HealthOutcome::TimedOut;
    trace_startup("probe");
    const auto status = probe->status(settings.probe_url);
    if (startup_trace_enabled())
      trace_startup("probe answered", status ? std::to_string(*status) : "failed");
    if (status && *status >= 200 && *status <= 299) return HealthOutcome::Ready;
    if (settings.sleep) {
      settings.sleep(settings.pause);
    } else {
      std::this_thread::sleep_for(settings.pause);
    }
  }
}

Result<std::string> normalize_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->text);
}

void await_sidecar_health(AppShell& app) {
  await_sidecar_health(app, HealthGateSettings{});
}

void await_sidecar_health(AppShell& app, const HealthGateSettings& settings) {
  switch (wait_for_health(settings)) {
    case HealthOutcome::ClientUnavailable:
      // The window keeps its splash page; the output pump still reports the server's end.
      app.diagnostics().error("Failed to create the health probe client");
      return;
    case HealthOutcome::TimedOut:
      if (show_fatal_dialog(app, health_timeout_text())) app.request_exit(1);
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
