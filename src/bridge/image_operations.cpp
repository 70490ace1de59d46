#include <fmt/format.h>

#include "base/try.h"
#include "bridge/image_decode.h"
#include "bridge/page_operations.h"
#include "bridge/page_ui.h"

// Images as page resources: made from pixels, encoded bytes or a file, read back as pixels and
// size. Menus and tray items take them by resource id.
namespace corvanta::bridge {

using nlohmann::json;

namespace {

Result<json> store(const Invocation& call, Result<platform::Image> image) {
  return call.page->resources()->add(std::make_shared<platform::Image>(TRY(std::move(image))));
}

Result<std::shared_ptr<platform::Image>> stored_image(const Invocation& call, std::uint32_t rid) {
  auto image = call.page->resources()->get<platform::Image>(rid);
  if (!image) return invalid_resource(rid);
  return image;
}

}  // namespace

Result<json> image_new(const Invocation& call, const ImageNewArgs& args) {
  return store(call, image_from_rgba(args.rgba, args.width, args.height));
}

Result<json> image_from_bytes(const Invocation& call, const ImageFromBytesArgs& args) {
  return store(call, decode_image(args.bytes));
}

Result<json> image_from_path(const Invocation& call, const ImageFromPathArgs& args) {
  return store(call, image_from_path(args.path));
}

Result<json> image_rgba(const Invocation& call, const ImageRgbaArgs& args) {
  return TRY(stored_image(call, args.rid))->rgba;
}

Result<json> image_size(const Invocation& call, const ImageSizeArgs& args) {
  auto image = TRY(stored_image(call, args.rid));
  return json{{"width", image->width}, {"height", image->height}};
}

}  // namespace corvanta::bridge
