/*
 * Builds a delta update from two gzip-compressed tar archives of the same application. Both
 * archives are read fully into memory, and each file of the new one is then matched against the
 * old one: identical content becomes a copy, a changed file at the same path becomes a patch, and
 * the rest is stored compressed. Compressed pieces are appended to one payload while the header
 * records their offsets, so the order in which frames are added fixes the file's layout. The
 * preamble comes last in the making but first in the output, because it depends on the length of
 * the header text.
 */
#include "make_delta.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/semantic_version.h"
#include "base/try.h"
#include "update/delta/delta_format.h"
#include "update/install/archive_paths.h"
#include "update/install/bundle_marker.h"

namespace corvanta::delta_tool {

namespace {

namespace fs = std::filesystem;

// bsdiff holds about 17 times the old file in memory while it diffs; above this size a changed
// file travels as a zstd patch only.
constexpr std::size_t kMaxBsdiffBytes = 512u << 20;

// New files' frames keep the window the install decodes them with.
constexpr int kMaxDataWindowLog = 24;

// One archive member with its whole content in memory. The digest is filled in for files alone;
// folders and links keep all zeros, so check the type before comparing digests.
struct Entry {
  std::string path;  // without the bundle's own folder
  DeltaEntry::Type type = DeltaEntry::Type::File;
  mode_t mode = 0;
  timespec modified{};
  std::string content;  // files
  std::string target;   // links
  FileDigest digest{};
};

// `by_path` stores positions and not pointers, since `entries` moves its elements as it grows
// during reading. An empty marker identifier means that no marker file has been met yet.
struct Bundle {
  std::vector<Entry> entries;  // archive order
  std::map<std::string, std::size_t> by_path;
  BundleMarker marker;
};

// Unkeyed BLAKE2b with the length of FileDigest. libsodium must be initialised first, which
// make_delta does before it reads an archive.
FileDigest digest_of(std::string_view data) {
  FileDigest digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return digest;
}

// Turns an archive into a Bundle, or fails with a message that names the file. Paths go through
// the same strip functions that the install code provides, so entries are named relative to the
// bundle and paths that escape it stop the run.
Result<Bundle> read_bundle(const std::string& file) {
  auto unreadable = [&](std::string_view why) {
    return fail(Error::Kind::InvalidInput, fmt::format("cannot read {}: {}", file, why));
  };
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
    return unreadable(archive_error_string(reader.get()));
  Bundle bundle;
  std::map<std::string, std::string> hardlinks;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings still deliver a usable entry and are let through; ARCHIVE_FAILED and ARCHIVE_FATAL
    // have values below ARCHIVE_WARN.
    if (status < ARCHIVE_WARN) return unreadable(archive_error_string(reader.get()));
    // libarchive reads an uncompressed tar even when gzip is the one filter enabled, so the
    // compression is checked explicitly. The filter is known once the first header has been read.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return unreadable("it is not gzip-compressed");
    const char* raw = archive_entry_pathname(entry);
    auto rest = strip_bundle_component(raw ? raw : "");
    if (!rest) return unreadable(rest.error().message);
    // This is the bundle's own folder, which has no path inside the bundle and gets no entry.
    if (rest->empty()) continue;
    Entry out;
    out.path = *rest;
    out.mode = archive_entry_perm(entry) & 07777;
    out.modified = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    // A hard link is tested for before the file type, because its content is taken from the entry
    // it names. The target must come earlier in the archive. A link to another link works too,
    // since the first one has already become a file with content.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = strip_hardlink_target(hardlink);
      if (!target) return unreadable(target.error().message);
      auto found = bundle.by_path.find(*target);
      if (found == bundle.by_path.end())
        return unreadable(fmt::format("the link \"{}\" names no earlier file", out.path));
      // The rebuild makes a file of its own with the same content.
      out.type = DeltaEntry::Type::File;
      out.content = bundle.entries[found->second].content;
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: out.type = DeltaEntry::Type::Directory; break;
        case AE_IFLNK:
          out.type = DeltaEntry::Type::Link;
          out.target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
          break;
        case AE_IFREG: {
          out.type = DeltaEntry::Type::File;
          const la_int64_t size = archive_entry_size(entry);
          // Sized up front from the header and then filled in place; a negative size counts as
          // empty.
          out.content.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
          std::size_t filled = 0;
          // archive_read_data may return less than was asked for, so it is called until the buffer
          // is full. A return of 0 before that point means the data ended early.
          while (filled < out.content.size()) {
            const la_ssize_t n = archive_read_data(reader.get(), out.content.data() + filled,
                                                   out.content.size() - filled);
            if (n < 0) return unreadable(archive_error_string(reader.get()));
            if (n == 0) return unreadable("it ends inside a file");
            filled += static_cast<std::size_t>(n);
          }
          break;
        }
        default: return unreadable(fmt::format("\"{}\" is not a file, folder or link", out.path));
      }
    }
    // Done here, after both branches, so that files made from hard links get a digest as well.
    if (out.type == DeltaEntry::Type::File) out.digest = digest_of(out.content);
    if (out.path == kBundleMarkerName && out.type == DeltaEntry::Type::File) {
      auto marker = parse_bundle_marker(out.content);
      if (!marker) return unreadable(marker.error().message);
      bundle.marker = *marker;
    }
    // The size before the push is the index the entry is about to get, so this must run before
    // push_back. A repeated path is refused because the map could refer to just one of the two.
    if (!bundle.by_path.emplace(out.path, bundle.entries.size()).second)
      return unreadable(fmt::format("it holds \"{}\" twice", out.path));
    bundle.entries.push_back(std::move(out));
  }
  if (bundle.marker.identifier.empty())
    return fail(Error::Kind::InvalidInput,
                fmt::format("{} is not a bundle archive: it has no {}", file, kBundleMarkerName));
  return bundle;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Smallest power of two that covers `size`, as an exponent: 1025 gives bit_width(1024) = 11, a
// window of 2048 bytes, and exactly 1 MiB gives 20. The floor of 10 is zstd's minimum and also
// keeps size 0 away from the subtraction, which would wrap around.
int window_log_for(std::uint64_t size) {
  const int bits = size <= 1024 ? 10 : static_cast<int>(std::bit_width(size - 1));
  return std::min(bits, 31);  // zstd's largest window on 64-bit systems
}

// One zstd frame of `data`; with `reference`, made against it as a prefix the decoder supplies
// (the old file), with a window reaching from the frame's end back over the whole reference and
// long-distance matching to find what moved.
Result<std::string> compress(std::string_view data, std::optional<std::string_view> reference,
                             int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
  // zstd returns either a result or an error code in the same size_t, so its return values pass
  // through here before they are used.
  auto check = [](std::size_t status) -> Result<void> {
    if (ZSTD_isError(status)) return fail(Error::Kind::Other, ZSTD_getErrorName(status));
    return {};
  };
  TRY(check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)));
  TRY(check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0)));
  if (reference) {
    // The window must span both inputs, or the start of the reference would be out of reach by the
    // end of the data. With 5 MiB old and 3 MiB new the sum is 8 MiB, which gives 23.
    TRY(check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                                     window_log_for(data.size() + reference->size()))));
    TRY(check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1)));
    // zstd keeps a pointer to the prefix and not a copy, and uses it for the next frame alone. The
    // reference must stay alive until ZSTD_compress2 returns.
    TRY(check(ZSTD_CCtx_refPrefix(context.get(), reference->data(), reference->size())));
  } else {
    // Capped at 24, a window of 16 MiB. Larger data still compresses, but matches reach back no
    // further than that, and the decoder needs no bigger buffer.
    TRY(check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                                     std::min(window_log_for(data.size()), kMaxDataWindowLog))));
  }
  TRY(check(ZSTD_CCtx_setPledgedSrcSize(context.get(), data.size())));
  // ZSTD_compressBound is the worst case for this input, so a single call has room to finish. The
  // surplus is cut off below.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
  // Must come before the resize: an error code read as a length would be an enormous number.
  TRY(check(size));
  out.resize(size);
  return out;
}

// Returns an empty string on failure. mkdtemp replaces the X's inside `pattern` itself and creates
// the folder for the current user alone. An empty TMPDIR counts as unset.
std::string temporary_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvanta-delta-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

Result<void> put_file(const std::string& path, std::string_view data) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file || std::fwrite(data.data(), 1, data.size(), file.get()) != data.size())
    return fail(Error::Kind::Io, fmt::format("cannot write {}", path));
  return {};
}

Result<std::string> get_file(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(Error::Kind::Io, fmt::format("cannot read {}", path));
  std::string data;
  char block[65536];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) data.append(block, n);
  return data;
}

// Unpacks one complete bzip2 stream. Anything but a proper end of stream is an error, and an empty
// block is still a stream, which decodes to an empty string.
Result<std::string> bunzip(std::string_view data) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    return fail(Error::Kind::Other, "bzip2 could not be initialised");
  std::string out;
  char block[1 << 16];
  // bzlib declares its input pointer without const but does not write through it.
  stream.next_in = const_cast<char*>(data.data());
  stream.avail_in = static_cast<unsigned>(data.size());
  int status = BZ_OK;
  while (status == BZ_OK) {
    stream.next_out = block;
    stream.avail_out = sizeof block;
    status = BZ2_bzDecompress(&stream);
    out.append(block, sizeof block - stream.avail_out);
    // With cut-off input bzlib goes on returning BZ_OK without producing anything. Leaving when
    // the input is used up and the round gave no output avoids an endless loop, and the status
    // check below then reports the patch as corrupt.
    if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out == sizeof block) break;
  }
  // Released before the status is judged, so the failing path frees the decoder too.
  BZ2_bzDecompressEnd(&stream);
  if (status != BZ_STREAM_END)
    return fail(Error::Kind::InvalidInput, "bsdiff wrote a corrupt patch");
  return out;
}

// Reads bsdiff's number format: eight bytes, lowest first, with the top bit as a sign and not
// two's complement. The bytes 2c 01 00 00 00 00 00 00 give 300, and with 80 as the last byte they
// give -300.
std::int64_t bsdiff_number(const char* bytes) {
  std::uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) magnitude = magnitude << 8 | static_cast<unsigned char>(bytes[i]);
  const bool negative = magnitude >> 63;
  magnitude &= ~(1ull << 63);
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// The three blocks of a bsdiff patch (control, diff, extra), made by Debian's bsdiff and
// unpacked from its bzip2 so the delta can carry them as zstd frames, which the install decodes
// several times faster.
struct BsdiffBlocks {
  std::string control, diff, extra;
};

// Runs the external bsdiff program on two temporary files and takes its patch apart. The program
// must be on the PATH; if it cannot be found, the shell's non-zero status leads to the same error
// as a failed run.
Result<BsdiffBlocks> run_bsdiff(std::string_view old_content, std::string_view new_content) {
  const std::string folder = temporary_folder();
  if (folder.empty()) return fail(Error::Kind::Io, "cannot make a temporary folder");
  // Removes the folder on whichever return is taken, including the early ones inside TRY. Errors
  // are ignored because a destructor has nobody to report them to.
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};
  TRY(put_file(folder + "/old", old_content));
  TRY(put_file(folder + "/new", new_content));
  // The quotes keep a folder name with spaces in one piece. The program's output is discarded, so
  // the message below is what the user gets to see.
  const std::string command =
      fmt::format("bsdiff '{0}/old' '{0}/new' '{0}/patch' >/dev/null 2>&1", folder);
  if (std::system(command.c_str()) != 0)
    return fail(Error::Kind::Other, "bsdiff failed (is the bsdiff package installed?)");
  const std::string patch = TRY(get_file(folder + "/patch"));
  // The header takes 32 bytes: the magic, the packed control length at 8, the packed diff length
  // at 16 and the new size at 24, which is not needed here. Checking the size first also keeps
  // `patch.size() - 32` from wrapping below.
  if (patch.size() < 32 || !patch.starts_with("BSDIFF40"))
    return fail(Error::Kind::InvalidInput, "bsdiff wrote a corrupt patch");
  const std::int64_t control_length = bsdiff_number(patch.data() + 8);
  const std::int64_t diff_length = bsdiff_number(patch.data() + 16);
  // Negative lengths are ruled out before the cast to unsigned, and two values below 2^63 cannot
  // overflow the unsigned sum. In a patch of 1000 bytes the body has 968; with control 100 and
  // diff 700 the extra block is the remaining 168.
  if (control_length < 0 || diff_length < 0 ||
      static_cast<std::uint64_t>(control_length) + static_cast<std::uint64_t>(diff_length) >
          patch.size() - 32)
    return fail(Error::Kind::InvalidInput, "bsdiff wrote a corrupt patch");
  const std::string_view body = std::string_view(patch).substr(32);
  BsdiffBlocks blocks;
  blocks.control = TRY(bunzip(body.substr(0, static_cast<std::size_t>(control_length))));
  blocks.diff = TRY(bunzip(body.substr(static_cast<std::size_t>(control_length),
                                       static_cast<std::size_t>(diff_length))));
  blocks.extra = TRY(bunzip(body.substr(static_cast<std::size_t>(control_length + diff_length))));
  return blocks;
}

// Writes the parts one after another to a ".partial" file and renames it, so `path` never shows a
// half-written delta. The "x" mode makes opening fail if the partial file already exists, and in
// that case the existing file is left alone.
Result<void> write_file(const std::string& path, const std::vector<std::string_view>& parts) {
  const std::string temporary = path + ".partial";
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(temporary.c_str(), "wbx"),
                                                     &std::fclose);
  if (!file) return fail(Error::Kind::Io, fmt::format("cannot write {}", temporary));
  for (auto part : parts)
    if (std::fwrite(part.data(), 1, part.size(), file.get()) != part.size()) {
      // Closes the file before it is deleted; the pointer is then empty and is not closed a second
      // time.
      file.reset();
      std::remove(temporary.c_str());
      return fail(Error::Kind::Io, fmt::format("cannot write {}", temporary));
    }
  // Closed by hand because fclose flushes the last buffer and can fail, a result the deleter would
  // drop. release() prevents a double close, and a failed close skips the rename.
  if (std::fclose(file.release()) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return fail(Error::Kind::Io, fmt::format("cannot write {}", path));
  }
  return {};
}

}  // namespace

Result<MadeDelta> make_delta(const std::string& old_archive, const std::string& new_archive,
                             const std::string& out, int level) {
  // libsodium returns 1 when it was already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return fail(Error::Kind::Other, "libsodium could not be initialised");
  const Bundle old_bundle = TRY(read_bundle(old_archive));
  const Bundle new_bundle = TRY(read_bundle(new_archive));
  if (old_bundle.marker.identifier != new_bundle.marker.identifier)
    return fail(Error::Kind::InvalidInput,
                fmt::format("{} is an archive of another application ({}), not of {}", old_archive,
                            old_bundle.marker.identifier, new_bundle.marker.identifier));
  const auto from = TRY(parse_semantic_version(old_bundle.marker.version));
  const auto to = TRY(parse_semantic_version(new_bundle.marker.version));
  // Equal versions are refused as well as a downgrade: from 2.1.0 to 2.1.0 is not newer.
  if (!is_newer(to, from))
    return fail(Error::Kind::InvalidInput,
                fmt::format("{} holds version {}, which is not older than {}", old_archive,
                            old_bundle.marker.version, new_bundle.marker.version));

  DeltaHeader header{.identifier = new_bundle.marker.identifier,
                     .from = old_bundle.marker.version,
                     .to = new_bundle.marker.version,
                     .platform = "linux-x86_64"};
  // Finds moved files by content. When several old files are identical, emplace keeps the first in
  // archive order. The pointers stay valid because old_bundle is const and outlives the map.
  std::map<FileDigest, const Entry*> old_by_digest;
  for (const auto& entry : old_bundle.entries)
    if (entry.type == DeltaEntry::Type::File) old_by_digest.emplace(entry.digest, &entry);
  // Keyed by path, so an old file that serves several new entries is listed once in the header.
  std::map<std::string, const Entry*> old_used;
  std::vector<std::string> frames;
  std::uint64_t payload_size = 0;
  // Takes the running total as the offset before adding the new length. Frames of 100 and then 40
  // bytes get {0, 100} and {100, 40}, counted from the start of the payload. The frames must
  // therefore be written in this same order.
  auto add_frame = [&](std::string frame) {
    PayloadRange range{payload_size, frame.size()};
    payload_size += frame.size();
    frames.push_back(std::move(frame));
    return range;
  };

  for (const auto& entry : new_bundle.entries) {
    DeltaEntry out_entry{.path = entry.path,
                         .type = entry.type,
                         .mode = entry.mode,
                         .modified = entry.modified,
                         .target = entry.target};
    if (entry.type == DeltaEntry::Type::File) {
      out_entry.size = entry.content.size();
      out_entry.digest = entry.digest;
      const auto same_path = old_bundle.by_path.find(entry.path);
      // Null when the path is new or was a folder or link before, since those have no content to
      // patch against.
      const Entry* old_same =
          same_path != old_bundle.by_path.end() &&
                  old_bundle.entries[same_path->second].type == DeltaEntry::Type::File
              ? &old_bundle.entries[same_path->second]
              : nullptr;
      if (auto found = old_by_digest.find(entry.digest); found != old_by_digest.end()) {
        // Unchanged (or moved): copied from the installed bundle, not stored.
        const Entry* source =
            old_same && old_same->digest == entry.digest ? old_same : found->second;
        out_entry.content = DeltaEntry::Content::Copy;
        out_entry.old_path = source->path;
        old_used.emplace(source->path, source);
      } else if (old_same && !old_same->content.empty() && !entry.content.empty()) {
        // Two patch forms, the smaller kept: bsdiff wins on relinked programs (its diff block
        // absorbs moved addresses), zstd's long-range matching against the old file can win
        // on data.
        std::string patch = TRY(compress(entry.content, old_same->content, level));
        std::string control, diff, extra;
        // The larger of the two files decides, so a small file that grew beyond the limit skips
        // bsdiff as well.
        const bool try_bsdiff =
            std::max(old_same->content.size(), entry.content.size()) <= kMaxBsdiffBytes;
        if (try_bsdiff) {
          const BsdiffBlocks blocks = TRY(run_bsdiff(old_same->content, entry.content));
          // The three blocks become separate frames without a reference, so the install can decode
          // them with the ordinary window.
          control = TRY(compress(blocks.control, std::nullopt, level));
          diff = TRY(compress(blocks.diff, std::nullopt, level));
          extra = TRY(compress(blocks.extra, std::nullopt, level));
        }
        out_entry.old_path = old_same->path;
        // A tie keeps the zstd patch. Blocks of 2,000, 30,000 and 5,000 bytes make 37,000 and win
        // against a patch of 41,000.
        if (try_bsdiff && control.size() + diff.size() + extra.size() < patch.size()) {
          out_entry.content = DeltaEntry::Content::Bsdiff;
          out_entry.control = add_frame(std::move(control));
          // For the bsdiff form `range` holds the diff block, while `control` and `extra` have
          // fields of their own.
          out_entry.range = add_frame(std::move(diff));
          out_entry.extra = add_frame(std::move(extra));
        } else {
          out_entry.content = DeltaEntry::Content::Patch;
          out_entry.range = add_frame(std::move(patch));
        }
        // Both patch forms read the old file, so it has to appear in the header's list of old
        // files.
        old_used.emplace(old_same->path, old_same);
      } else {
        // Reached when no old file has this content and there is nothing to patch: the path had no
        // file before, or one side is empty.
        out_entry.content = DeltaEntry::Content::Data;
        out_entry.range = add_frame(TRY(compress(entry.content, std::nullopt, level)));
      }
    }
    header.entries.push_back(std::move(out_entry));
  }
  // Records path, size and digest of the old files that copies and patches read, in path order
  // because the map is sorted.
  for (const auto& [path, entry] : old_used)
    header.old_files.push_back({path, entry->content.size(), entry->digest});
  // A path that still exists but changed its type, say from file to link, is not listed here, as
  // the new bundle holds that name.
  for (const auto& entry : old_bundle.entries)
    if (!new_bundle.by_path.contains(entry.path)) header.removed.push_back(entry.path);

  const std::string header_text = format_delta_header(header);
  const std::string preamble = delta_preamble(header_text.size());
  // The parts are views, so the preamble, the header text and the frames must stay alive and
  // unchanged until write_file is done.
  std::vector<std::string_view> parts{preamble, header_text};
  for (const auto& frame : frames) parts.emplace_back(frame);
  TRY(write_file(out, parts));
  // The reported size is that of the whole output file: preamble, header and payload together.
  return MadeDelta{header.from, header.to, preamble.size() + header_text.size() + payload_size};
}

}  // namespace corvanta::delta_tool
