#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta {

// A delta update: what turns one installed release's bundle into the next one. Layout (the
// maker's side is tools/delta, the format is described in docs/delta-format.md):
//   8 bytes   kDeltaMagic
//   8 bytes   the header's length, unsigned little-endian
//   header    UTF-8 JSON: the new bundle's entries, the old files they read, the removed paths
//   payload   zstd frames: new files' content, and patches made against an old file
// The whole file is covered by a minisign signature that is checked before any of this is read.

inline constexpr std::string_view kDeltaMagic{"CVDELTA\x01", 8};
inline constexpr std::size_t kDeltaPreambleSize = 16;
// The header lists a few hundred files; a larger one is refused unread.
inline constexpr std::uint64_t kMaxDeltaHeaderBytes = 16ull << 20;
inline constexpr int kDeltaFormatVersion = 1;

// BLAKE2b-256 of a file's content.
inline constexpr std::size_t kFileDigestSize = 32;
using FileDigest = std::array<std::uint8_t, kFileDigestSize>;

std::string to_hex(const FileDigest& digest);
std::optional<FileDigest> digest_from_hex(std::string_view text);

// A file of the installed (old) bundle that the delta reads; it must be exactly this content.
struct DeltaOldFile {
  std::string path;
  std::uint64_t size = 0;
  FileDigest digest{};
  friend bool operator==(const DeltaOldFile&, const DeltaOldFile&) = default;
};

// A range of the payload.
struct PayloadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const PayloadRange&, const PayloadRange&) = default;
};

// One entry of the new bundle, in the order it is made (a folder before what it holds).
struct DeltaEntry {
  enum class Type { Directory, File, Link };
  // Where a file's content comes from.
  enum class Content {
    Copy,    // the old file `old_path`, unchanged
    Patch,   // a zstd frame in `range` made with the old file `old_path` as its reference prefix
    Data,    // a zstd frame in `range`, on its own
    Bsdiff,  // a bsdiff patch against `old_path`: its control, diff and extra blocks as zstd
             // frames in `control`, `range` and `extra`
  };

  std::string path;  // relative to the bundle
  Type type = Type::File;
  mode_t mode = 0;  // permission bits of files and folders
  timespec modified{};
  // Files:
  std::uint64_t size = 0;
  FileDigest digest{};
  Content content = Content::Data;
  std::string old_path;
  PayloadRange range;
  PayloadRange control;
  PayloadRange extra;
  // Links:
  std::string target;
};

struct DeltaHeader {
  std::string identifier;
  std::string from;      // the version the delta applies to
  std::string to;        // the version it makes
  std::string platform;  // "linux-x86_64"
  std::vector<DeltaOldFile> old_files;
  std::vector<DeltaEntry> entries;
  std::vector<std::string> removed;  // old paths the new bundle no longer has
};

struct DeltaLimits {
  std::uint64_t max_unpacked_bytes = 1ull << 30;
  std::uint64_t max_entries = 100'000;
};

struct ParsedDelta {
  DeltaHeader header;
  std::string_view payload;  // a view into the bytes handed to parse_delta
};

// Whether `bytes` start like a delta (gzip archives start with 1f 8b, so the two never meet).
bool is_delta(std::string_view bytes);

// Reads a delta whose signature was verified. Refused, with a text naming the fault: a wrong
// magic or format, a header larger than its limit or than the file, JSON that is not the
// header's shape, a path that is absolute, empty or holds "", "." or ".." components, a path
// twice, a link whose target could leave the bundle, a mode with setuid, setgid, sticky or
// group/other write bits, a file whose content names an old file the header does not list or a
// range outside the payload, and more entries or bytes than `limits` allow.
Result<ParsedDelta> parse_delta(std::string_view bytes, const DeltaLimits& limits = {});

// The header as JSON text, and the file's first bytes before it (magic and length).
std::string format_delta_header(const DeltaHeader& header);
std::string delta_preamble(std::uint64_t header_size);

// A bundle-relative path as the delta may name it: not empty, not absolute, no empty, "." or
// ".." component, no NUL byte, at most 4096 bytes.
Result<void> check_delta_path(std::string_view path);

}  // namespace corvanta
