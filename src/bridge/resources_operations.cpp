#include "bridge/page_operations.h"
#include "bridge/page_ui.h"

// The resources namespace: a page ends one of its native resources (an image, a menu, a tray
// item, an update) by its id.
namespace corvanta::bridge {

Result<nlohmann::json> resources_close(const Invocation& call, const ResourcesCloseArgs& args) {
  if (!call.page->resources()->close(args.rid)) return invalid_resource(args.rid);
  return nullptr;
}

}  // namespace corvanta::bridge
