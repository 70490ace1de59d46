#include <fmt/format.h>

#include "base/try.h"
#include "bridge/image_decode.h"
#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"

// Images as page resources: made from pixels, encoded bytes or a file, read back as pixels and
// size. Menus and tray items take them by resource id.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

Result<json> store(const Invocation& call, Result<platform::Image> image) {
  return call.page->resources()->add(std::make_shared<platform::Image>(TRY(std::move(image))));
}

Result<std::shared_ptr<platform::Image>> stored_image(const Invocation& call) {
  const std::uint32_t rid = TRY(id_arg(call.args, "rid"));
  auto image = call.page->resources()->get<platform::Image>(rid);
  if (!image) return invalid_resource(rid);
  return image;
}

}  // namespace

void register_image_operations(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:image|new", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto rgba = TRY(bytes_value(call.args.value("rgba", json()), "rgba", kMaxImageFileBytes));
        const std::uint32_t width = TRY(pixels_arg(call.args, "width"));
        const std::uint32_t height = TRY(pixels_arg(call.args, "height"));
        return store(call, image_from_rgba(std::move(rgba), width, height));
      }));
  bridge.set_operation(
      "plugin:image|from_bytes", ImmediateOperation([](const Invocation& call) -> Result<json> {
        return store(call, decode_image(TRY(bytes_value(call.args.value("bytes", json()), "bytes",
                                                        kMaxImageFileBytes))));
      }));
  bridge.set_operation("plugin:image|from_path",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return store(call, image_from_path(TRY(string_arg(call.args, "path"))));
                       }));
  bridge.set_operation("plugin:image|rgba",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return TRY(stored_image(call))->rgba;
                       }));
  bridge.set_operation("plugin:image|size",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto image = TRY(stored_image(call));
                         return json{{"width", image->width}, {"height", image->height}};
                       }));
}

}  // namespace corvanta::bridge
