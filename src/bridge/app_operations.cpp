/*
 * Answers page calls about the application from its configuration and platform, and adds or
 * removes listeners for its events. Listener names get the prefix "app:", the same one
 * PageBridge::app_event puts on the events it emits, so registering and removing must both add it.
 */
#include <fmt/format.h>

#include "base/try.h"
#include "bridge/page_operations.h"

// The app namespace: what the application is, and listeners for application events.
namespace corvanta::bridge {

using nlohmann::json;

Result<json> app_version(const Invocation& call, const AppVersionArgs&) {
  return call.app.config().version;
}

Result<json> app_name(const Invocation& call, const AppNameArgs&) {
  return call.app.config().product_name;
}

Result<json> app_identifier(const Invocation& call, const AppIdentifierArgs&) {
  return call.app.config().identifier;
}

Result<json> app_bundle_type(const Invocation&, const AppBundleTypeArgs&) {
  return "app";
}

Result<json> app_runtime_version(const Invocation& call, const AppRuntimeVersionArgs&) {
  return call.app.platform().web_engine_version();
}

// Pages cannot open windows: every operation that would create one is refused to them.
Result<json> app_supports_multiple_windows(const Invocation&,
                                           const AppSupportsMultipleWindowsArgs&) {
  return false;
}

// Registers without a target, and TRY passes an error from listen on to the page.
Result<json> app_register_listener(const Invocation& call, const AppRegisterListenerArgs& args) {
  return TRY(call.bridge.listen(call.page, call.request.window_label, "app:" + args.event,
                                std::nullopt, args.handler));
}

Result<json> app_remove_listener(const Invocation& call, const AppRemoveListenerArgs& args) {
  // Unlike event_unlisten, which ignores the result, this reports a listener that is not there as
  // NotFound.
  if (!call.bridge.unlisten(call.page, "app:" + args.event, args.id))
    return fail(Error::Kind::NotFound, fmt::format("no listener {} for `{}`", args.id, args.event));
  return nullptr;
}

}  // namespace corvanta::bridge
