/*
 * Answers a page's path calls by passing their arguments to the string functions of paths.h and
 * returning the result as JSON. The plain arithmetic needs nothing beyond those arguments.
 * Resolving also reads the process's current folder, and looking up a folder by name also needs
 * the application's identifier and the executable's folder.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "base/try.h"
#include "bridge/page_operations.h"
#include "bridge/paths.h"
#include "system/system.h"

// The path namespace: path arithmetic (paths.h) and the user's folders by name.
namespace corvanta::bridge {

using nlohmann::json;

namespace {

// An unknown executable path becomes "" instead of an error, so only the names that need this
// folder fail, inside resolve_directory.
std::string executable_dir() {
  auto path = system::executable_path();
  return path ? path->parent_path().string() : std::string();
}

}  // namespace

Result<json> path_normalize(const Invocation&, const PathNormalizeArgs& args) {
  return paths::normalize(args.path);
}

Result<json> path_dirname(const Invocation&, const PathDirnameArgs& args) {
  return paths::dirname(args.path);
}

Result<json> path_extname(const Invocation&, const PathExtnameArgs& args) {
  return paths::extname(args.path);
}

Result<json> path_is_absolute(const Invocation&, const PathIsAbsoluteArgs& args) {
  return paths::is_absolute(args.path);
}

Result<json> path_basename(const Invocation&, const PathBasenameArgs& args) {
  return paths::basename(args.path, args.ext);
}

Result<json> path_join(const Invocation&, const PathJoinArgs& args) {
  return paths::join(args.paths);
}

Result<json> path_resolve(const Invocation&, const PathResolveArgs& args) {
  // The error_code form reports a failure here instead of throwing.
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  if (error) return fail(Error::Kind::Io, "the current folder is unknown");
  return paths::resolve(args.paths, cwd.string());
}

Result<json> path_resolve_directory(const Invocation& call, const PathResolveDirectoryArgs& args) {
  paths::DirectoryContext context{
      .identifier = call.app.config().identifier,
      .executable_dir = executable_dir(),
  };
  auto dir = TRY(paths::resolve_directory(args.directory, context));
  // The extra path is appended even when it is absolute: "/home/u" and "/x" give "/home/u/x".
  if (!args.path || args.path->empty()) return dir;
  const std::vector<std::string> parts = {dir, *args.path};
  return paths::join(parts);
}

}  // namespace corvanta::bridge
