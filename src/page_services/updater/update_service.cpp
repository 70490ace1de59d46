#include "page_services/updater/update_service.h"

#include "bridge/page_bridge.h"
#include "page_services/updater/update_operations.h"
#include "update/check/check_options.h"
#include "update/check/update_check.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

template <typename T>
void answer(const platform::BridgeReply& reply, const Result<T>& result) {
  if (!result) return reply(std::unexpected(result.error()));
  if constexpr (std::is_void_v<T>) {
    reply(std::string("null"));
  } else {
    reply(json(*result).dump());
  }
}

// The page's progress channel; events for a page that has gone are dropped.
Result<UpdateEventSink> event_sink(const bridge::Invocation& call) {
  auto id = bridge::channel_arg(call.args, "onEvent");
  if (!id) return std::unexpected(id.error());
  std::weak_ptr<bridge::Channel> channel = call.page->channel(*id);
  // A slow page gets progress summed up, and always the start and the end.
  return UpdateEventSink([channel](const json& event) {
    auto open = channel.lock();
    if (!open) return;
    const bool progress = event.is_object() && event.value("event", "") == "Progress";
    open->send(event,
               progress ? bridge::Channel::Delivery::Progress : bridge::Channel::Delivery::Final);
  });
}

}  // namespace

Result<void> UpdateService::initialize(AppShell& app) {
  auto settings = app.config().updater_settings();
  if (!settings) return std::unexpected(settings.error());
  if (auto valid = validate_updater_endpoints(*settings); !valid) return valid;
  m_app = &app;
  m_privileged = app.platform().privileged_runner();
  // A test build's certificate authority; empty (the system's authorities only) when shipped.
  if (m_options.http.ca_bundle_file.empty()) m_options.http.ca_bundle_file = settings->ca_file;
  if (auto bridge = app.state<bridge::PageBridge>()) register_operations(*bridge);
  return {};
}

Result<nlohmann::json> UpdateService::check(const nlohmann::json& options,
                                            ResourceTable& resources) const {
  if (!m_app) return fail(Error::Kind::Other, "the updater service is not initialised");
  auto parsed = parse_check_options(options);
  if (!parsed) return std::unexpected(parsed.error());
  // Settings are read afresh for every check; a check keeps nothing between calls.
  auto settings = m_app->config().updater_settings();
  if (!settings) return std::unexpected(settings.error());

  CheckEnvironment environment{
      .current_version = m_app->config().version,
      .executable_path = m_options.executable_path,
      .platform = kBuildPlatform,
      .http = m_options.http,
      .diagnostics = &m_app->diagnostics(),
  };
  if (environment.executable_path.empty()) {
    auto executable = current_executable_path();
    if (!executable) return std::unexpected(executable.error());
    environment.executable_path = std::move(*executable);
  }

  auto found = check_for_update(*settings, *parsed, environment);
  if (!found) return std::unexpected(found.error());
  if (!*found) return nlohmann::json(nullptr);

  auto update = std::make_shared<PendingUpdate>(std::move(**found));
  std::uint32_t rid = resources.add(update);
  auto summary = summarize_update(*update, rid);
  if (!summary) {
    resources.close(rid);
    return std::unexpected(summary.error());
  }
  return to_json(*summary);
}

void UpdateService::check_async(nlohmann::json options, std::shared_ptr<ResourceTable> resources,
                                std::function<void(Result<nlohmann::json>)> reply) const {
  if (!m_app) {
    reply(fail(Error::Kind::Other, "the updater service is not initialised"));
    return;
  }
  m_app->spawn_task([this, options = std::move(options), resources = std::move(resources),
                     reply = std::move(reply)]() { reply(check(options, *resources)); });
}

void UpdateService::register_operations(bridge::PageBridge& bridge) {
  // Operations outlive no service: the application owns both the bridge and the services.
  auto install_environment = [this] {
    auto executable = current_executable_path();
    return InstallEnvironment{
        .identifier = m_app->config().identifier,
        .executable_name = executable ? executable->filename().string() : "corvanta",
        .running_version = m_app->config().version,
        .privileged = m_privileged.get(),
        // The system's authentication prompt belongs to the UI thread; the install waits there.
        .run_on_ui = [this](const std::function<Result<void>()>& step) -> Result<void> {
          auto answered = m_app->run_on_ui_and_wait(step);
          if (!answered) return std::unexpected(answered.error());
          return *answered;
        },
        .diagnostics = &m_app->diagnostics(),
    };
  };

  bridge.set_operation(
      std::string(kUpdateCheckKey),
      bridge::Operation([this](const bridge::Invocation& call, platform::BridgeReply reply) {
        check_async(call.args, call.page->resources(), [reply](Result<json> result) {
          if (!result) return reply(std::unexpected(result.error()));
          reply(result->dump());
        });
      }));

  bridge.set_operation(
      std::string(kUpdateDownloadKey),
      bridge::Operation([this](const bridge::Invocation& call, platform::BridgeReply reply) {
        auto sink = event_sink(call);
        if (!sink) return reply(std::unexpected(sink.error()));
        m_app->spawn_task([this, args = call.args, resources = call.page->resources(),
                           sink = std::move(*sink), reply = std::move(reply)] {
          answer(reply, download_operation(args, *resources, sink, m_options.http));
        });
      }));

  bridge.set_operation(
      std::string(kUpdateInstallKey),
      bridge::Operation(
          [this, install_environment](const bridge::Invocation& call, platform::BridgeReply reply) {
            m_app->spawn_task([install_environment, args = call.args,
                               resources = call.page->resources(), reply = std::move(reply)] {
              answer(reply, install_operation(args, *resources, install_environment()));
            });
          }));

  bridge.set_operation(
      std::string(kUpdateDownloadAndInstallKey),
      bridge::Operation(
          [this, install_environment](const bridge::Invocation& call, platform::BridgeReply reply) {
            auto sink = event_sink(call);
            if (!sink) return reply(std::unexpected(sink.error()));
            m_app->spawn_task([this, install_environment, args = call.args,
                               resources = call.page->resources(), sink = std::move(*sink),
                               reply = std::move(reply)] {
              answer(reply, download_and_install_operation(args, *resources, sink, m_options.http,
                                                           install_environment()));
            });
          }));
}

}  // namespace corvanta
