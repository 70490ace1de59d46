#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "update/install/bundle_folder.h"

namespace corvanta {

// Prefix of the folder an install makes beside the bundle, followed by 6 random characters.
inline constexpr std::string_view kStagingPrefix = "corvanta-update-staging-";
// Where a file system without an exchange of two folders has the old bundle wait while the new
// one is renamed into place: this prefix followed by the staging folder's 6 characters, so the
// staging folder's record covers it too.
inline constexpr std::string_view kAsidePrefix = "corvanta-update-backup-";

// The aside folder's name for the staging folder `staging_name`.
std::string aside_folder_name(std::string_view staging_name);

// The proof that a staging folder beside the bundle is an install's own, so that what a killed
// install left can be removed later and nothing else ever is. Beside the folder `<name>` lies the
// record `.<name>.record`, made by the same user before the folder, naming the folder's device
// and inode and those of the bundle it replaces (the folder's name holds that bundle once the two
// are exchanged). The install holds an exclusive lock on the record while it runs.
class StagingRecord {
 public:
  StagingRecord() = default;
  StagingRecord(StagingRecord&&) noexcept = default;
  StagingRecord& operator=(StagingRecord&&) noexcept = default;

  // Makes a fresh record and its staging folder (mode 0700) in `folder_fd`, the record locked.
  // Kind PermissionDenied when the folder may not be written.
  static Result<StagingRecord> make(int folder_fd);

  const std::string& folder_name() const { return m_name; }

  // Writes down what the staging folder and the bundle it replaces are.
  Result<void> describe(const FileIdentity& staging, const FileIdentity& old_bundle);

  // Deletes the record: its folder is gone, or now someone else's business.
  void remove();

 private:
  int m_parent = -1;
  std::string m_name;
  UniqueFd m_file;
};

// The record's file name for the staging folder `folder_name`.
std::string staging_record_name(std::string_view folder_name);

// Removes what killed installs left in the folder `folder_fd`: a staging folder whose record
// proves it an install's own (record and folder belong to this user, the folder is the one the
// record names or the bundle it replaced, and no running install holds the record's lock), its
// aside folder when that holds the bundle it replaced, then the record. A record written only in
// part proves no more than an empty staging folder. Anything else of that shape is left alone.
// Answers the names of the folders removed.
std::vector<std::string> remove_interrupted_installs(int folder_fd);

// The same for the folder holding `bundle`; nothing when it cannot be opened.
std::vector<std::string> remove_interrupted_installs_beside(const std::filesystem::path& bundle);

}  // namespace corvanta
