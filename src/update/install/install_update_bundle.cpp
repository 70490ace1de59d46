#include "update/install/install_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/clean_spawn.h"
#include "base/diagnostics.h"
#include "system/system.h"
#include "update/install/archive_paths.h"
#include "update/install/bundle_marker.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlockSize = 32768;

struct ReadArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error fs_error(const std::error_code& code) {
  auto kind = code == std::errc::permission_denied || code == std::errc::operation_not_permitted
                  ? Error::Kind::PermissionDenied
                  : Error::Kind::Io;
  // The same wording as every other system error the shell reports.
  return Error{
      kind, code.category() == std::system_category() || code.category() == std::generic_category()
                ? errno_text(code.value())
                : code.message()};
}

Error archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error{Error::Kind::InvalidInput, text ? std::string(text) : std::string(fallback)};
}

bool is_permission_error(const Error& error) {
  return error.kind == Error::Kind::PermissionDenied;
}

// A fresh folder beside the bundle, so every rename of the install stays on one file system.
Result<fs::path> make_work_directory(const fs::path& bundle, std::string_view prefix) {
  std::string pattern = (bundle.parent_path() / fmt::format("{}XXXXXX", prefix)).string();
  if (!::mkdtemp(pattern.data())) {
    const int error = errno;
    Error failure = errno_error(error);
    if (error == EACCES || error == EPERM) failure.kind = Error::Kind::PermissionDenied;
    return std::unexpected(failure);
  }
  // Canonical, so the symbolic-link guard of the extraction sees no link in the prefix (the
  // bundle's folder itself may be reached through one).
  std::error_code error;
  auto canonical = fs::canonical(pattern, error);
  if (error) {
    fs::remove_all(pattern, error);
    return std::unexpected(fs_error(error));
  }
  return canonical;
}

bool is_supported_entry(mode_t type) {
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

Result<void> unpack(std::string_view bytes, const fs::path& staging,
                    const ExtractionLimits& limits) {
  std::unique_ptr<archive, ReadArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteArchiveDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail(Error::Kind::Other, "failed to create the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Permission bits are kept so executables stay executable (the modes were checked first);
  // owners are not, so every file belongs to whoever installs. Links on disk may not redirect a
  // write, and ".." is refused a second time by the writer itself. (Absolute paths are refused
  // when the entry is read: the writer is handed absolute paths inside the staging folder.)
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  if (archive_read_open_memory2(reader.get(), bytes.data(), bytes.size(), kReadBlockSize) !=
      ARCHIVE_OK)
    return std::unexpected(archive_error(reader.get(), "the update archive cannot be read"));

  ExtractionBudget budget(limits);
  bool first = true;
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
    auto rest = strip_bundle_component(shown);
    if (!rest) return std::unexpected(rest.error());
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink && !is_supported_entry(type))
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive entry \"{}\" is not a file, folder or link", shown));
    if (rest->empty() && type != AE_IFDIR)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive's top-level entry \"{}\" is not a folder", shown));
    if (!hardlink)
      if (auto mode = check_entry_mode(shown, archive_entry_mode(entry)); !mode) return mode;
    if (auto admitted = budget.admit_entry(shown, archive_entry_size(entry)); !admitted)
      return admitted;

    fs::path target = rest->empty() ? staging : staging / *rest;
    archive_entry_set_pathname(entry, target.c_str());
    if (hardlink) {
      auto link = strip_hardlink_target(hardlink);
      if (!link) return std::unexpected(link.error());
      archive_entry_set_hardlink(entry, (staging / *link).c_str());
    }

    status = archive_write_header(writer.get(), entry);
    if (status < ARCHIVE_WARN)
      return std::unexpected(archive_error(writer.get(), "an archive entry cannot be unpacked"));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        status = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
          return std::unexpected(archive_error(reader.get(), "the update archive cannot be read"));
        if (auto admitted = budget.admit_data(size); !admitted) return admitted;
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return std::unexpected(
              archive_error(writer.get(), "an archive entry cannot be unpacked"));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(archive_error(writer.get(), "an archive entry cannot be unpacked"));
  }
  if (first) {
    // An archive without entries is still read to its end; only its compression is checked.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail(Error::Kind::InvalidInput, "the update archive is not gzip-compressed");
  }
  // Folder permissions and times are applied here, after their content was written.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected(archive_error(writer.get(), "an archive entry cannot be unpacked"));
  return {};
}

// Every entry of the new bundle belongs to whoever installs it (root for a system-wide copy)
// and its folder opens like any installed program's. A parent folder with the setgid bit would
// otherwise hand its group to every new file.
Result<void> normalise_ownership(const fs::path& staging) {
  if (::chmod(staging.c_str(), 0755) != 0) return std::unexpected(errno_error(errno));
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  std::error_code error;
  auto normalise = [&](const fs::path& path) -> Result<void> {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
    if ((info.st_uid != uid || info.st_gid != gid) && ::lchown(path.c_str(), uid, gid) != 0)
      return std::unexpected(errno_error(errno));
    return {};
  };
  if (auto done = normalise(staging); !done) return done;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end;
       it.increment(error))
    if (auto done = normalise(it->path()); !done) return done;
  if (error) return std::unexpected(fs_error(error));
  return {};
}

Result<void> check_new_bundle(const fs::path& staging, std::string_view identifier) {
  auto marker = read_bundle_marker(staging);
  if (!marker)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The update archive is not a Corvanta application bundle: {}.",
                            marker.error().kind == Error::Kind::NotFound
                                ? fmt::format("it has no {}", kBundleMarkerName)
                                : marker.error().message));
  if (marker->identifier != identifier)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The update archive holds the bundle of another application ({}).",
                            marker->identifier));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

// Deletes the working folders whatever happened, unless one of them holds the only copy of the
// old bundle.
struct WorkDirectories {
  fs::path staging;
  fs::path backup;
  bool keep = false;
  ~WorkDirectories() {
    if (keep) return;
    remove_quietly(staging);
    remove_quietly(backup);
  }
};

Result<void> step(const InstallEnvironment& environment, InstallStep at) {
  return environment.fault ? environment.fault(at) : Result<void>{};
}

void warn(const InstallEnvironment& environment, std::string_view text) {
  if (environment.diagnostics) environment.diagnostics->warn("{}", text);
}

// The kernel's exchange of two paths; Unsupported where the file system has none.
Result<void> exchange(const fs::path& first, const fs::path& second) {
  const int error = system::exchange_paths(first, second);
  if (error == 0) return {};
  if (error == EINVAL || error == ENOSYS) return fail(Error::Kind::Unsupported, errno_text(error));
  return std::unexpected(errno_error(error));
}

// The kernel's exchange: the bundle path always names a complete bundle.
Result<void> swap_by_exchange(const fs::path& bundle, WorkDirectories& work,
                              const InstallEnvironment& environment) {
  if (auto swapped = exchange(work.staging, bundle); !swapped) return swapped;
  if (auto checked = step(environment, InstallStep::Swapped); !checked) {
    if (!exchange(work.staging, bundle)) {
      // The new bundle stays; the old one is not deleted so it can be recovered by hand.
      work.keep = true;
      warn(environment, fmt::format("the old bundle could not be put back; it is kept at {}",
                                    work.staging.string()));
    }
    return checked;
  }
  return {};
}

// Two renames where the file system has no exchange; the old bundle waits in a backup folder
// beside the bundle and goes back on any failure.
Result<void> swap_by_renames(const fs::path& bundle, WorkDirectories& work,
                             const InstallEnvironment& environment) {
  auto backup = make_work_directory(bundle, kBackupPrefix);
  if (!backup) return std::unexpected(backup.error());
  work.backup = *backup;
  const fs::path saved = work.backup / "current_app";
  std::error_code error;
  fs::rename(bundle, saved, error);
  if (error) return std::unexpected(fs_error(error));
  fs::rename(work.staging, bundle, error);
  Result<void> outcome = error ? Result<void>(std::unexpected(fs_error(error)))
                               : step(environment, InstallStep::Swapped);
  if (outcome) return {};

  std::error_code ignored;
  if (fs::exists(fs::symlink_status(bundle, ignored))) fs::rename(bundle, work.staging, ignored);
  fs::rename(saved, bundle, error);
  if (error) {
    work.keep = true;
    warn(environment,
         fmt::format("the old bundle could not be put back; it is kept at {}", saved.string()));
  }
  return outcome;
}

Result<void> replace_with_staging(const fs::path& bundle, std::string_view archive,
                                  WorkDirectories& work, const InstallEnvironment& environment) {
  if (auto unpacked = unpack(archive, work.staging, environment.limits); !unpacked) return unpacked;
  if (auto normalised = normalise_ownership(work.staging); !normalised) return normalised;
  if (auto marked = check_new_bundle(work.staging, environment.identifier); !marked) return marked;
  if (auto checked = step(environment, InstallStep::Unpacked); !checked) return checked;

  auto swapped = swap_by_exchange(bundle, work, environment);
  if (!swapped && swapped.error().kind == Error::Kind::Unsupported)
    swapped = swap_by_renames(bundle, work, environment);
  if (!swapped) return swapped;

  // A fresh modification time makes the system notice the new bundle; the outcome does not matter.
  (void)run_program_and_wait({"/usr/bin/touch", bundle.string()});
  // The old bundle now lies in a working folder; the destructor deletes it. Say so if that fails.
  std::error_code error;
  fs::remove_all(work.staging, error);
  if (!error && !work.backup.empty()) fs::remove_all(work.backup, error);
  if (error)
    warn(environment, fmt::format("the old bundle could not be deleted: {}", error.message()));
  return {};
}

// The privileged step runs the installed shell as root; only a bundle and executable that no
// one but root may change are worth that.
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

}  // namespace

Result<void> replace_bundle_in_place(const fs::path& bundle, std::string_view archive,
                                     const InstallEnvironment& environment) {
  if (auto replaceable = require_replaceable_bundle(bundle, environment.identifier); !replaceable)
    return std::unexpected(replaceable.error());
  WorkDirectories work;
  auto staging = make_work_directory(bundle, kStagingPrefix);
  if (!staging) return std::unexpected(staging.error());
  work.staging = *staging;
  return replace_with_staging(bundle, archive, work, environment);
}

Result<void> install_update_bundle(const fs::path& bundle, std::string_view archive,
                                   std::string_view signature,
                                   const InstallEnvironment& environment) {
  static std::mutex install_mutex;
  std::unique_lock exclusive(install_mutex, std::try_to_lock);
  if (!exclusive.owns_lock()) return fail(Error::Kind::Other, std::string(kInstallBusyText));

  if (auto replaceable = require_replaceable_bundle(bundle, environment.identifier); !replaceable)
    return std::unexpected(replaceable.error());

  WorkDirectories work;
  auto staging = make_work_directory(bundle, kStagingPrefix);
  if (staging) {
    work.staging = *staging;
    return replace_with_staging(bundle, archive, work, environment);
  }
  if (!is_permission_error(staging.error())) return std::unexpected(staging.error());

  if (environment.diagnostics)
    environment.diagnostics->debug("app installation needs admin privileges");
  if (!environment.privileged)
    return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
  const fs::path executable = bundle / environment.executable_name;
  if (auto trusted = check_administrator_owned(bundle, executable); !trusted) return trusted;
  auto privileged = [&]() {
    return environment.privileged->install_update(executable, signature, archive);
  };
  auto installed = environment.run_on_ui ? environment.run_on_ui(privileged) : privileged();
  if (!installed) {
    if (environment.diagnostics)
      environment.diagnostics->error("privileged install failed: {}", installed.error().message);
    return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
  }
  return {};
}

}  // namespace corvanta
