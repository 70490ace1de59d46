#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace corvanta {

// Working on the bundle's folder through descriptors: once a folder is open, renaming or
// replacing any path above it changes nothing about what the install reads or writes.

// Device and inode: what a folder is, whatever it is called now.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

Result<FileIdentity> identity_of(int fd);
// What `name` in the folder `directory_fd` is, without following a link there.
Result<FileIdentity> identity_at(int directory_fd, const std::string& name);

// Opens the folder `path` (links followed, as the user's own process sees the path).
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Opens a sub-folder of `directory_fd`; a link or anything but a folder is refused.
Result<UniqueFd> open_folder_at(int directory_fd, const std::string& name);

// For a step that runs with administrator rights: opens the folder holding `bundle` by walking
// from "/" one component at a time without following any link, and refuses unless every folder
// on the way and the bundle itself belong to root and may not be written by group or others.
// Anyone else who could write there could swap what root is about to install or run.
Result<UniqueFd> open_administrator_folder(const std::filesystem::path& bundle);

// The components of a path relative to a folder, empty ones dropped.
std::vector<std::string> path_components(std::string_view relative);

// Opens the folder `parts` names below `root_fd` one component at a time, never through a link
// (ELOOP or ENOTDIR where a link or a file stands). With `create`, a missing folder is made with
// mode 0700 (until its own entry sets one) and belongs to whoever installs, root for a
// system-wide copy, whatever the group or setgid bit of the folder above. On failure, the errno
// value of the step that failed.
std::expected<UniqueFd, int> walk_folders(int root_fd, std::span<const std::string> parts,
                                          bool create);

// Makes a fresh folder `<prefix>XXXXXX` (6 random characters) in `directory_fd`, mode 0700, and
// answers its name. Kind PermissionDenied when the folder may not be written.
Result<std::string> make_folder_at(int directory_fd, std::string_view prefix);

// `prefix` followed by 6 random letters or digits.
Result<std::string> random_name(std::string_view prefix);

// An errno value as an Error, PermissionDenied for EACCES and EPERM.
Error permission_aware(int error_number);

// Writes everything of the file system holding `fd` to disk (syncfs): one call for a whole
// unpacked tree, files, folders and their names alike.
Result<void> sync_file_system(int fd);

// Writes the folder `fd` itself to disk (fsync): its list of names, after a rename or a removal.
Result<void> sync_folder(int fd);

// Deletes `name` in `directory_fd` with everything below it, never following a link. 0, or the
// errno value of the first failure (what can be deleted still is).
int remove_tree_at(int directory_fd, const std::string& name);

}  // namespace corvanta
