#include <filesystem>
#include <string>
#include <vector>

#include "base/try.h"
#include "bridge/page_bridge.h"
#include "bridge/paths.h"
#include "system/system.h"

// The path namespace: path arithmetic (paths.h) and the user's folders by name.
namespace corvanta::bridge {

using nlohmann::json;

namespace {

std::string executable_dir() {
  auto path = system::executable_path();
  return path ? path->parent_path().string() : std::string();
}

}  // namespace

void register_path_operations(PageBridge& bridge) {
  auto one = [](std::string (*op)(std::string_view)) -> ImmediateOperation {
    return [op](const Invocation& call) -> Result<json> {
      return op(TRY(string_arg(call.args, "path")));
    };
  };
  bridge.set_operation("plugin:path|normalize", one(paths::normalize));
  bridge.set_operation("plugin:path|dirname", one(paths::dirname));
  bridge.set_operation("plugin:path|extname", one(paths::extname));
  bridge.set_operation("plugin:path|is_absolute",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return paths::is_absolute(TRY(string_arg(call.args, "path")));
                       }));
  bridge.set_operation("plugin:path|basename",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto path = TRY(string_arg(call.args, "path"));
                         auto ext = TRY(optional_string_arg(call.args, "ext"));
                         return paths::basename(path, ext);
                       }));
  bridge.set_operation("plugin:path|join",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return paths::join(TRY(strings_arg(call.args, "paths")));
                       }));
  bridge.set_operation("plugin:path|resolve",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto parts = TRY(strings_arg(call.args, "paths"));
                         std::error_code error;
                         const auto cwd = std::filesystem::current_path(error);
                         if (error) return fail(Error::Kind::Io, "the current folder is unknown");
                         return paths::resolve(parts, cwd.string());
                       }));
  bridge.set_operation("plugin:path|resolve_directory",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto name = TRY(string_arg(call.args, "directory"));
                         auto sub = TRY(optional_string_arg(call.args, "path"));
                         paths::DirectoryContext context{
                             .identifier = call.app.config().identifier,
                             .executable_dir = executable_dir(),
                         };
                         auto dir = TRY(paths::resolve_directory(name, context));
                         if (!sub || sub->empty()) return dir;
                         const std::vector<std::string> parts = {dir, *sub};
                         return paths::join(parts);
                       }));
}

}  // namespace corvanta::bridge
