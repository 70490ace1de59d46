#include "base/try.h"
#include "bridge/page_operations.h"

// The webview namespace. Every window holds exactly one web view, labelled like the window.
namespace corvanta::bridge {

using nlohmann::json;

Result<json> webview_get_all_webviews(const Invocation& call, const WebviewGetAllWebviewsArgs&) {
  json out = json::array();
  for (const std::string& label : call.app.window_labels())
    out.push_back({{"label", label}, {"windowLabel", label}});
  return out;
}

Result<json> webview_webview_position(const Invocation& call,
                                      const WebviewWebviewPositionArgs& args) {
  TRY(window_of(call, args.label));
  return json{{"x", 0}, {"y", 0}};
}

Result<json> webview_webview_size(const Invocation& call, const WebviewWebviewSizeArgs& args) {
  return physical_size(TRY(window_of(call, args.label))->state());
}

// This build has no developer tools, so there is nothing to toggle.
Result<json> webview_internal_toggle_devtools(const Invocation&,
                                              const WebviewInternalToggleDevtoolsArgs&) {
  return nullptr;
}

}  // namespace corvanta::bridge
