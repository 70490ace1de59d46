/*
 * Connects the page's updater keys to the update operations. UpdateService keeps the application
 * pointer, the options and the privileged runner, and initialize() must succeed before it accepts
 * work. A page call packs its arguments, the page's resource table and, for downloads, a progress
 * sink into a task, whose result goes back as JSON text or an error.
 */
#include "page_services/updater/update_service.h"

#include "base/try.h"
#include "bridge/page_bridge.h"
#include "page_services/updater/update_operations.h"
#include "update/check/update_check.h"
#include "update/check/update_state.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// Passes an error on as it is and sends a value as JSON text, so a handle of 7 becomes "7". A void
// result has no value to convert, hence the compile-time branch.
template <typename T>
void answer(const platform::BridgeReply& reply, const Result<T>& result) {
  if (!result) return reply(std::unexpected(result.error()));
  if constexpr (std::is_void_v<T>) {
    reply(std::string("null"));
  } else {
    reply(json(*result).dump());
  }
}

constexpr const char* kNotInitialised = "the updater service is not initialised";

// The page's progress channel; events for a page that has gone are dropped.
UpdateEventSink event_sink(const bridge::Invocation& call, std::uint32_t channel_id) {
  std::weak_ptr<bridge::Channel> channel = call.page->channel(channel_id);
  // A slow page gets progress summed up, and always the start and the end.
  return UpdateEventSink([channel](const json& event) {
    auto open = channel.lock();
    if (!open) return;
    // The is_object() test comes first because value() throws on JSON that is not an object. An
    // event named "Progress" is sent as Progress; another name, or a non-object, as Final.
    const bool progress = event.is_object() && event.value("event", "") == "Progress";
    open->send(event,
               progress ? bridge::Channel::Delivery::Progress : bridge::Channel::Delivery::Final);
  });
}

}  // namespace

Result<void> UpdateService::initialize(AppShell& app) {
  const auto settings = TRY(app.config().updater_settings());
  TRY(validate_updater_endpoints(settings));
  // Set only once the settings are read and the endpoints accepted, because check, check_async and
  // spawn take a non-null m_app to mean initialised.
  m_app = &app;
  m_privileged = app.platform().privileged_runner();
  // A test build's certificate authority; empty (the system's authorities only) when shipped.
  if (m_options.http.ca_bundle_file.empty()) m_options.http.ca_bundle_file = settings.ca_file;
  return {};
}

Result<nlohmann::json> UpdateService::check(const CheckOptions& parsed,
                                            ResourceTable& resources) const {
  if (!m_app) return fail(Error::Kind::Other, kNotInitialised);
  // Settings are read afresh for every check; a check keeps nothing between calls.
  const auto settings = TRY(m_app->config().updater_settings());

  CheckEnvironment environment{
      .current_version = m_app->config().version,
      .executable_path = m_options.executable_path,
      .platform = kBuildPlatform,
      .http = m_options.http,
      .diagnostics = &m_app->diagnostics(),
      .state_file = m_options.state_file,
      .now = {},
  };
  // A state folder that cannot be determined leaves the path empty and the check goes on, whereas
  // an unknown executable path below ends it with an error.
  if (environment.state_file.empty())
    environment.state_file = default_update_state_file().value_or(std::filesystem::path());
  if (environment.executable_path.empty())
    environment.executable_path = TRY(current_executable_path());

  auto found = TRY(check_for_update(settings, parsed, environment));
  if (!found) return nlohmann::json(nullptr);

  auto update = std::make_shared<PendingUpdate>(std::move(*found));
  // Stored before it is summarised because the summary is built with the handle. If that fails,
  // the handle is closed again, since the page would never learn its number.
  std::uint32_t rid = resources.add(update);
  auto summary = summarize_update(*update, rid);
  if (!summary) {
    resources.close(rid);
    return std::unexpected(summary.error());
  }
  return to_json(*summary);
}

void UpdateService::check_async(CheckOptions options, std::shared_ptr<ResourceTable> resources,
                                std::function<void(Result<nlohmann::json>)> reply) const {
  if (!m_app) {
    reply(fail(Error::Kind::Other, kNotInitialised));
    return;
  }
  // The task shares ownership of the table but holds the service as a bare pointer, so the service
  // has to outlive it.
  m_app->spawn_task([this, options = std::move(options), resources = std::move(resources),
                     reply = std::move(reply)]() { reply(check(options, *resources)); });
}

bool UpdateService::spawn(std::function<void()> task) const {
  if (!m_app) return false;
  m_app->spawn_task(std::move(task));
  return true;
}

// Dereferences m_app unchecked, so it may run only after initialize(). The privileged runner is
// lent, not handed over: the result must not be used once the service is gone.
InstallEnvironment UpdateService::install_environment() const {
  // A failed lookup is tolerated: the name falls back to "corvanta". A path ending in bin/shell
  // would give "shell".
  auto executable = current_executable_path();
  return InstallEnvironment{
      .identifier = m_app->config().identifier,
      .executable_name = executable ? executable->filename().string() : "corvanta",
      .running_version = m_app->config().version,
      .privileged = m_privileged.get(),
      // The system's authentication prompt belongs to the UI thread; the install waits there.
      .run_on_ui = [app = m_app](const std::function<Result<void>()>& step) -> Result<void> {
        return TRY(app->run_on_ui_and_wait(step));
      },
      .diagnostics = &m_app->diagnostics(),
  };
}

// The page's keys. Each runs its work as a task on the shared runtime; an application whose
// service was never initialised answers that it has none.

void updater_check(UpdateService& service, const bridge::Invocation& call,
                   const UpdaterCheckArgs& args, platform::BridgeReply reply) {
  service.check_async(
      CheckOptions{
          .headers = args.headers.value_or(HeaderList{}),
          .timeout_ms = args.timeout,
          .proxy = args.proxy,
          .target = args.target,
          .allow_downgrades = args.allowDowngrades.value_or(false),
          .ignore_rollout = args.ignoreRollout.value_or(false),
      },
      call.page->resources(), [reply = std::move(reply)](Result<json> result) {
        if (!result) return reply(std::unexpected(result.error()));
        reply(result->dump());
      });
}

void updater_download(UpdateService& service, const bridge::Invocation& call,
                      const UpdaterDownloadArgs& args, platform::BridgeReply reply) {
  // The captures are evaluated here, before the task starts, so the task itself never touches
  // call. The reply is copied rather than moved because it is still needed below when spawn
  // refuses the task.
  if (!service.spawn([&service, args, resources = call.page->resources(),
                      sink = event_sink(call, args.onEvent), reply]() {
        answer(reply, download_operation(args, *resources, sink, service.http()));
      }))
    reply(fail(Error::Kind::Other, kNotInitialised));
}

void updater_install(UpdateService& service, const bridge::Invocation& call,
                     const UpdaterInstallArgs& args, platform::BridgeReply reply) {
  if (!service.spawn([&service, args, resources = call.page->resources(), reply]() {
        // The environment is built inside the task, which runs only when initialize() has set the
        // application it reads from.
        answer(reply, install_operation(args, *resources, service.install_environment()));
      }))
    reply(fail(Error::Kind::Other, kNotInitialised));
}

void updater_download_and_install(UpdateService& service, const bridge::Invocation& call,
                                  const UpdaterDownloadAndInstallArgs& args,
                                  platform::BridgeReply reply) {
  if (!service.spawn([&service, args, resources = call.page->resources(),
                      sink = event_sink(call, args.onEvent), reply]() {
        // Download and install share this one task, so the page gets a single reply covering both,
        // with progress going through the sink meanwhile.
        answer(reply, download_and_install_operation(args, *resources, sink, service.http(),
                                                     service.install_environment()));
      }))
    reply(fail(Error::Kind::Other, kNotInitialised));
}

}  // namespace corvanta
