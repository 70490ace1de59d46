#include "update/install/staging_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/try.h"

namespace corvanta {

namespace {

constexpr std::string_view kRecordHeading = "corvanta-update-staging";
constexpr std::size_t kRandomLength = 6;

struct RecordedIdentities {
  FileIdentity staging;
  FileIdentity old_bundle;
};

std::string record_text(const RecordedIdentities& ids) {
  return fmt::format("{}\n{} {}\n{} {}\n", kRecordHeading,
                     static_cast<std::uint64_t>(ids.staging.device),
                     static_cast<std::uint64_t>(ids.staging.inode),
                     static_cast<std::uint64_t>(ids.old_bundle.device),
                     static_cast<std::uint64_t>(ids.old_bundle.inode));
}

std::optional<RecordedIdentities> parse_record(const std::string& text) {
  char heading[32] = {};
  std::uint64_t values[4] = {};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%31s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%n", heading,
                  &values[0], &values[1], &values[2], &values[3], &consumed) != 5 ||
      heading != kRecordHeading || static_cast<std::size_t>(consumed) + 1 != text.size())
    return std::nullopt;
  return RecordedIdentities{{static_cast<dev_t>(values[0]), static_cast<ino_t>(values[1])},
                            {static_cast<dev_t>(values[2]), static_cast<ino_t>(values[3])}};
}

bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + kRandomLength)
    return false;
  for (char c : name.substr(kStagingPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string read_small(int fd) {
  std::string text;
  char block[256];
  for (;;) {
    const ssize_t n = ::pread(fd, block, sizeof block, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 1024) return text;
    text.append(block, static_cast<std::size_t>(n));
  }
}

// The record of `name`, opened without following a link, when it is this user's regular file and
// no running install holds it. The lock taken stays until the descriptor closes.
UniqueFd claim_record(int folder_fd, const std::string& record_name) {
  UniqueFd fd(
      ::openat(folder_fd, record_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

}  // namespace

std::string aside_folder_name(std::string_view staging_name) {
  return fmt::format("{}{}", kAsidePrefix, staging_name.substr(kStagingPrefix.size()));
}

std::string staging_record_name(std::string_view folder_name) {
  return fmt::format(".{}.record", folder_name);
}

Result<StagingRecord> StagingRecord::make(int folder_fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    StagingRecord record;
    record.m_parent = folder_fd;
    record.m_name = TRY(random_name(kStagingPrefix));
    const std::string file_name = staging_record_name(record.m_name);
    // The record first: whatever a kill leaves from here on has a record beside it.
    record.m_file = UniqueFd(::openat(folder_fd, file_name.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.m_file) {
      if (errno == EEXIST) continue;
      return std::unexpected(permission_aware(errno));
    }
    if (::flock(record.m_file.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      (void)::unlinkat(folder_fd, file_name.c_str(), 0);
      return std::unexpected(errno_error(error));
    }
    if (::mkdirat(folder_fd, record.m_name.c_str(), 0700) == 0) return record;
    const int error = errno;
    (void)::unlinkat(folder_fd, file_name.c_str(), 0);
    if (error != EEXIST) return std::unexpected(permission_aware(error));
  }
  return fail(Error::Kind::Io, "no free name for a working folder");
}

Result<void> StagingRecord::describe(const FileIdentity& staging, const FileIdentity& old_bundle) {
  const std::string text = record_text({staging, old_bundle});
  const ssize_t written = ::pwrite(m_file.get(), text.data(), text.size(), 0);
  if (written < 0) return std::unexpected(errno_error(errno));
  if (static_cast<std::size_t>(written) != text.size()) return std::unexpected(errno_error(EIO));
  return {};
}

void StagingRecord::remove() {
  if (!m_file) return;
  (void)::unlinkat(m_parent, staging_record_name(m_name).c_str(), 0);
  m_file.reset();
}

std::vector<std::string> remove_interrupted_installs(int folder_fd) {
  std::vector<std::string> removed;
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return removed;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing_fd), ::closedir);
  if (!entries) {
    ::close(listing_fd);
    return removed;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries.get())) {
    std::string_view name = entry->d_name;
    // Records are found by their own name, so one whose folder is already gone goes too.
    if (!name.starts_with('.') || !name.ends_with(".record")) continue;
    name.remove_prefix(1);
    name.remove_suffix(std::string_view(".record").size());
    if (is_staging_name(name)) names.emplace_back(name);
  }
  entries.reset();

  for (const auto& name : names) {
    const std::string record_name = staging_record_name(name);
    const UniqueFd record = claim_record(folder_fd, record_name);
    if (!record) continue;
    const auto ids = parse_record(read_small(record.get()));
    struct stat folder {};
    const bool present = ::fstatat(folder_fd, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0;
    // Where the exchange was made by two renames, the old bundle waits in the aside folder. With
    // the staging folder gone the new bundle took its place and the old one may go; with both
    // still there the install stopped between the renames, and they are all that is left of
    // the bundle: kept, record and all.
    const std::string aside = aside_folder_name(name);
    struct stat waiting {};
    if (ids && ::fstatat(folder_fd, aside.c_str(), &waiting, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(waiting.st_mode) && waiting.st_uid == ::geteuid() &&
        FileIdentity{waiting.st_dev, waiting.st_ino} == ids->old_bundle) {
      if (present) continue;
      if (remove_tree_at(folder_fd, aside) != 0) continue;
      removed.push_back(aside);
    }
    if (present) {
      if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid()) continue;
      const FileIdentity found{folder.st_dev, folder.st_ino};
      if (ids && (found == ids->staging || found == ids->old_bundle)) {
        if (remove_tree_at(folder_fd, name) != 0) continue;
      } else if (ids || ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        // A complete record that names another folder, or a folder that is not empty beside an
        // unfinished record: not provably the install's.
        continue;
      }
      removed.push_back(name);
    }
    (void)::unlinkat(folder_fd, record_name.c_str(), 0);
  }
  if (!removed.empty()) (void)sync_folder(folder_fd);
  return removed;
}

std::vector<std::string> remove_interrupted_installs_beside(const std::filesystem::path& bundle) {
  auto folder = open_folder(bundle.parent_path());
  if (!folder) return {};
  return remove_interrupted_installs(folder->get());
}

}  // namespace corvanta
