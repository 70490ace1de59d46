#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta {

class AppShell;
class SidecarState;

inline constexpr std::string_view kSidecarFileName = "corvanta-server";
// Appended to the server's PATH so that the tools it runs are found even when the shell was
// started with a bare environment.
inline constexpr std::string_view kSidecarToolPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Starts the server beside the shell's executable, stores its handle in SidecarState, opens
// the log and starts the output pump and the health gate. Reports its own failures with a
// fatal dialog and an exit request; never fails toward the caller. UI thread.
void spawn_sidecar(AppShell& app, const std::shared_ptr<SidecarState>& server);

// The server's PATH for the shell's `inherited` value (nullptr: unset). An unset, empty or
// non-UTF-8 value gives the tool list alone; otherwise the inherited value, ":" and the list.
std::string sidecar_path_value(const char* inherited);

// The canonical path of the running executable, as it was started (`arguments` are the
// process's command line). Fails when it cannot be determined or when it or any ancestor
// directory is a symbolic link.
Result<std::filesystem::path> launched_executable_path(const std::vector<std::string>& arguments);
// Fails naming the first component of `path` (absolute) that is a symbolic link.
Result<void> reject_symlink_components(const std::filesystem::path& path);
// "corvanta-server" in the directory of the running executable; the file is not checked.
Result<std::filesystem::path> locate_sidecar(const std::vector<std::string>& arguments);

}  // namespace corvanta
