#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace corvanta {

// `HOME`/Library/Logs/Corvanta/sidecar.log; "/tmp" stands in for a `HOME` that is unset or not
// UTF-8, and an empty `HOME` yields a relative path.
std::filesystem::path sidecar_log_path();
// The same rule for a given value of `HOME` (nullptr: unset).
std::filesystem::path sidecar_log_path_for(const char* home);

// The log path is a base folder (`HOME`, "/tmp", or empty for the working directory) and the
// log's own folders and file below it.
std::filesystem::path sidecar_log_base_for(const char* home);
inline const std::filesystem::path kSidecarLogBelowBase = "Library/Logs/Corvanta/sidecar.log";

// `text` (valid UTF-8) without its trailing characters of the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view text);

// The server log file: an optional open file behind a lock. Safe from any thread; each record
// goes out in one write() while the lock is held, with no buffering of its own.
class SidecarLog {
 public:
  SidecarLog() = default;
  explicit SidecarLog(UniqueFd file) : m_file(std::move(file)) {}
  // Not thread-safe against concurrent writers of `other`; meant for handing the log over.
  SidecarLog(SidecarLog&& other) noexcept;
  SidecarLog& operator=(SidecarLog&&) = delete;

  // Opens `base`/`below` for appending, creating its folders (0777 before umask) and the file
  // (0666 before umask), never truncating. `base` must belong to this user or to root. Below
  // it, no link is followed and every folder and the file must belong to this user: with
  // `HOME` unset the log lives in the shared /tmp, where another user may have made them
  // first. Any failure leaves the log without a file.
  static SidecarLog open(const std::filesystem::path& base, const std::filesystem::path& below);

  bool has_file() const;

 private:
  friend void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text);

  std::mutex m_mutex;
  UniqueFd m_file;
  std::string m_record;  // reused between records; guarded by m_mutex
};

// Writes "[tag] text\n" with trailing white space removed from `text` (valid UTF-8). A write
// failure is ignored. Does nothing when the log holds no file.
void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text);

}  // namespace corvanta
