/*
 * Decides from text alone, without touching the disk, where the paths in an update archive may
 * point. Entry paths and hard link targets share strip_first, which drops the leading folder and
 * refuses any climb, while symbolic link targets are measured against the depth of the link
 * itself.
 */
#include "update/install/archive_paths.h"

#include <fmt/format.h>

#include <vector>

namespace corvanta {

namespace {

// `what` only words the errors. "App/Contents//./x" gives "Contents/x", and "App/" gives an empty
// string.
Result<std::string> strip_first(std::string_view path, std::string_view what) {
  if (path.empty())
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive holds an {} without a path", what));
  if (path.front() == '/')
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive {} \"{}\" has an absolute path", what, path));

  std::vector<std::string_view> components;
  std::size_t start = 0;
  // With `<=`, a trailing slash yields one last empty component; `start` then passes the size and
  // ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == "..")
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive {} \"{}\" leaves its folder with \"..\"", what, path));
    // Empty and "." components name nothing; dropping them keeps "a//b" and "./a" in place.
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  std::string rest;
  for (std::size_t i = 1; i < components.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += components[i];
  }
  return rest;
}

}  // namespace

Result<std::string> strip_bundle_component(std::string_view entry_path) {
  return strip_first(entry_path, "entry");
}

Result<std::string> strip_hardlink_target(std::string_view link_target) {
  auto stripped = strip_first(link_target, "link");
  if (stripped && stripped->empty())
    return fail(
        Error::Kind::InvalidInput,
        fmt::format("the archive link target \"{}\" names the bundle's own folder", link_target));
  return stripped;
}

// For the entry "Contents/Lib/a" the depth is 2: "../../x" passes, "../../../x" is refused.
Result<void> check_symlink_target(std::string_view entry, std::string_view target) {
  auto outside = [&] {
    return fail(
        Error::Kind::InvalidInput,
        fmt::format("the archive entry \"{}\" links to \"{}\", outside the bundle", entry, target));
  };
  if (target.empty() || target.front() == '/') return outside();
  // Each link then points at a real folder of the bundle or at another such link, so no chain
  // of links can climb above the bundle.
  std::size_t depth = 0;
  // Counts slashes, so `entry` must have no doubled ones, as strip_first leaves it.
  for (char c : entry) depth += c == '/';
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view component = target.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component != "..") {
      descended = true;
      continue;
    }
    // After a named component, ".." climbs from wherever that name leads, possibly through another
    // link. "x/../y" is therefore refused even at a sufficient depth.
    if (descended || depth == 0) return outside();
    --depth;
  }
  return {};
}

}  // namespace corvanta
