/*
 * Vets an archive entry by entry while it is unpacked: the mode check keeps no state, while the
 * budget's two counters only grow, so one budget serves one extraction, with admit_entry called
 * per header and admit_data before each block is written.
 */
#include "update/install/extraction_limits.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace corvanta {

namespace {

Error too_large(std::uint64_t limit) {
  return Error{Error::Kind::InvalidInput,
               fmt::format("the update archive unpacks to more than {} bytes", limit)};
}

}  // namespace

Result<void> check_entry_mode(std::string_view entry_path, mode_t mode) {
  // Links commonly carry mode 0777, which the group and other write test below would refuse.
  if (S_ISLNK(mode)) return {};
  if (mode & (S_ISUID | S_ISGID))
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive entry \"{}\" has the setuid or setgid bit", entry_path));
  if (mode & S_ISVTX)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive entry \"{}\" has the sticky bit", entry_path));
  if (mode & (S_IWGRP | S_IWOTH))
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive entry \"{}\" may be written by other users (mode {:04o})",
                            entry_path, mode & 07777));
  return {};
}

Result<void> ExtractionBudget::admit_entry(std::string_view entry_path,
                                           std::int64_t declared_size) {
  if (m_entries >= m_limits.max_entries)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the update archive holds more than {} entries", m_limits.max_entries));
  ++m_entries;
  if (declared_size < 0)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the archive entry \"{}\" has a negative size", entry_path));
  // Compares without reserving: only admit_data adds to m_unpacked, so a file's bytes are not
  // counted twice. The negative test must come first, as -1 would convert to 2^64-1.
  if (static_cast<std::uint64_t>(declared_size) > m_limits.max_unpacked_bytes - m_unpacked)
    return std::unexpected(too_large(m_limits.max_unpacked_bytes));
  return {};
}

Result<void> ExtractionBudget::admit_data(std::size_t bytes) {
  // m_unpacked never exceeds the limit, so the subtraction cannot wrap, as a sum could. With a
  // limit of 100 and 90 used, 10 bytes pass and 11 are refused uncounted.
  if (bytes > m_limits.max_unpacked_bytes - m_unpacked)
    return std::unexpected(too_large(m_limits.max_unpacked_bytes));
  m_unpacked += bytes;
  return {};
}

}  // namespace corvanta
