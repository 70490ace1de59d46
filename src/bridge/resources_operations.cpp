#include "base/try.h"
#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"

// The resources namespace: a page ends one of its native resources (an image, a menu, a tray
// item, an update) by its id.
namespace corvanta::bridge {

using nlohmann::json;

void register_resources_operations(PageBridge& bridge) {
  bridge.set_operation("plugin:resources|close",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto rid = TRY(id_arg(call.args, "rid"));
                         if (!call.page->resources()->close(rid)) return invalid_resource(rid);
                         return nullptr;
                       }));
}

}  // namespace corvanta::bridge
