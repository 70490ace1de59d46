#include <fmt/format.h>

#include "bridge/image_decode.h"
#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"

// Images as page resources: made from pixels, encoded bytes or a file, read back as pixels and
// size. Menus and tray items take them by resource id.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

Result<json> store(const Invocation& call, Result<platform::Image> image) {
  if (!image) return std::unexpected(image.error());
  return call.page->resources()->add(std::make_shared<platform::Image>(std::move(*image)));
}

Result<std::shared_ptr<platform::Image>> stored_image(const Invocation& call) {
  auto rid = rid_arg(call.args, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto image = call.page->resources()->get<platform::Image>(*rid);
  if (!image) return invalid_resource(*rid);
  return image;
}

}  // namespace

void register_image_operations(PageBridge& bridge) {
  bridge.set_operation("plugin:image|new",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto rgba = bytes_arg(call.args.value("rgba", json()), "rgba");
                         if (!rgba) return std::unexpected(rgba.error());
                         auto width = rid_arg(call.args, "width");
                         if (!width) return std::unexpected(width.error());
                         auto height = rid_arg(call.args, "height");
                         if (!height) return std::unexpected(height.error());
                         return store(call, image_from_rgba(std::move(*rgba), *width, *height));
                       }));
  bridge.set_operation("plugin:image|from_bytes",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto bytes = bytes_arg(call.args.value("bytes", json()), "bytes");
                         if (!bytes) return std::unexpected(bytes.error());
                         return store(call, decode_image(*bytes));
                       }));
  bridge.set_operation("plugin:image|from_path",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto path = string_arg(call.args, "path");
                         if (!path) return std::unexpected(path.error());
                         return store(call, image_from_path(*path));
                       }));
  bridge.set_operation("plugin:image|rgba",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto image = stored_image(call);
                         if (!image) return std::unexpected(image.error());
                         return (*image)->rgba;
                       }));
  bridge.set_operation("plugin:image|size",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto image = stored_image(call);
                         if (!image) return std::unexpected(image.error());
                         return json{{"width", (*image)->width}, {"height", (*image)->height}};
                       }));
}

}  // namespace corvanta::bridge
