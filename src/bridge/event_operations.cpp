#include "base/try.h"
#include "bridge/page_operations.h"

// The event namespace: pages listen for named events and send them to each other.
namespace corvanta::bridge {

using nlohmann::json;

Result<json> event_listen(const Invocation& call, const EventListenArgs& args) {
  return TRY(call.bridge.listen(call.page, call.request.window_label, args.event, args.target,
                                args.handler));
}

// Removing a listener that is already gone is not an error, as with the page's own events.
Result<json> event_unlisten(const Invocation& call, const EventUnlistenArgs& args) {
  call.bridge.unlisten(call.page, args.event, args.eventId);
  return nullptr;
}

Result<json> event_emit(const Invocation& call, const EventEmitArgs& args) {
  call.bridge.emit(args.event, args.payload, std::nullopt);
  return nullptr;
}

Result<json> event_emit_to(const Invocation& call, const EventEmitToArgs& args) {
  call.bridge.emit(args.event, args.payload, args.target);
  return nullptr;
}

}  // namespace corvanta::bridge
