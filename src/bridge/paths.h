#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "system/system.h"

// Path arithmetic for pages, on "/"-separated paths. Pure functions; any thread.
namespace corvanta::bridge::paths {

// "." and ".." resolved, repeated "/" collapsed, a trailing "/" kept; "" becomes ".".
std::string normalize(std::string_view path);
// The non-empty parts joined with "/" and normalized; "." when every part is empty.
std::string join(std::span<const std::string> parts);
// Absolute: the parts applied from the right until one is absolute, on top of `cwd`; normalized
// and without a trailing "/" (except for the root).
std::string resolve(std::span<const std::string> parts, std::string_view cwd);
// The path without its last component: "/a/b/" gives "/a", "a" gives ".", "/" gives "/".
std::string dirname(std::string_view path);
// The last component's extension with its dot ("a/b.tar.gz" gives ".gz"); "" when there is none
// or the component starts with its only dot (".profile").
std::string extname(std::string_view path);
// The last component, without `ext` when it ends with it (and is more than it).
std::string basename(std::string_view path, std::optional<std::string_view> ext);
bool is_absolute(std::string_view path);

struct DirectoryContext {
  // The user's folders as this system places them (XDG on Linux, ~/Library on macOS).
  std::function<std::optional<std::filesystem::path>(system::UserFolder)> folder =
      [](system::UserFolder kind) { return system::user_folder(kind); };
  std::string identifier;      // the application's identifier
  std::string executable_dir;  // the folder of the running executable
};

// The folder a page asks for by name ("home", "app_data", ...; docs/page-api.md lists them with
// their place on each system).
Result<std::string> resolve_directory(std::string_view name, const DirectoryContext& context);

}  // namespace corvanta::bridge::paths
