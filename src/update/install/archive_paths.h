#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// An archive entry's path with its first component (the bundle's own directory name) dropped.
// Empty for the top-level directory itself. Refused: absolute paths and any ".." component, so
// no entry can name a place outside the staging directory.
Result<std::string> strip_bundle_component(std::string_view entry_path);

// The target of a hard link entry, which names another entry of the same archive and follows
// the same rules.
Result<std::string> strip_hardlink_target(std::string_view link_target);

// The target of the symbolic link entry at `entry` (a path already stripped of its first
// component). Allowed: a relative target that stays inside the bundle however the links in it
// resolve, that is its ".." components all lead (at most as many as `entry` has folders above
// it) and every other component goes down.
Result<void> check_symlink_target(std::string_view entry, std::string_view target);

}  // namespace corvanta
