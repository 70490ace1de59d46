#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

// The "CFBundleExecutable" string of a property list in XML or binary form; nothing when the
// data is not a property list, its root is not a dictionary or the key is missing or not a
// string.
std::optional<std::string> read_bundle_executable_name(std::string_view plist_data);

// The program a relaunch starts. Inside a bundle (the executable lies in "MacOS" whose parent
// is "Contents"), the file that Contents/Info.plist names in that "MacOS" folder, so a renamed
// executable of a new version is found; otherwise, or when the list gives no usable name, the
// running executable itself. Outside that layout the full shell is relaunched through the
// executable launcher beside it, when there is one.
std::filesystem::path relaunch_executable(const std::filesystem::path& running_executable);

}  // namespace corvanta
