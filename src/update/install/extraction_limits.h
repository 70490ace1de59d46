#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// The unpacked size of an update is capped at 1 GiB. The staging folder lies beside the
// installed bundle, so for a system-wide copy it fills the root file system: the cap keeps a
// small archive (gzip reaches 1000:1 on zeros) from filling the disk before anything notices.
// Today's bundle unpacks to about 1.2 MiB and a real server with its assets to a few hundred
// MiB at most; 1 GiB leaves that margin while staying below the free space of a usable system.
inline constexpr std::uint64_t kMaxUnpackedBytes = 1ull << 30;

// Each entry costs an inode even when empty; a bundle holds a few hundred files at most.
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;

struct ExtractionLimits {
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entries = kMaxArchiveEntries;
};

// Refuses permission bits a bundle never needs and that would outlive the install: setuid and
// setgid (a system-wide install runs as root), the sticky bit, and write access for the group
// or others (anyone could then change code the application runs). `mode` holds the entry's
// type and permission bits; the permissions of symbolic links are not used and not checked.
Result<void> check_entry_mode(std::string_view entry_path, mode_t mode);

// Counts what an extraction has written and refuses the entry or the block that would cross a
// limit. The declared size of an entry is checked before its data, the data as it is written,
// so an archive that lies about sizes is still stopped.
class ExtractionBudget {
 public:
  explicit ExtractionBudget(ExtractionLimits limits = {}) : m_limits(limits) {}

  Result<void> admit_entry(std::string_view entry_path, std::int64_t declared_size);
  Result<void> admit_data(std::size_t bytes);

  std::uint64_t unpacked_bytes() const { return m_unpacked; }
  std::uint64_t entries() const { return m_entries; }

 private:
  ExtractionLimits m_limits;
  std::uint64_t m_unpacked = 0;
  std::uint64_t m_entries = 0;
};

}  // namespace corvanta
