/*
 * Connects the page bridge to the update operations. Registration creates one UpdateOperations
 * object that the handlers share, and a handler takes the page's arguments and resource table and
 * passes them to work that runs as a task. Results go back through the reply as JSON text or as an
 * error, while download progress travels separately through the page's event channel. An install
 * also gets an environment that leads its privileged step to the UI thread.
 */
#include "update/update_bridge.h"

#include <memory>

#include "bridge/page_bridge.h"
#include "update/update_operations.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// Owns what the handlers have in common. The application is only referenced, so it has to outlive
// this object.
struct UpdateOperations {
  AppShell& app;
  UpdateServiceOptions options;
  UpdateService checker;
  std::unique_ptr<PrivilegedRunner> privileged = make_system_privileged_runner();

  // Members are initialised in the order of their declaration, so options must stay declared
  // before checker: it copies the settings before they are moved from.
  UpdateOperations(AppShell& shell, UpdateServiceOptions settings)
      : app(shell), options(settings), checker(std::move(settings)) {}

  // The result borrows from this object through the runner pointer and the captured this, so it
  // must not outlive it. The install tasks ensure that by holding the shared pointer while they
  // run.
  InstallEnvironment install_environment() {
    return InstallEnvironment{
        .privileged = privileged.get(),
        // The system's authentication prompt belongs to the UI thread; the install waits there.
        .run_on_ui = [this](const std::function<Result<void>()>& step) -> Result<void> {
          // Two results are nested here. The outer one fails when the call to the UI thread brings
          // back no answer; the inner one is the outcome of the step itself.
          auto answered = app.run_on_ui_and_wait(step);
          if (!answered) return std::unexpected(answered.error());
          return *answered;
        },
        .diagnostics = &app.diagnostics(),
        .work_root = {},
    };
  }
};

template <typename T>
void answer(const platform::BridgeReply& reply, const Result<T>& result) {
  if (!result) return reply(std::unexpected(result.error()));
  // A void result has no value to serialise, so the page gets the JSON text null as its sign of
  // success.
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
  // Held weakly so that a long download does not keep the channel alive; the sink tries to lock it
  // again for each event.
  std::weak_ptr<bridge::Channel> channel = call.page->channel(*id);
  return UpdateEventSink([channel](const json& event) {
    if (auto open = channel.lock()) open->send(event);
  });
}

}  // namespace

void register_update_operations(bridge::PageBridge& bridge, UpdateServiceOptions options) {
  auto operations = std::make_shared<UpdateOperations>(bridge.app(), std::move(options));
  // When the settings cannot be read or their endpoints are not valid, none of the operations is
  // registered.
  if (!operations->checker.initialize(bridge.app())) return;

  bridge.set_operation(
      std::string(kUpdateCheckKey),
      bridge::Operation([operations](const bridge::Invocation& call, platform::BridgeReply reply) {
        operations->checker.check_async(call.args, call.page->resources(),
                                        [reply](Result<json> result) {
                                          if (!result)
                                            return reply(std::unexpected(result.error()));
                                          reply(result->dump());
                                        });
      }));

  bridge.set_operation(
      std::string(kUpdateDownloadKey),
      bridge::Operation([operations](const bridge::Invocation& call, platform::BridgeReply reply) {
        // The channel is looked up before the task starts, so a bad onEvent argument is answered
        // at once and nothing is downloaded.
        auto sink = event_sink(call);
        if (!sink) return reply(std::unexpected(sink.error()));
        // The task can run after this handler has returned, so it takes copies of the arguments
        // and shared pointers instead of a reference to the call.
        operations->app.spawn_task([operations, args = call.args,
                                    resources = call.page->resources(), sink = std::move(*sink),
                                    reply = std::move(reply)] {
          answer(reply, download_operation(args, *resources, sink, operations->options.http));
        });
      }));

  bridge.set_operation(
      std::string(kUpdateInstallKey),
      bridge::Operation([operations](const bridge::Invocation& call, platform::BridgeReply reply) {
        operations->app.spawn_task([operations, args = call.args,
                                    resources = call.page->resources(), reply = std::move(reply)] {
          answer(reply, install_operation(args, *resources, operations->install_environment()));
        });
      }));

  bridge.set_operation(
      std::string(kUpdateDownloadAndInstallKey),
      bridge::Operation([operations](const bridge::Invocation& call, platform::BridgeReply reply) {
        auto sink = event_sink(call);
        if (!sink) return reply(std::unexpected(sink.error()));
        // One task does both steps, so the page gets a single reply, after the install or at the
        // first failure.
        operations->app.spawn_task([operations, args = call.args,
                                    resources = call.page->resources(), sink = std::move(*sink),
                                    reply = std::move(reply)] {
          answer(reply,
                 download_and_install_operation(args, *resources, sink, operations->options.http,
                                                operations->install_environment()));
        });
      }));
}

}  // namespace corvanta
