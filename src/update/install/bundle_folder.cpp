/*
 * Opens, identifies, creates, flushes and deletes folders relative to open descriptors. The two
 * walks, open_administrator_folder and walk_folders, go down one name at a time and let each
 * opened child become the base of the next step, so a path is not resolved again from its start.
 * Most functions answer an Error, while walk_folders and remove_tree_at hand out the bare errno
 * value.
 */
#include "update/install/bundle_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/try.h"

namespace corvanta {

namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags protect a walk only when
// each call gets a single name. O_CLOEXEC keeps the descriptors out of programs started later.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A root folder with mode 0755 passes; 0775 fails whatever its group is, root's own included.
bool administrator_only(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Error not_administrator_only(const std::filesystem::path& bundle, const std::string& where) {
  return Error{Error::Kind::PermissionDenied,
               fmt::format("The application bundle {} cannot be updated with administrator rights: "
                           "{} may be changed by someone other than the administrator.",
                           bundle.string(), where)};
}

}  // namespace

Error permission_aware(int error_number) {
  Error error = errno_error(error_number);
  if (error_number == EACCES || error_number == EPERM) error.kind = Error::Kind::PermissionDenied;
  return error;
}

Result<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_error(errno));
  return FileIdentity{info.st_dev, info.st_ino};
}

Result<FileIdentity> identity_at(int directory_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno_error(errno));
  return FileIdentity{info.st_dev, info.st_ino};
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(permission_aware(errno));
  return fd;
}

Result<UniqueFd> open_folder_at(int directory_fd, const std::string& name) {
  UniqueFd fd(::openat(directory_fd, name.c_str(), kFolderFlags));
  if (!fd) return std::unexpected(permission_aware(errno));
  return fd;
}

// Answers the parent, not the bundle: for "/opt/apps/B" it checks "/", "/opt", "/opt/apps" and B,
// then returns the descriptor of "/opt/apps".
Result<UniqueFd> open_administrator_folder(const std::filesystem::path& bundle) {
  // has_filename also turns away "/" and a path with a trailing slash, so the walk below has at
  // least one component.
  if (!bundle.is_absolute() || !bundle.has_filename())
    return fail(Error::Kind::InvalidInput,
                fmt::format("the bundle path {} is not absolute", bundle.string()));
  UniqueFd current(::open("/", kFolderFlags));
  if (!current) return std::unexpected(errno_error(errno));
  std::string walked = "/";
  // Looks at the open descriptor rather than the path, so the folder that was checked is the very
  // one the next step starts from.
  auto check = [&](int fd, const std::string& where) -> Result<void> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno_error(errno));
    if (!administrator_only(info)) return std::unexpected(not_administrator_only(bundle, where));
    return {};
  };
  TRY(check(current.get(), "the folder /"));

  std::vector<std::string> components;
  for (const auto& part : bundle.relative_path()) components.push_back(part.string());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    if (name.empty() || name == "." || name == "..")
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the bundle path {} is not canonical", bundle.string()));
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) {
      // Saved at once, because building the message may change errno.
      const int error_number = errno;
      // O_NOFOLLOW answers ELOOP for a link: the path is not what root would walk.
      if (error_number == ELOOP || error_number == ENOTDIR)
        return std::unexpected(
            not_administrator_only(bundle, fmt::format("{}{} is a link", walked, name)));
      return std::unexpected(errno_error(error_number));
    }
    walked += name;
    const bool is_bundle = i + 1 == components.size();
    TRY(check(next.get(), fmt::format("{} {}", is_bundle ? "the bundle" : "the folder", walked)));
    // Leaves before `current` moves on, which keeps it at the folder that holds the bundle.
    if (is_bundle) break;
    walked += '/';
    current = std::move(next);
  }
  return current;
}

Result<std::string> random_name(std::string_view prefix) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6];
  std::size_t filled = 0;
  // A signal may interrupt getrandom before it delivers; the loop retries and keeps the bytes
  // already received.
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_error(errno));
    filled += static_cast<std::size_t>(n);
  }
  std::string name(prefix);
  // sizeof counts the closing NUL, hence the minus one: 62 characters, so byte 64 picks index 2,
  // "c".
  for (unsigned char byte : random) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return name;
}

Result<std::string> make_folder_at(int directory_fd, std::string_view prefix) {
  // mkdirat either creates the folder or fails, so there is no gap between testing a name and
  // taking it. A taken name leads to another try; other errors end the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TRY(random_name(prefix));
    if (::mkdirat(directory_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::unexpected(permission_aware(errno));
  }
  return fail(Error::Kind::Io, "no free name for a working folder");
}

std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    // "a//b/" gives "a" and "b", and an empty path gives no parts. "." and ".." are kept, so a
    // caller has to refuse them before walking the result.
    if (end > start) parts.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::expected<UniqueFd, int> walk_folders(int root_fd, std::span<const std::string> parts,
                                          bool create) {
  // Works on a duplicate, so `root_fd` stays open for the caller, and empty `parts` still yield a
  // descriptor the caller owns.
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (const std::string& part : parts) {
    UniqueFd next(::openat(current.get(), part.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted because someone else may have made the folder since the first open. The
      // second open then decides whether it really is a folder and not a link.
      if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno);
      next = UniqueFd(::openat(current.get(), part.c_str(), kFolderFlags));
      struct stat info {};
      // fchown runs only when the owner or group differs, as when a setgid parent passed on its
      // group.
      if (next && (::fstat(next.get(), &info) != 0 ||
                   ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
                    ::fchown(next.get(), ::geteuid(), ::getegid()) != 0)))
        return std::unexpected(errno);
    }
    // Reached with the errno of the first open, or of the second one after a creation.
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

Result<void> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<void> sync_folder(int fd) {
  // EINVAL means that this file system cannot sync such a descriptor, which is not counted as a
  // failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(errno_error(errno));
  return {};
}

// A name that is already gone counts as success, here and at each unlink, so a removal can be
// repeated after a partial one.
int remove_tree_at(int directory_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  // Links end here too, since the stat did not follow them: the link is removed and its target
  // left alone.
  if (!S_ISDIR(info.st_mode))
    return ::unlinkat(directory_fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;

  int first_error = 0;
  const int fd = ::openat(directory_fd, name.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  // On success the DIR owns `fd` and closedir closes it; only when fdopendir fails is it still
  // ours to close.
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), ::closedir);
  if (!entries) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  // Names are copied out before anything is deleted, because readdir may reuse its entry and
  // removals during a scan could disturb it.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries.get())) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  // A failing child does not stop its siblings. The folder above it then cannot be removed either,
  // but the child's error is the one kept, as it names the cause.
  for (const auto& child : names)
    if (int error_number = remove_tree_at(::dirfd(entries.get()), child);
        error_number && !first_error)
      first_error = error_number;
  entries.reset();
  if (::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error)
    first_error = errno;
  return first_error;
}

}  // namespace corvanta
