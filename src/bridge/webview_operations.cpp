#include "bridge/page_bridge.h"

// The webview namespace. Every window holds exactly one web view, labelled like the window.
namespace corvanta::bridge {

using nlohmann::json;

void register_webview_operations(PageBridge& bridge) {
  bridge.set_operation("plugin:webview|get_all_webviews",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         json out = json::array();
                         for (const std::string& label : call.app.window_labels())
                           out.push_back({{"label", label}, {"windowLabel", label}});
                         return out;
                       }));
  bridge.set_operation("plugin:webview|webview_position",
                       state_query([](const platform::WindowState&) -> json {
                         return {{"x", 0}, {"y", 0}};
                       }));
  bridge.set_operation("plugin:webview|webview_size", state_query(physical_size));
  // This build has no developer tools, so there is nothing to toggle.
  bridge.set_operation(
      "plugin:webview|internal_toggle_devtools",
      ImmediateOperation([](const Invocation&) -> Result<json> { return nullptr; }));
}

}  // namespace corvanta::bridge
