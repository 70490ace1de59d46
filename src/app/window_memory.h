#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/window_placement.h"
#include "base/error.h"
#include "system/system.h"

// Where a window's placement is kept between runs: one small file per window in the user's
// state folder ($XDG_STATE_HOME/Corvanta on Linux), private to the user.
namespace corvanta {

// The file for the window `label`; nothing when the user has no state folder.
std::optional<std::filesystem::path> window_placement_file(
    std::string_view label,
    const system::EnvironmentReader& environment = system::process_environment);

// The placement kept in `file`; nothing when there is none or it is damaged.
std::optional<WindowPlacement> load_window_placement(const std::filesystem::path& file);

// Replaces `file` as a whole (a new file renamed over it, so a crash leaves the old one or the new
// one, never a part): 0600 in a folder made 0700 when missing.
Result<void> save_window_placement(const std::filesystem::path& file,
                                   const WindowPlacement& placement);

}  // namespace corvanta
