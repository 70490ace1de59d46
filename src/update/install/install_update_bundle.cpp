#include "update/install/install_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/diagnostics.h"
#include "base/try.h"
#include "system/system.h"
#include "update/delta/delta_format.h"
#include "update/install/archive_paths.h"
#include "update/install/bundle_folder.h"
#include "update/install/bundle_marker.h"
#include "update/install/delta_install.h"
#include "update/install/privileged_install.h"
#include "update/install/release_version.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlockSize = 32768;

// What the release may replace `installed` with: the version it was offered as, and no older one
// unless the page allowed it.
VersionRule version_rule(const ReleaseClaim& release, std::string installed) {
  return {.expected = release.version,
          .installed = std::move(installed),
          .allow_downgrades = release.allow_downgrades};
}

struct ReadArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error{Error::Kind::InvalidInput, text ? std::string(text) : std::string(fallback)};
}

bool is_out_of_space(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT;
}

Error no_space_error() {
  return Error{Error::Kind::Io, std::string(kNoSpaceText)};
}

// A full file system is named as such, whatever write met it first.
Error write_error(int error_number) {
  return is_out_of_space(error_number) ? no_space_error() : errno_error(error_number);
}

// The same for an error that already carries the system's text.
Error space_aware(Error error) {
  return error.message == errno_text(ENOSPC) || error.message == errno_text(EDQUOT)
             ? no_space_error()
             : std::move(error);
}

Error entry_error(std::string_view entry, int error_number) {
  if (is_out_of_space(error_number)) return no_space_error();
  return Error{Error::Kind::Io, fmt::format("the archive entry \"{}\" cannot be unpacked: {}",
                                            entry, errno_text(error_number))};
}

// Every entry belongs to whoever installs (root for a system-wide copy): the staging folder is
// made with the installer's owner and group and without the setgid bit, and each entry is
// checked on its own descriptor, or by name without following a link.
Result<void> own_descriptor(int fd, std::string_view entry) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(entry_error(entry, errno));
  if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
      ::fchown(fd, ::geteuid(), ::getegid()) != 0)
    return std::unexpected(entry_error(entry, errno));
  return {};
}

Result<void> own_link(int parent_fd, const std::string& name, std::string_view entry) {
  struct stat info {};
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(entry_error(entry, errno));
  if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
      ::fchownat(parent_fd, name.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(entry_error(entry, errno));
  return {};
}

// Opens the folder `parts[0..count)` below `root_fd`; see walk_folders.
Result<UniqueFd> walk(int root_fd, const std::vector<std::string>& parts, std::size_t count,
                      bool create, std::string_view entry) {
  auto folder = walk_folders(root_fd, std::span(parts).first(count), create);
  if (!folder) return std::unexpected(entry_error(entry, folder.error()));
  return std::move(*folder);
}

bool is_supported_entry(mode_t type) {
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

struct FolderMode {
  std::vector<std::string> parts;
  mode_t mode;
  timespec modified;
};

Result<void> write_file(archive* reader, int parent_fd, const std::string& name,
                        archive_entry* entry, std::string_view shown, ExtractionBudget& budget) {
  // O_EXCL: an entry never replaces another one, or a link, already unpacked.
  UniqueFd fd(::openat(parent_fd, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive holds the entry \"{}\" twice", shown));
    return std::unexpected(entry_error(shown, errno));
  }
  if (auto owned = own_descriptor(fd.get(), shown); !owned) return owned;
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return std::unexpected(archive_error(reader, "the update archive cannot be read"));
    if (auto admitted = budget.admit_data(size); !admitted) return admitted;
    const char* data = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd.get(), data, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(entry_error(shown, n < 0 ? errno : EIO));
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // A sparse file may end in a hole that no block wrote.
  if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
    return std::unexpected(entry_error(shown, errno));
  if (::fchmod(fd.get(), archive_entry_perm(entry) & 0777) != 0)
    return std::unexpected(entry_error(shown, errno));
  const timespec times[2] = {{0, UTIME_OMIT},
                             {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
  (void)::futimens(fd.get(), times);
  return {};
}

// Unpacks into the held staging folder. Nothing is written through a path: each entry's folder
// is reached from the staging descriptor one component at a time without following links, and
// files, folders and links are made relative to it.
// `partway` runs once, after the first file is written.
Result<void> unpack(std::string_view bytes, int staging_fd, const ExtractionLimits& limits,
                    const std::function<Result<void>()>& partway) {
  std::unique_ptr<archive, ReadArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail(Error::Kind::Other, "failed to create the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory2(reader.get(), bytes.data(), bytes.size(), kReadBlockSize) !=
      ARCHIVE_OK)
    return std::unexpected(archive_error(reader.get(), "the update archive cannot be read"));

  ExtractionBudget budget(limits);
  std::vector<FolderMode> folders;
  bool first = true;
  bool file_written = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return std::unexpected(archive_error(reader.get(), "the update archive cannot be read"));
    if (first) {
      // Without the gzip filter a plain tar would also be read; the update format is gzip.
      if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail(Error::Kind::InvalidInput, "the update archive is not gzip-compressed");
      first = false;
    }

    const char* raw_path = archive_entry_pathname(entry);
    const std::string_view shown = raw_path ? raw_path : "";
    const std::string rest = TRY(strip_bundle_component(shown));
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink && !is_supported_entry(type))
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive entry \"{}\" is not a file, folder or link", shown));
    if (rest.empty() && type != AE_IFDIR)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive's top-level entry \"{}\" is not a folder", shown));
    if (!hardlink) TRY(check_entry_mode(shown, archive_entry_mode(entry)));
    TRY(budget.admit_entry(shown, archive_entry_size(entry)));
    // The top-level folder is the staging folder itself, whose mode the install sets.
    if (rest.empty()) continue;

    const auto parts = path_components(rest);
    const UniqueFd parent = TRY(walk(staging_fd, parts, parts.size() - 1, true, shown));
    const std::string& name = parts.back();

    if (hardlink) {
      const auto target_parts = path_components(TRY(strip_hardlink_target(hardlink)));
      const UniqueFd target_parent =
          TRY(walk(staging_fd, target_parts, target_parts.size() - 1, false, shown));
      struct stat info {};
      const bool is_file = ::fstatat(target_parent.get(), target_parts.back().c_str(), &info,
                                     AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(info.st_mode);
      if (!is_file)
        return fail(Error::Kind::InvalidInput,
                    fmt::format("the archive entry \"{}\" links to \"{}\", which is not a file "
                                "unpacked before it",
                                shown, hardlink));
      if (::linkat(target_parent.get(), target_parts.back().c_str(), parent.get(), name.c_str(),
                   0) != 0)
        return std::unexpected(entry_error(shown, errno));
    } else if (type == AE_IFDIR) {
      if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(entry_error(shown, errno));
      const UniqueFd folder = TRY(walk(parent.get(), {name}, 1, false, shown));
      TRY(own_descriptor(folder.get(), shown));
      folders.push_back({parts,
                         static_cast<mode_t>(archive_entry_perm(entry) & 0777),
                         {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}});
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      TRY(check_symlink_target(rest, target ? target : ""));
      if (::symlinkat(target, parent.get(), name.c_str()) != 0)
        return errno == EEXIST
                   ? fail(Error::Kind::InvalidInput,
                          fmt::format("the archive holds the entry \"{}\" twice", shown))
                   : Result<void>(std::unexpected(entry_error(shown, errno)));
      TRY(own_link(parent.get(), name, shown));
    } else {
      TRY(write_file(reader.get(), parent.get(), name, entry, shown, budget));
      if (!file_written) {
        file_written = true;
        TRY(partway());
      }
    }
  }
  if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(Error::Kind::InvalidInput, "the update archive is not gzip-compressed");

  // Folder modes and times last, deepest first, so a folder without write permission is
  // complete before it gets its mode.
  std::stable_sort(folders.begin(), folders.end(), [](const FolderMode& a, const FolderMode& b) {
    return a.parts.size() > b.parts.size();
  });
  for (const auto& folder : folders) {
    const UniqueFd fd = TRY(walk(staging_fd, folder.parts, folder.parts.size(), false, ""));
    if (::fchmod(fd.get(), folder.mode) != 0) return std::unexpected(write_error(errno));
    const timespec times[2] = {{0, UTIME_OMIT}, folder.modified};
    (void)::futimens(fd.get(), times);
  }
  return {};
}

void warn(const InstallEnvironment& environment, std::string_view text) {
  if (environment.diagnostics) environment.diagnostics->warn("{}", text);
}

constexpr std::array<std::string_view, 8> kStepNames = {
    "before-unpack", "mid-unpack",     "before-exchange", "renames-started",
    "mid-renames",   "after-exchange", "before-delete",   "mid-delete"};

// The step kill_installs_at armed, or -1.
std::atomic<int> g_kill_step{-1};

Result<void> step(const InstallEnvironment& environment, InstallStep at) {
  if (g_kill_step.load(std::memory_order_relaxed) == static_cast<int>(at))
    ::kill(::getpid(), SIGKILL);
  return environment.fault ? environment.fault(at) : Result<void>{};
}

void warn_unsynced(const InstallEnvironment& environment, const Result<void>& synced) {
  if (!synced && environment.diagnostics)
    environment.diagnostics->warn("the bundle's folder could not be written to disk: {}",
                                  synced.error().message);
}

// The bundle's folder and what the install made in it, all held open. The staging folder is
// deleted at the end unless it holds the only copy of a bundle, or is no longer the folder the
// install made (then it is someone else's and stays untouched).
struct Workspace {
  fs::path folder_path;  // for texts only
  UniqueFd folder;
  std::string bundle_name;
  UniqueFd bundle;  // the installed bundle, read by a delta's rebuild
  FileIdentity old_bundle;
  StagingRecord record;
  std::string staging_name;
  UniqueFd staging;
  FileIdentity staging_identity;
  std::string backup_name;
  bool keep = false;

  bool staging_is_ours() const {
    auto now = identity_at(folder.get(), staging_name);
    return now && *now == staging_identity;
  }

  ~Workspace() {
    // A folder kept is the user's to recover from now on: without its record nothing removes it.
    if (keep || !folder) {
      record.remove();
      return;
    }
    if (!staging_name.empty() && staging_is_ours())
      (void)remove_tree_at(folder.get(), staging_name);
    // The aside folder goes only while it holds the old bundle and the bundle's name holds a
    // bundle: otherwise it is not the install's, or all that is left of the old one.
    if (!backup_name.empty() && identity_at(folder.get(), bundle_name)) {
      const auto aside = identity_at(folder.get(), backup_name);
      if (aside && *aside == old_bundle) (void)remove_tree_at(folder.get(), backup_name);
    }
    record.remove();
  }
};

Result<void> exchange(Workspace& work) {
  const int error =
      system::exchange_at(work.folder.get(), work.staging_name.c_str(), work.bundle_name.c_str());
  if (error == 0) return {};
  if (error == EINVAL || error == ENOSYS) return fail(Error::Kind::Unsupported, errno_text(error));
  return std::unexpected(errno_error(error));
}

// The kernel's exchange: the bundle's name always names a complete bundle.
Result<void> swap_by_exchange(Workspace& work, const InstallEnvironment& environment) {
  if (auto swapped = exchange(work); !swapped) return swapped;
  // The exchange itself on disk: until then a power cut may bring the old bundle back.
  warn_unsynced(environment, sync_folder(work.folder.get()));
  if (auto checked = step(environment, InstallStep::Swapped); !checked) {
    if (!exchange(work)) {
      // The new bundle stays; the old one is not deleted so it can be recovered by hand.
      work.keep = true;
      warn(environment, fmt::format("the old bundle could not be put back; it is kept at {}",
                                    (work.folder_path / work.staging_name).string()));
    }
    return checked;
  }
  return {};
}

// Where the file system has no exchange, two renames: the old bundle to the aside folder, which
// the staging folder's record covers, then the new one to the bundle's name. No file system call
// makes them one step, so they run back to back in a child process of their own: a kill of this
// process, or a crash of another of its threads, cannot stop them between the two. The child
// calls only async-signal-safe functions; it ends with 0, or with the errno of the rename that
// failed (the second one after the first was undone, plus 128).
Result<void> rename_pair(const Workspace& work, InstallStep& reached) {
  const int folder = work.folder.get();
  const char* bundle = work.bundle_name.c_str();
  const char* aside = work.backup_name.c_str();
  const char* staging = work.staging_name.c_str();
  const bool kill_between =
      g_kill_step.load(std::memory_order_relaxed) == static_cast<int>(InstallStep::MidRenames);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(errno_error(errno));
  if (child == 0) {
    if (::renameat(folder, bundle, folder, aside) != 0) ::_exit(errno & 0x7f);
    // Test builds: both processes stop here, as a power cut would stop them.
    if (kill_between) {
      ::kill(::getppid(), SIGKILL);
      ::kill(::getpid(), SIGKILL);
    }
    if (::renameat(folder, staging, folder, bundle) != 0) {
      const int error = errno;
      (void)::renameat(folder, aside, folder, bundle);
      ::_exit(128 | (error & 0x7f));
    }
    ::_exit(0);
  }
  reached = InstallStep::MidRenames;
  if (g_kill_step.load(std::memory_order_relaxed) == static_cast<int>(InstallStep::RenamesStarted))
    ::kill(::getpid(), SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(errno_error(WEXITSTATUS(status) & 0x7f));
  return fail(Error::Kind::Io, "the renames that swap the bundles were interrupted");
}

Result<void> swap_by_renames(Workspace& work, const InstallEnvironment& environment) {
  work.backup_name = aside_folder_name(work.staging_name);
  InstallStep reached = InstallStep::Unpacked;
  auto renamed = rename_pair(work, reached);
  if (!renamed) {
    // Between the renames the aside folder is the only old bundle: keep it whatever happened.
    work.keep = reached == InstallStep::MidRenames &&
                !identity_at(work.folder.get(), work.bundle_name).has_value();
    return renamed;
  }
  // The renames on disk: until then a power cut may bring the old bundle back.
  warn_unsynced(environment, sync_folder(work.folder.get()));
  if (auto checked = step(environment, InstallStep::Swapped); !checked) {
    const int folder = work.folder.get();
    if (::renameat(folder, work.bundle_name.c_str(), folder, work.staging_name.c_str()) != 0 ||
        ::renameat(folder, work.backup_name.c_str(), folder, work.bundle_name.c_str()) != 0) {
      work.keep = true;
      warn(environment, fmt::format("the old bundle could not be put back; it is kept at {}",
                                    (work.folder_path / work.backup_name).string()));
    }
    return checked;
  }
  return {};
}

Result<InstallOutcome> replace_with_staging(Workspace& work, std::string_view archive,
                                            const VersionRule& rule,
                                            const InstallEnvironment& environment) {
  work.staging = TRY(open_folder_at(work.folder.get(), work.staging_name));
  work.staging_identity = TRY(identity_of(work.staging.get()));
  if (auto described = work.record.describe(work.staging_identity, work.old_bundle); !described)
    return std::unexpected(space_aware(described.error()));
  // Owner, group and mode of the folder itself: a parent with the setgid bit would otherwise
  // hand its group to every entry.
  TRY(own_descriptor(work.staging.get(), work.staging_name));
  if (::fchmod(work.staging.get(), 0700) != 0) return std::unexpected(errno_error(errno));

  TRY(step(environment, InstallStep::BeforeUnpack));
  // `archive` is a verified update: a bundle archive, or a delta made against the installed one.
  const auto partway = [&] { return step(environment, InstallStep::MidUnpack); };
  if (is_delta(archive))
    TRY(rebuild_bundle_from_delta(archive, work.bundle.get(), work.staging.get(),
                                  environment.limits, partway));
  else
    TRY(unpack(archive, work.staging.get(), environment.limits, partway));
  if (::fchmod(work.staging.get(), 0755) != 0) return std::unexpected(errno_error(errno));
  auto marker = read_bundle_marker_at(work.staging.get());
  if (!marker)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The update archive is not a Corvanta application bundle: {}.",
                            marker.error().kind == Error::Kind::NotFound
                                ? fmt::format("it has no {}", kBundleMarkerName)
                                : marker.error().message));
  TRY(check_incoming_bundle(*marker, environment.identifier, rule));
  // Every file, folder and name of the new bundle reaches the disk before the exchange makes it
  // visible: otherwise a power cut soon after could leave the bundle path holding empty files.
  // One syncfs for the tree costs less than a sync per file and covers the folders too.
  if (auto synced = sync_file_system(work.staging.get()); !synced) {
    Error error = space_aware(synced.error());
    if (error.message == synced.error().message)
      error.message = fmt::format("The update could not be written to disk: {}", error.message);
    return std::unexpected(error);
  }
  TRY(step(environment, InstallStep::Unpacked));

  // The folder about to become the bundle must still be the one unpacked into.
  if (!work.staging_is_ours()) {
    work.keep = true;
    return fail(Error::Kind::Other,
                fmt::format("The staging folder {} was replaced while the update was unpacked; "
                            "nothing was changed.",
                            (work.folder_path / work.staging_name).string()));
  }

  auto swapped = environment.without_exchange
                     ? Result<void>(fail(Error::Kind::Unsupported, "no exchange"))
                     : swap_by_exchange(work, environment);
  if (!swapped && swapped.error().kind == Error::Kind::Unsupported)
    swapped = swap_by_renames(work, environment);
  if (!swapped) return std::unexpected(swapped.error());

  // A fresh modification time makes the system notice the new bundle; the outcome does not matter.
  (void)::futimens(work.staging.get(), nullptr);

  // The old bundle now lies in a working folder; say so when it cannot be deleted.
  InstallOutcome outcome;
  const bool exchanged = work.backup_name.empty();
  const std::string old_name = exchanged ? work.staging_name : work.backup_name;
  auto old_identity = identity_at(work.folder.get(), old_name);
  // Something other than the old bundle under that name is not the install's to delete.
  int error = old_identity && *old_identity == work.old_bundle ? 0 : ESTALE;
  // The marker goes first: a bundle deleted in part is no bundle anyone may run or replace.
  auto delete_step = [&](InstallStep at) {
    if (error == 0 && !step(environment, at)) error = ECANCELED;
  };
  delete_step(InstallStep::BeforeDelete);
  if (error == 0) {
    const UniqueFd old_fd(::openat(work.folder.get(), old_name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old_fd) (void)::unlinkat(old_fd.get(), std::string(kBundleMarkerName).c_str(), 0);
  }
  delete_step(InstallStep::MidDelete);
  if (error == 0) error = remove_tree_at(work.folder.get(), old_name);
  if (error != 0) {
    const fs::path left = work.folder_path / old_name;
    warn(environment, fmt::format("the old bundle could not be deleted ({}); it is left at {}",
                                  errno_text(error), left.string()));
    outcome.left_behind = left;
  }
  work.keep = true;  // nothing of the install's own is left to delete
  work.record.remove();
  warn_unsynced(environment, sync_folder(work.folder.get()));
  return outcome;
}

// The bundle's folder and the bundle in it, opened; the old marker checked.
Result<BundleMarker> open_bundle(Workspace& work, const fs::path& bundle,
                                 std::string_view identifier, FolderTrust trust) {
  work.folder_path = bundle.parent_path();
  work.bundle_name = bundle.filename().string();
  work.folder = TRY(trust == FolderTrust::Administrator ? open_administrator_folder(bundle)
                                                        : open_folder(work.folder_path));
  auto bundle_fd = open_folder_at(work.folder.get(), work.bundle_name);
  auto marker = bundle_fd ? read_bundle_marker_at(bundle_fd->get())
                          : Result<BundleMarker>(std::unexpected(bundle_fd.error()));
  TRY(check_replaceable_bundle(bundle, marker, identifier));
  work.old_bundle = TRY(identity_of(bundle_fd->get()));
  work.bundle = std::move(*bundle_fd);
  return marker;
}

// The privileged step runs the installed shell as root; only a bundle and executable that no
// one but root may change are worth that.
// (The step itself also checks every folder above the bundle before it does anything.)
Result<void> check_administrator_owned(const fs::path& bundle, const fs::path& executable) {
  auto owned_by_root = [](const fs::path& path, bool directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    const bool type_ok = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    return type_ok && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (owned_by_root(bundle, true) && owned_by_root(executable, false)) return {};
  return fail(Error::Kind::PermissionDenied,
              fmt::format("The application bundle {} lies in a folder only the administrator may "
                          "change, but its files are not the administrator's alone, so the "
                          "update cannot be installed with administrator rights.",
                          bundle.string()));
}

// The archive's own word on its version, before anything is written or anyone is asked for a
// password: its marker, and the signature's trusted comment when the release tool wrote one.
Result<void> check_release(std::string_view archive, std::string_view signature,
                           const ReleaseClaim& release, const InstallEnvironment& environment) {
  if (is_delta(archive)) {
    TRY(check_delta_release(archive, signature, environment.identifier, release.version,
                            environment.running_version, release.allow_downgrades));
    return {};
  }
  if (auto signed_version = trusted_comment_version(signature);
      signed_version && !release.version.empty() && *signed_version != release.version)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The update's signature names version {}, not the version {} the "
                            "release names; it was not installed.",
                            *signed_version, release.version));
  const BundleMarker incoming = TRY(read_archive_marker(archive));
  return check_incoming_bundle(incoming, environment.identifier,
                               version_rule(release, environment.running_version));
}

Result<StagingRecord> make_staging(int folder_fd) {
  auto made = StagingRecord::make(folder_fd);
  if (!made) return std::unexpected(space_aware(made.error()));
  return made;
}

}  // namespace

std::string_view install_step_name(InstallStep step) {
  return kStepNames.at(static_cast<std::size_t>(step));
}

std::optional<InstallStep> install_step_named(std::string_view name) {
  for (std::size_t i = 0; i < kStepNames.size(); ++i)
    if (kStepNames[i] == name) return static_cast<InstallStep>(i);
  return std::nullopt;
}

void kill_installs_at(InstallStep step) {
  g_kill_step.store(static_cast<int>(step), std::memory_order_relaxed);
}

std::string left_behind_note(const fs::path& folder) {
  return fmt::format(
      "The update was installed, but the old version could not be deleted; it is "
      "left at {}.",
      folder.string());
}

Result<InstallOutcome> replace_bundle_in_place(const fs::path& bundle, std::string_view archive,
                                               const ReleaseClaim& release,
                                               const InstallEnvironment& environment,
                                               FolderTrust trust) {
  Workspace work;
  const BundleMarker old_marker = TRY(open_bundle(work, bundle, environment.identifier, trust));
  (void)remove_interrupted_installs(work.folder.get());
  work.record = TRY(make_staging(work.folder.get()));
  work.staging_name = work.record.folder_name();
  return replace_with_staging(work, archive, version_rule(release, old_marker.version),
                              environment);
}

Result<InstallOutcome> install_update_bundle(const fs::path& bundle, std::string_view archive,
                                             std::string_view signature,
                                             const ReleaseClaim& release,
                                             const InstallEnvironment& environment) {
  static std::mutex install_mutex;
  std::unique_lock exclusive(install_mutex, std::try_to_lock);
  if (!exclusive.owns_lock()) return fail(Error::Kind::Other, std::string(kInstallBusyText));

  TRY(check_release(archive, signature, release, environment));

  Workspace work;
  const BundleMarker old_marker =
      TRY(open_bundle(work, bundle, environment.identifier, FolderTrust::Owner));
  (void)remove_interrupted_installs(work.folder.get());
  auto staging = make_staging(work.folder.get());
  if (staging) {
    work.record = std::move(*staging);
    work.staging_name = work.record.folder_name();
    return replace_with_staging(work, archive, version_rule(release, old_marker.version),
                                environment);
  }
  if (staging.error().kind != Error::Kind::PermissionDenied)
    return std::unexpected(staging.error());
  if (is_delta(archive)) TRY(check_delta_applies(archive, work.bundle.get(), environment.limits));

  if (environment.diagnostics)
    environment.diagnostics->debug("app installation needs admin privileges");
  if (!environment.privileged)
    return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
  const fs::path executable = bundle / environment.executable_name;
  TRY(check_administrator_owned(bundle, executable));
  PrivilegedInstallOutcome privileged_outcome;
  auto privileged = [&]() -> Result<void> {
    privileged_outcome = TRY(environment.privileged->install_update(
        executable, privileged_signature_line(signature, release.key_rotation), archive,
        release.allow_downgrades ? Downgrades::Allowed : Downgrades::Refused));
    return {};
  };
  auto installed = environment.run_on_ui ? environment.run_on_ui(privileged) : privileged();
  if (!installed) {
    if (environment.diagnostics)
      environment.diagnostics->error("privileged install failed: {}", installed.error().message);
    return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
  }
  if (privileged_outcome.left_behind)
    warn(environment, fmt::format("the old bundle could not be deleted; it is left at {}",
                                  privileged_outcome.left_behind->string()));
  return InstallOutcome{.left_behind = std::move(privileged_outcome.left_behind)};
}

}  // namespace corvanta
