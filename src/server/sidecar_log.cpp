/*
 * Finds the place of the server log, opens it without trusting what already lies on the path, and
 * appends records to it under a size limit. Opening walks down from a base folder one descriptor
 * at a time, checking each before stepping further. The folder's descriptor is kept, so a later
 * rotation works in that same folder even if the path has changed since. Any failed check yields a
 * log without a file, on which writing does nothing, so callers need no error path.
 */
#include "server/sidecar_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "server/white_space.h"

namespace corvanta {

std::optional<SidecarLogPlace> sidecar_log_place(const system::EnvironmentReader& environment) {
  const std::filesystem::path below_log = "Corvanta/sidecar.log";
  auto folder = system::user_folder(system::UserFolder::Log, environment);
  if (!folder) return std::nullopt;
  const std::filesystem::path log_folder = folder->lexically_normal();
  // Below the home, the home is where the ownership checks start: the folders between it and
  // the log (.local, .local/state) are made and checked like the log's own.
  if (auto home = system::home_folder(environment)) {
    const auto relative = log_folder.lexically_relative(home->lexically_normal());
    // A log folder of /home/u/.local/state under /home/u gives the base /home/u and the rest
    // .local/state/Corvanta/sidecar.log. A relative path starting with ".." lies outside the home,
    // and the log folder itself becomes the base.
    if (!relative.empty() && relative != "." && *relative.begin() != "..")
      return SidecarLogPlace{*home, relative / below_log};
  }
  return SidecarLogPlace{log_folder, below_log};
}

std::filesystem::path sidecar_log_path() {
  auto place = sidecar_log_place();
  return place ? place->path() : std::filesystem::path();
}

std::filesystem::path older_sidecar_log_path(const std::filesystem::path& log) {
  return log.string() + ".1";
}

// Only the source is locked, as no other thread can know the new object yet. m_record is left
// behind because each write clears it first.
SidecarLog::SidecarLog(SidecarLog&& other) noexcept {
  MutexLock lock(other.m_mutex);
  m_folder = std::move(other.m_folder);
  m_name = std::move(other.m_name);
  m_file = std::move(other.m_file);
  m_size = other.m_size;
  m_limit = other.m_limit;
}

void SidecarLog::rotate() {
  struct stat status {};
  // The mode is read from the open descriptor before the rename, so the new file can be given the
  // same one.
  if (!m_folder || ::fstat(m_file.get(), &status) != 0) return;
  const std::string older = older_sidecar_log_path(m_name);
  if (::renameat(m_folder.get(), m_name.c_str(), m_folder.get(), older.c_str()) != 0) return;
  const mode_t mode = status.st_mode & 0777;
  // O_EXCL and O_NOFOLLOW make the open fail if a file or link has appeared under the name since
  // the rename.
  UniqueFd next(::openat(m_folder.get(), m_name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Without a new file the records go on into the renamed one; the next record tries again.
  if (!next) return;
  (void)::fchmod(next.get(), mode);  // the same mode whatever the umask
  m_file = std::move(next);
  m_size = 0;
}

SidecarLog SidecarLog::open(const std::filesystem::path& base, const std::filesystem::path& below,
                            std::uint64_t limit) {
  // Testing the open descriptor rather than a path means the object checked is the very one used
  // afterwards.
  const auto owned_by = [](int fd, bool root_too, auto is_kind) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !is_kind(status.st_mode)) return false;
    return status.st_uid == ::geteuid() || (root_too && status.st_uid == 0);
  };
  const auto is_dir = [](mode_t mode) { return S_ISDIR(mode); };
  const auto is_file = [](mode_t mode) { return S_ISREG(mode); };

  if (base.empty()) return SidecarLog();
  (void)::mkdir(base.c_str(), 0700);
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || !owned_by(dir.get(), true, is_dir)) return SidecarLog();
  for (const auto& name : below.parent_path()) {
    // Each component must be a plain name; ".." or "/" would lead out of the folder just checked.
    if (name.empty() || name == "." || name == ".." || name == "/") return SidecarLog();
    // An existing folder is fine; whether it may be used is checked once it is open.
    (void)::mkdirat(dir.get(), name.c_str(), 0700);
    UniqueFd next(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || !owned_by(next.get(), false, is_dir)) return SidecarLog();
    dir = std::move(next);
  }
  // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
  UniqueFd file(::openat(dir.get(), below.filename().c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0600));
  if (!file || !owned_by(file.get(), false, is_file)) return SidecarLog();
  const int flags = ::fcntl(file.get(), F_GETFL);
  // Clears only O_NONBLOCK, now that the file is known to be a regular one; O_APPEND stays set.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return SidecarLog();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return SidecarLog();
  SidecarLog log(std::move(file));
  {
    // The lock satisfies rotate() and the guarded fields. Its block ends before the return,
    // because the move constructor may run there and takes the same mutex.
    MutexLock lock(log.m_mutex);
    log.m_folder = std::move(dir);
    log.m_name = below.filename().string();
    // Bytes left by earlier runs count towards the limit.
    log.m_size = static_cast<std::uint64_t>(status.st_size);
    log.m_limit = limit;
    if (limit && log.m_size >= limit) log.rotate();
  }
  return log;
}

bool SidecarLog::has_file() const {
  MutexLock lock(m_mutex);
  return static_cast<bool>(m_file);
}

void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text) {
  MutexLock lock(log.m_mutex);
  if (!log.m_file) return;
  text = trim_trailing_white_space(text);
  std::string& record = log.m_record;
  record.clear();
  // The 4 covers "[", "] " and the line feed.
  record.reserve(tag.size() + text.size() + 4);
  record += '[';
  record += tag;
  record += "] ";
  record += text;
  record += '\n';
  // Rotating before the write keeps a record whole in one file. With a limit of 100 and 90 bytes
  // present, a record of 10 still fits and one of 11 rotates. An empty file is never rotated, so a
  // record larger than the limit is still written.
  if (log.m_limit && log.m_size > 0 && log.m_size + record.size() > log.m_limit) log.rotate();
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t written = ::write(log.m_file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // Counts what was really written, so the size stays right when a write is partial or a later
    // one fails.
    log.m_size += static_cast<std::uint64_t>(written);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace corvanta
