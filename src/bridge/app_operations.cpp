#include <fmt/format.h>

#include "base/try.h"
#include "bridge/page_bridge.h"

// The app namespace: what the application is, and listeners for application events.
namespace corvanta::bridge {

using nlohmann::json;

void register_app_operations(PageBridge& bridge) {
  auto text = [](std::string AppConfig::*field) -> ImmediateOperation {
    return [field](const Invocation& call) -> Result<json> { return call.app.config().*field; };
  };
  bridge.set_operation("plugin:app|version", text(&AppConfig::version));
  bridge.set_operation("plugin:app|name", text(&AppConfig::product_name));
  bridge.set_operation("plugin:app|identifier", text(&AppConfig::identifier));
  bridge.set_operation("plugin:app|runtime_version",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return call.app.platform().web_engine_version();
                       }));
  bridge.set_operation("plugin:app|bundle_type",
                       ImmediateOperation([](const Invocation&) -> Result<json> { return "app"; }));
  // Pages cannot open windows: every operation that would create one is refused to them.
  bridge.set_operation("plugin:app|supports_multiple_windows",
                       ImmediateOperation([](const Invocation&) -> Result<json> { return false; }));
  bridge.set_operation("plugin:app|register_listener",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto event = TRY(string_arg(call.args, "event"));
                         auto channel = TRY(channel_arg(call.args, "handler"));
                         return TRY(call.bridge.listen(call.page, call.request.window_label,
                                                       "app:" + event, std::nullopt, channel));
                       }));
  bridge.set_operation(
      "plugin:app|remove_listener", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto event = TRY(string_arg(call.args, "event"));
        auto id = TRY(id_arg(call.args, "id"));
        if (!call.bridge.unlisten(call.page, "app:" + event, id))
          return fail(Error::Kind::NotFound, fmt::format("no listener {} for `{}`", id, event));
        return nullptr;
      }));
}

}  // namespace corvanta::bridge
