#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_safety.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "system/system.h"

namespace corvanta {

// Where the server log lives: the system's log folder for this user (Linux: $XDG_STATE_HOME, or
// ~/.local/state; macOS: ~/Library/Logs), then "Corvanta/sidecar.log". `base` is the home
// folder when the log lies below it, else the log folder itself; `below` is the rest.
struct SidecarLogPlace {
  std::filesystem::path base;
  std::filesystem::path below;
  std::filesystem::path path() const { return base / below; }
};
// Nothing when the user has no home folder and no absolute log folder is set: the log is then
// not written at all, rather than to a folder other users share.
std::optional<SidecarLogPlace> sidecar_log_place(
    const system::EnvironmentReader& environment = system::process_environment);
// The full path for texts that name it; empty when there is no place.
std::filesystem::path sidecar_log_path();

// The size past which the log is rotated: the build setting CORVANTA_SIDECAR_LOG_LIMIT (10 MiB).
inline constexpr std::uint64_t kSidecarLogLimit = CORVANTA_SIDECAR_LOG_LIMIT;

// The server log file: an optional open file behind a lock. Safe from any thread; each record
// goes out in one write() while the lock is held, with no buffering of its own. A record that
// would take the file past its size limit first renames it to "<name>.1" (replacing the older
// part) and starts a new file with the same mode, so the log never holds more than about twice
// the limit. A write the file system refuses (full) loses that record only; the next ones are
// written again as soon as there is room.
class SidecarLog {
 public:
  SidecarLog() = default;
  explicit SidecarLog(UniqueFd file) : m_file(std::move(file)) {}
  // Not thread-safe against concurrent writers of `other`; meant for handing the log over.
  SidecarLog(SidecarLog&& other) noexcept;
  SidecarLog& operator=(SidecarLog&&) = delete;

  // Opens `base`/`below` for appending, never truncating. A missing `base` is made, and so are
  // the folders below it, each 0700; a new file is 0600: the server's output is the user's
  // business alone. `base` must belong to this user or to root. Below it, no link is followed
  // and every folder and the file must belong to this user, so nothing another user planted on
  // the way is used. Any failure leaves the log without a file.
  // A file already at `limit` is rotated at once: what earlier runs left is kept up to the
  // limit, in the older part.
  static SidecarLog open(const std::filesystem::path& base, const std::filesystem::path& below,
                         std::uint64_t limit = kSidecarLogLimit);

  bool has_file() const;

 private:
  friend void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text);

  // Renames the file to its older part and opens a new one.
  void rotate() REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  UniqueFd m_folder GUARDED_BY(m_mutex);  // the file's folder, for the rotation
  std::string m_name GUARDED_BY(m_mutex);
  UniqueFd m_file GUARDED_BY(m_mutex);
  std::uint64_t m_size GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_limit GUARDED_BY(m_mutex) = 0;  // 0: never rotated
  std::string m_record GUARDED_BY(m_mutex);       // reused between records
};

// The name of the log's older part.
std::filesystem::path older_sidecar_log_path(const std::filesystem::path& log);

// Writes "[tag] text\n" with trailing white space removed from `text` (valid UTF-8). A write
// failure is ignored. Does nothing when the log holds no file.
void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text);

}  // namespace corvanta
