#include "update/install/install_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/diagnostics.h"
#include "base/clean_spawn.h"
#include "update/install/archive_paths.h"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPrefix = "corvanta-update-backup-";
constexpr std::string_view kStagingPrefix = "corvanta-update-staging-";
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

Result<fs::path> make_work_directory(const fs::path& root, std::string_view prefix) {
  std::string pattern = (root / fmt::format("{}XXXXXX", prefix)).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(errno_error(errno));
  // Canonical, so the symbolic-link guard of the extraction sees no link in the prefix (the
  // temporary folder itself may be reached through one).
  std::error_code error;
  auto canonical = fs::canonical(pattern, error);
  if (error) {
    fs::remove_all(pattern, error);
    return std::unexpected(fs_error(error));
  }
  return canonical;
}

// The system temporary folder, unless it lies on another file system than the bundle: renames
// cannot cross file systems, so then the bundle's own folder is used when it can be written.
fs::path choose_work_root(const fs::path& bundle, const fs::path& requested) {
  if (!requested.empty()) return requested;
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  struct stat temp_stat {
  }, parent_stat{};
  fs::path parent = bundle.parent_path();
  if (::stat(temp.c_str(), &temp_stat) == 0 && ::stat(parent.c_str(), &parent_stat) == 0 &&
      temp_stat.st_dev != parent_stat.st_dev && ::access(parent.c_str(), W_OK) == 0)
    return parent;
  return temp;
}

bool is_supported_entry(mode_t type) {
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

Result<void> unpack(std::string_view bytes, const fs::path& staging) {
  std::unique_ptr<archive, ReadArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteArchiveDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail(Error::Kind::Other, "failed to create the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Permission bits are kept so executables stay executable; owners are not. Links on disk may
  // not redirect a write, and ".." is refused a second time by the writer itself.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  if (archive_read_open_memory2(reader.get(), bytes.data(), bytes.size(), kReadBlockSize) !=
      ARCHIVE_OK)
    return std::unexpected(archive_error(reader.get(), "the update archive cannot be read"));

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
    auto rest = strip_bundle_component(raw_path ? raw_path : "");
    if (!rest) return std::unexpected(rest.error());
    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink && !is_supported_entry(type))
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive entry \"{}\" is not a file, folder or link", raw_path));
    if (rest->empty() && type != AE_IFDIR)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the archive's top-level entry \"{}\" is not a folder", raw_path));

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

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

// Deletes the working directories whatever happened.
struct WorkDirectories {
  fs::path backup;
  fs::path staging;
  ~WorkDirectories() {
    remove_quietly(backup);
    remove_quietly(staging);
  }
};

bool exists_or_dangling(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

Result<void> move_new_bundle_into_place(const fs::path& bundle, const fs::path& staging,
                                        const fs::path& saved) {
  std::error_code error;
  if (exists_or_dangling(bundle)) fs::remove_all(bundle, error);
  if (!error) fs::rename(staging, bundle, error);
  if (!error) return {};
  // Keep the application installed: the old bundle goes back where it was.
  std::error_code ignored;
  if (exists_or_dangling(bundle)) fs::remove_all(bundle, ignored);
  fs::rename(saved, bundle, ignored);
  return std::unexpected(fs_error(error));
}

}  // namespace

Result<void> install_update_bundle(const fs::path& bundle, std::string_view archive,
                                   const InstallEnvironment& environment) {
  static std::mutex install_mutex;
  std::unique_lock exclusive(install_mutex, std::try_to_lock);
  if (!exclusive.owns_lock()) return fail(Error::Kind::Other, std::string(kInstallBusyText));

  fs::path root = choose_work_root(bundle, environment.work_root);
  WorkDirectories work;
  auto backup = make_work_directory(root, kBackupPrefix);
  if (!backup) return std::unexpected(backup.error());
  work.backup = *backup;
  auto staging = make_work_directory(root, kStagingPrefix);
  if (!staging) return std::unexpected(staging.error());
  work.staging = *staging;

  if (auto unpacked = unpack(archive, work.staging); !unpacked) return unpacked;

  const fs::path saved = work.backup / "current_app";
  std::error_code moved;
  fs::rename(bundle, saved, moved);
  if (!moved) {
    if (auto placed = move_new_bundle_into_place(bundle, work.staging, saved); !placed)
      return placed;
  } else if (moved == std::errc::permission_denied || moved == std::errc::operation_not_permitted) {
    if (environment.diagnostics)
      environment.diagnostics->debug("app installation needs admin privileges");
    if (!environment.privileged)
      return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
    auto step = [&]() { return environment.privileged->replace_bundle(work.staging, bundle); };
    auto replaced = environment.run_on_ui ? environment.run_on_ui(step) : step();
    if (!replaced)
      return fail(Error::Kind::PermissionDenied, std::string(kPrivilegedMoveFailedText));
  } else {
    return std::unexpected(fs_error(moved));
  }

  // A fresh modification time makes the system notice the new bundle; the outcome does not matter.
  (void)run_program_and_wait({"/usr/bin/touch", bundle.string()});
  return {};
}

}  // namespace corvanta
