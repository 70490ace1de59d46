#include "update/install/bundle_executable.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "base/shell_executables.h"

namespace corvanta {

namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Info.plist files are small; anything far larger is not one.
constexpr std::size_t kMaxPlistSize = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> read_bundle_executable_name(std::string_view plist_data) {
  if (plist_data.empty() || plist_data.size() > kMaxPlistSize) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(plist_data.data(), static_cast<std::uint32_t>(plist_data.size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(raw, "CFBundleExecutable");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string name(value);
  std::free(value);
  return name;
}

std::filesystem::path relaunch_executable(const std::filesystem::path& running_executable) {
  const auto macos = running_executable.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") {
    // The full shell is started as users start it, through the launcher beside it: the new
    // copy then carries the launcher's path as argv[0], which names the window class and is
    // the path the server's location is checked on.
    if (running_executable.filename() == kFullShellFileName) {
      const auto launcher = running_executable.parent_path() / kLauncherFileName;
      if (::access(launcher.c_str(), X_OK) == 0) return launcher;
    }
    return running_executable;
  }

  std::ifstream file(contents / "Info.plist", std::ios::binary);
  if (!file) return running_executable;
  std::string data;
  data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  auto name = read_bundle_executable_name(data);
  // A name must stay a file of the "MacOS" folder.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == "..")
    return running_executable;
  return macos / *name;
}

}  // namespace corvanta
