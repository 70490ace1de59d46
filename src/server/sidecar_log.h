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

  // Creates the parent directory (0777 before umask) and opens the file for appending,
  // creating it (0666 before umask) and never truncating. Failures leave the log without a file.
  static SidecarLog open(const std::filesystem::path& path);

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
