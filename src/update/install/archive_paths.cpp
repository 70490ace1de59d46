#include "update/install/archive_paths.h"

#include <fmt/format.h>

#include <vector>

namespace corvanta {

namespace {

Result<std::string> strip_first(std::string_view path, std::string_view what) {
  if (path.empty())
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive holds an {} without a path", what));
  if (path.front() == '/')
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive {} \"{}\" has an absolute path", what, path));

  std::vector<std::string_view> components;
  std::size_t start = 0;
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

}  // namespace corvanta
