#include "base/try.h"
#include "bridge/page_bridge.h"

// The event namespace: pages listen for named events and send them to each other.
namespace corvanta::bridge {

using nlohmann::json;

void register_event_operations(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:event|listen", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto event = TRY(string_arg(call.args, "event"));
        auto target = TRY(optional_string_arg(call.args, "target"));
        auto channel = TRY(channel_arg(call.args, "handler"));
        return TRY(
            call.bridge.listen(call.page, call.request.window_label, event, target, channel));
      }));
  bridge.set_operation("plugin:event|unlisten",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto event = TRY(string_arg(call.args, "event"));
                         auto id = TRY(id_arg(call.args, "eventId"));
                         // Removing a listener that is already gone is not an error, as with the
                         // page's own events.
                         call.bridge.unlisten(call.page, event, id);
                         return nullptr;
                       }));
  auto emit = [](bool to_target) -> ImmediateOperation {
    return [to_target](const Invocation& call) -> Result<json> {
      auto event = TRY(string_arg(call.args, "event"));
      std::optional<std::string> target;
      if (to_target) target = TRY(string_arg(call.args, "target"));
      call.bridge.emit(event, call.args.value("payload", json()), target);
      return nullptr;
    };
  };
  bridge.set_operation("plugin:event|emit", emit(false));
  bridge.set_operation("plugin:event|emit_to", emit(true));
}

}  // namespace corvanta::bridge
