/*
 * Checks the installed files a delta builds on and makes the new bundle from them in a staging
 * folder. The rebuild walks the header's entries in order, making folders, links and files; a
 * file's bytes come from an old file, a zstd frame, a zstd patch against an old file or a bsdiff
 * patch. Each of these four ways returns the digest of the bytes it produced, and the file is
 * accepted when digest and size match the entry. Folder modes and times wait until all entries
 * exist. After a failure, what was made so far stays in the staging folder for the caller to deal
 * with.
 */
#include "update/install/delta_rebuild.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/try.h"
#include "base/unique_fd.h"
#include "update/install/bundle_folder.h"
#include "update/install/extraction_limits.h"

namespace corvanta {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// 1 MiB, the block in which files are read, decoded, patched and hashed.
constexpr std::size_t kBufferSize = 1 << 20;
// New files are compressed with a window of at most 16 MiB (the maker's setting), so decoding
// one never holds more than that.
constexpr int kMaxDataWindowLog = 24;
// A patch's window covers the old file and the new one; zstd's limit on 64-bit systems.
constexpr int kMaxPatchWindowLog = 31;

// Takes the errno value as an argument, so callers must pass it before another call can change it.
Error entry_error(std::string_view path, int error_number) {
  return Error{Error::Kind::Io, fmt::format("the delta entry \"{}\" cannot be made: {}", path,
                                            errno_text(error_number))};
}

Error digest_mismatch(std::string_view path) {
  return Error{
      Error::Kind::InvalidInput,
      fmt::format("the file \"{}\" rebuilt from the delta does not match its digest", path)};
}

// The folder holding `path` below `root_fd`; see walk_folders.
Result<UniqueFd> open_parent(int root_fd, const std::vector<std::string>& parts, bool create,
                             std::string_view path) {
  // Leaves out the last component, which the caller handles itself: for the parts "lib" and "a.so"
  // only "lib" is walked. The test for an empty list keeps size() - 1 from wrapping around.
  const auto above = std::span(parts).first(parts.empty() ? 0 : parts.size() - 1);
  auto folder = walk_folders(root_fd, above, create);
  if (!folder) return std::unexpected(entry_error(path, folder.error()));
  return std::move(*folder);
}

// An old file of the installed bundle, opened for reading without following a link.
Result<UniqueFd> open_old_file(int bundle_fd, std::string_view path, struct stat& info) {
  // The path must have at least one component, since parts.back() names the file to open.
  const auto parts = path_components(path);
  const UniqueFd parent = TRY(open_parent(bundle_fd, parts, false, path));
  UniqueFd fd(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The type and size come from the open descriptor, not from the path, so `info` describes the
  // very file that the caller goes on to read. A failed open, a failed fstat and a wrong file type
  // share one error.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(Error::Kind::NotFound,
                fmt::format("the installed file \"{}\" is missing or not a regular file", path));
  return fd;
}

// An unkeyed BLAKE2b hash from libsodium, fed in pieces. An object serves for one file: after
// finish() it takes no more data.
class Hasher {
 public:
  // BLAKE2b mixes the output length into the hash, so another length would give a different digest
  // and not just a shorter one. The delta's digests must have been made with the same length.
  Hasher() { crypto_generichash_init(&m_state, nullptr, 0, kFileDigestSize); }
  void update(const void* data, std::size_t size) {
    crypto_generichash_update(&m_state, static_cast<const unsigned char*>(data), size);
  }
  FileDigest finish() {
    FileDigest digest{};
    crypto_generichash_final(&m_state, digest.data(), digest.size());
    return digest;
  }

 private:
  crypto_generichash_state m_state{};
};

// Goes on after short writes until all bytes are out. A write that returns 0 is reported as EIO,
// as retrying it could loop for ever. A size of 0 succeeds at once, which the decoder needs when a
// step yields no output.
Result<void> write_all(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(entry_error(path, n < 0 ? errno : EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads `fd` to its end through a fixed buffer, handing each block to `sink`.
template <typename Sink>
Result<std::uint64_t> stream_file(int fd, std::string_view path, Sink&& sink) {
  // The total counts the bytes read, and an error from `sink` ends the reading at once. The buffer
  // is reused for each block, so `sink` must not keep the pointer.
  std::vector<char> buffer(kBufferSize);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(entry_error(path, errno));
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
    TRY(sink(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Owns one mmap region and unmaps it when destroyed. mmap refuses a length of 0, so an empty file
// is not mapped at all: ok() still holds and data() is null, which callers may pass on together
// with a size of 0.
struct Mapping {
  void* address = MAP_FAILED;
  std::size_t size = 0;
  Mapping(int fd, std::size_t length, int protection, int flags) : size(length) {
    if (length > 0) address = ::mmap(nullptr, length, protection, flags, fd, 0);
  }
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return size == 0 || address != MAP_FAILED; }
  char* data() const { return size == 0 ? nullptr : static_cast<char*>(address); }
};

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

Error decode_error(std::string_view path, std::size_t code) {
  return Error{Error::Kind::InvalidInput,
               fmt::format("the delta's data for \"{}\" cannot be decoded: {}", path,
                           ZSTD_getErrorName(code))};
}

// Hashes the bytes while copying them, so the old file is read once. The length is not tested
// here; make_file compares the finished file's size with the entry.
Result<FileDigest> copy_old(int bundle_fd, const DeltaEntry& entry, int out) {
  struct stat info {};
  const UniqueFd in = TRY(open_old_file(bundle_fd, entry.old_path, info));
  Hasher hasher;
  TRY(stream_file(in.get(), entry.path, [&](const char* data, std::size_t size) -> Result<void> {
    hasher.update(data, size);
    return write_all(out, data, size, entry.path);
  }));
  return hasher.finish();
}

// Decodes one frame as a stream, so memory is bounded by the window limit and one buffer, not by
// the file's size.
Result<FileDigest> decode_data(std::string_view frame, const DeltaEntry& entry, int out) {
  DCtx context(ZSTD_createDCtx());
  if (!context) return fail(Error::Kind::Other, "failed to create the zstd decoder");
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxDataWindowLog);
  std::vector<char> buffer(kBufferSize);
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  Hasher hasher;
  std::uint64_t written = 0;
  // Any value but 0 would do to enter the loop. zstd returns 0 when the frame is fully decoded and
  // flushed.
  std::size_t status = 1;
  while (status != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    status = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(status)) return std::unexpected(decode_error(entry.path, status));
    // Tested before writing, so the output never grows past the entry's size. `written` is at most
    // entry.size, so the subtraction cannot wrap: for a size of 1500000 and a first block of
    // 1048576, at most 451424 more bytes are accepted.
    if (output.pos > entry.size - written) return std::unexpected(digest_mismatch(entry.path));
    written += output.pos;
    hasher.update(buffer.data(), output.pos);
    TRY(write_all(out, buffer.data(), output.pos, entry.path));
    // With the input used up, a full output buffer may mean that the decoder still holds data, so
    // the loop goes round again. Room left in the buffer means that it has nothing more to give
    // and the frame was cut short.
    if (status != 0 && input.pos == input.size && output.pos < output.size)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the delta's data for \"{}\" ends early", entry.path));
  }
  // Refuses bytes left over after the frame, including a second frame, and an output shorter than
  // the entry promises.
  if (input.pos != input.size || written != entry.size)
    return std::unexpected(digest_mismatch(entry.path));
  return hasher.finish();
}

// The new file is sized, mapped and decoded into in one call, with the old file mapped as the
// frame's reference prefix: the decoder needs both whole and addressable, and mappings give it
// that without heap memory (the kernel pages them in and out as it needs). The old file was
// checked against its digest just before; if it changes under the mapping, the new file's digest
// catches it.
Result<FileDigest> decode_patch(int bundle_fd, std::string_view frame, const DeltaEntry& entry,
                                int out) {
  // The frame must state its content size, and it must be the entry's. An unknown size or an
  // unreadable header comes back as a huge special value, which does not match, so the file is
  // sized only after this test.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != entry.size) return std::unexpected(digest_mismatch(entry.path));
  struct stat info {};
  const UniqueFd old = TRY(open_old_file(bundle_fd, entry.old_path, info));
  // The file must have its full length before it is mapped: touching a mapped page beyond the end
  // of the file raises SIGBUS.
  if (::ftruncate(out, static_cast<off_t>(entry.size)) != 0)
    return std::unexpected(entry_error(entry.path, errno));
  const Mapping reference(old.get(), static_cast<std::size_t>(info.st_size), PROT_READ,
                          MAP_PRIVATE);
  // MAP_SHARED carries the decoder's writes into the file. With PROT_WRITE it needs a descriptor
  // open for both reading and writing, which is why make_file opens with O_RDWR.
  const Mapping target(out, entry.size, PROT_READ | PROT_WRITE, MAP_SHARED);
  if (!reference.ok() || !target.ok()) return std::unexpected(entry_error(entry.path, errno));
  if (reference.size > 0) (void)::madvise(reference.address, reference.size, MADV_SEQUENTIAL);
  if (target.size > 0) (void)::madvise(target.address, target.size, MADV_SEQUENTIAL);

  DCtx context(ZSTD_createDCtx());
  if (!context) return fail(Error::Kind::Other, "failed to create the zstd decoder");
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxPatchWindowLog);
  // The prefix is referenced, not copied, and holds for the next frame only. `reference` must
  // therefore stay mapped through the decoding; it is declared before the context and so outlives
  // it.
  std::size_t status = ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size);
  if (!ZSTD_isError(status))
    status =
        ZSTD_decompressDCtx(context.get(), target.data(), target.size, frame.data(), frame.size());
  if (ZSTD_isError(status)) return std::unexpected(decode_error(entry.path, status));
  // On success the status is the number of bytes decoded, which must fill the mapping exactly.
  if (status != entry.size) return std::unexpected(digest_mismatch(entry.path));
  Hasher hasher;
  // The digest is taken in blocks, releasing each block of the mapping once hashed.
  for (std::size_t at = 0; at < target.size; at += kBufferSize) {
    const std::size_t length = std::min(kBufferSize, target.size - at);
    hasher.update(target.data() + at, length);
  }
  return hasher.finish();
}

// Reads a zstd frame of the payload as a stream, a bounded block at a time.
class FrameReader {
 public:
  // The reader keeps pointers into `frame` and `path`, so both must outlive it. A context that
  // could not be created is reported by the first refill, since a constructor cannot return a
  // Result.
  FrameReader(std::string_view frame, std::string_view path)
      : m_input{frame.data(), frame.size(), 0}, m_path(path), m_buffer(kBufferSize) {
    m_context.reset(ZSTD_createDCtx());
    if (m_context) ZSTD_DCtx_setParameter(m_context.get(), ZSTD_d_windowLogMax, kMaxDataWindowLog);
  }

  // Fills `out` completely, or fails when the frame ends first.
  Result<void> read(char* out, std::size_t size) {
    while (size > 0) {
      // The buffer is refilled only when it is drained, because refill overwrites it from the
      // start. One call may span several refills, and bytes left over serve the next call.
      if (m_start == m_end) TRY(refill());
      const std::size_t n = std::min(size, m_end - m_start);
      std::copy_n(m_buffer.data() + m_start, n, out);
      m_start += n;
      out += n;
      size -= n;
    }
    return {};
  }

  // The whole frame was read.
  bool at_end() const { return m_start == m_end && m_done; }

 private:
  // Returns with at least one byte in the buffer, or fails.
  Result<void> refill() {
    if (!m_context) return fail(Error::Kind::Other, "failed to create the zstd decoder");
    // A decoding step may use input without giving output, so it is repeated until bytes come out.
    // The loop ends without any when the frame is finished or when the input runs out before the
    // frame does; both mean that the patch asks for more than the frame holds.
    while (!m_done) {
      ZSTD_outBuffer output{m_buffer.data(), m_buffer.size(), 0};
      const std::size_t status = ZSTD_decompressStream(m_context.get(), &output, &m_input);
      if (ZSTD_isError(status)) return std::unexpected(decode_error(m_path, status));
      m_done = status == 0;
      m_start = 0;
      m_end = output.pos;
      if (m_end > 0) return {};
      if (!m_done && m_input.pos == m_input.size) break;
    }
    return fail(Error::Kind::InvalidInput,
                fmt::format("the delta's patch for \"{}\" ends early", m_path));
  }

  DCtx m_context;
  ZSTD_inBuffer m_input;
  std::string_view m_path;
  std::vector<char> m_buffer;
  std::size_t m_start = 0;
  std::size_t m_end = 0;
  bool m_done = false;
};

// bsdiff's signed 64-bit numbers: magnitude little-endian, sign in the top bit.
std::int64_t bsdiff_number(const unsigned char* bytes) {
  // The bytes 05 00 00 00 00 00 00 80 give the magnitude 0x8000000000000005; its top bit says
  // negative, and clearing it leaves 5, so the result is -5. With the top bit cleared the
  // magnitude is at most 2^63 - 1, so neither the cast nor the negation can overflow.
  std::uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) magnitude = magnitude << 8 | bytes[i];
  const bool negative = magnitude >> 63;
  magnitude &= ~(1ull << 63);
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// Applies a bsdiff patch as a stream: each control triple adds the next diff bytes to the old
// file's bytes from the current old position (read with pread, a block at a time), copies the
// next extra bytes, then moves the old position. Memory is a few fixed buffers however large
// the files are.
Result<FileDigest> apply_bsdiff(int bundle_fd, const ParsedDelta& delta, const DeltaEntry& entry,
                                int out) {
  struct stat info {};
  const UniqueFd old = TRY(open_old_file(bundle_fd, entry.old_path, info));
  const auto old_size = static_cast<std::int64_t>(info.st_size);
  auto frame = [&](const PayloadRange& range) {
    return delta.payload.substr(range.offset, range.length);
  };
  // Three separate frames, each read forward at its own pace: the numbers, the bytes to add to old
  // ones and the bytes to take as they are. For this kind of entry `range` holds the diff frame.
  FrameReader control(frame(entry.control), entry.path);
  FrameReader diff(frame(entry.range), entry.path);
  FrameReader extra(frame(entry.extra), entry.path);
  auto corrupt = [&] {
    return fail(Error::Kind::InvalidInput,
                fmt::format("the delta's patch for \"{}\" is corrupt", entry.path));
  };
  Hasher hasher;
  std::vector<char> block(kBufferSize);
  std::vector<char> old_block(kBufferSize);
  const auto new_size = static_cast<std::int64_t>(entry.size);
  std::int64_t new_position = 0;
  std::int64_t old_position = 0;
  // All output goes through here, so the digest covers the same bytes in the same order as the
  // file.
  auto emit = [&](const char* data, std::size_t size) -> Result<void> {
    hasher.update(data, size);
    return write_all(out, data, size, entry.path);
  };
  // Starting with both positions at 0, a triple of 4, 2 and 3 writes 4 patched bytes and 2 extra
  // ones: the new position becomes 6 and the old one 0 + 4 + 3 = 7.
  while (new_position < new_size) {
    unsigned char triple[24];
    TRY(control.read(reinterpret_cast<char*>(triple), sizeof triple));
    const std::int64_t add = bsdiff_number(triple);
    const std::int64_t copy = bsdiff_number(triple + 8);
    const std::int64_t seek = bsdiff_number(triple + 16);
    // The limits are written as subtractions because a sum of two large numbers from the patch
    // could overflow. `copy` is compared after `add` is known to fit. Together they keep the new
    // position from passing new_size, so the loop can end only at exactly that size.
    if (add < 0 || copy < 0 || add > new_size - new_position ||
        copy > new_size - new_position - add)
      return corrupt();
    for (std::int64_t done = 0; done < add;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(add - done, kBufferSize));
      TRY(diff.read(block.data(), n));
      // Old bytes outside the old file count as zero, as bspatch has it.
      const std::int64_t from = old_position + done;
      // Cuts the block to the part that lies in the old file. With an old size of 100, 10 bytes
      // from 95 give the range 95 to 100, so the first 5 bytes are patched and the rest stay as
      // the diff has them. With 8 bytes from -3 the range is 0 to 5 and `skip` is 3, so the old
      // bytes are added to block[3] to block[7].
      const std::int64_t first = std::clamp<std::int64_t>(from, 0, old_size);
      const std::int64_t last =
          std::clamp<std::int64_t>(from + static_cast<std::int64_t>(n), 0, old_size);
      if (last > first) {
        const auto length = static_cast<std::size_t>(last - first);
        std::size_t got = 0;
        while (got < length) {
          const ssize_t r = ::pread(old.get(), old_block.data() + got, length - got,
                                    static_cast<off_t>(first) + static_cast<off_t>(got));
          if (r < 0 && errno == EINTR) continue;
          // A read of 0 bytes means that the old file is now shorter than fstat said; it is
          // reported as EIO.
          if (r <= 0) return std::unexpected(entry_error(entry.path, r < 0 ? errno : EIO));
          got += static_cast<std::size_t>(r);
        }
        const std::size_t skip = static_cast<std::size_t>(first - from);
        // The addition works on bytes and wraps at 256: an old byte of 250 and a diff byte of 10
        // give 4.
        for (std::size_t i = 0; i < length; ++i) block[skip + i] += old_block[i];
      }
      TRY(emit(block.data(), n));
      done += static_cast<std::int64_t>(n);
    }
    new_position += add;
    old_position += add;
    for (std::int64_t done = 0; done < copy;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(copy - done, kBufferSize));
      TRY(extra.read(block.data(), n));
      TRY(emit(block.data(), n));
      done += static_cast<std::int64_t>(n);
    }
    new_position += copy;
    // The old position may wander outside the old file (those bytes count as zero) but never
    // so far that the sums above could overflow.
    constexpr std::int64_t kFarthest = std::int64_t{1} << 62;
    if (seek > kFarthest || seek < -kFarthest) return corrupt();
    old_position += seek;
    if (old_position > kFarthest || old_position < -kFarthest) return corrupt();
  }
  return hasher.finish();
}

Result<void> make_file(const ParsedDelta& delta, const DeltaEntry& entry, int bundle_fd,
                       int parent_fd, const std::string& name) {
  // O_EXCL makes an existing name an error, so two entries cannot write the same file. The mode
  // stays 0600 until the content has been checked.
  UniqueFd fd(
      ::openat(parent_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(entry_error(entry.path, errno));
  // Used by the Data and Patch cases. Bsdiff takes its three ranges from the entry itself, and
  // Copy needs no payload.
  const std::string_view frame = delta.payload.substr(entry.range.offset, entry.range.length);
  FileDigest digest{};
  switch (entry.content) {
    case DeltaEntry::Content::Copy: digest = TRY(copy_old(bundle_fd, entry, fd.get())); break;
    case DeltaEntry::Content::Data: digest = TRY(decode_data(frame, entry, fd.get())); break;
    case DeltaEntry::Content::Patch:
      digest = TRY(decode_patch(bundle_fd, frame, entry, fd.get()));
      break;
    case DeltaEntry::Content::Bsdiff:
      digest = TRY(apply_bsdiff(bundle_fd, delta, entry, fd.get()));
      break;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(entry_error(entry.path, errno));
  // The digest covers the bytes that were produced, and the size is asked of the file itself, so
  // both the content and the final length must agree with the entry.
  if (digest != entry.digest || static_cast<std::uint64_t>(info.st_size) != entry.size)
    return std::unexpected(digest_mismatch(entry.path));
  // fchmod sets the mode exactly, whereas the mode given to openat is reduced by the umask.
  if (::fchmod(fd.get(), entry.mode) != 0) return std::unexpected(entry_error(entry.path, errno));
  // UTIME_OMIT leaves the access time alone. The times are set after the last write, which would
  // otherwise move the modification time; a failure here is ignored.
  const timespec times[2] = {{0, UTIME_OMIT}, entry.modified};
  (void)::futimens(fd.get(), times);
  return {};
}

}  // namespace

// Reads every old file the header lists in full and stops at the first that differs. Installed
// files that the header does not list are not looked at.
Result<void> check_delta_source(int bundle_fd, const DeltaHeader& header) {
  for (const auto& old : header.old_files) {
    struct stat info {};
    const UniqueFd fd = TRY(open_old_file(bundle_fd, old.path, info));
    Hasher hasher;
    const std::uint64_t size =
        TRY(stream_file(fd.get(), old.path, [&](const char* data, std::size_t n) -> Result<void> {
          hasher.update(data, n);
          return {};
        }));
    if (size != old.size || hasher.finish() != old.digest)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the installed file \"{}\" is not the one of version {}", old.path,
                              header.from));
  }
  return {};
}

Result<void> rebuild_from_delta(const ParsedDelta& delta, int bundle_fd, int staging_fd,
                                const std::function<Result<void>()>& partway) {
  // A negative value is the only failure; sodium_init returns 1 when the library was already
  // initialised.
  if (sodium_init() < 0) return fail(Error::Kind::Other, "libsodium could not be initialised");
  struct Folder {
    std::vector<std::string> parts;
    mode_t mode;
    timespec modified;
  };
  std::vector<Folder> folders;
  bool file_made = false;
  for (const auto& entry : delta.header.entries) {
    const auto parts = path_components(entry.path);
    // Missing folders above the entry are made on the way, so an entry may come before the one for
    // its own folder.
    const UniqueFd parent = TRY(open_parent(staging_fd, parts, true, entry.path));
    const std::string& name = parts.back();
    switch (entry.type) {
      case DeltaEntry::Type::Directory:
        // Hence EEXIST is no error here. The folder gets 0700 for now, so that entries can be made
        // inside it even if its final mode forbids writing.
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
          return std::unexpected(entry_error(entry.path, errno));
        // Made here or by an entry below it, it must be a folder and not a link.
        if (UniqueFd folder(::openat(parent.get(), name.c_str(), kFolderFlags)); !folder)
          return std::unexpected(entry_error(entry.path, errno));
        folders.push_back({parts, entry.mode, entry.modified});
        break;
      case DeltaEntry::Type::Link:
        // The target is stored as text and not looked up, so it may name something that is made
        // later or does not exist. A name already taken is an error.
        if (::symlinkat(entry.target.c_str(), parent.get(), name.c_str()) != 0)
          return std::unexpected(entry_error(entry.path, errno));
        break;
      case DeltaEntry::Type::File:
        TRY(make_file(delta, entry, bundle_fd, parent.get(), name));
        // Folders and links do not count, so a delta without files never calls `partway`. An error
        // from it ends the rebuild.
        if (partway && !file_made) TRY(partway());
        file_made = true;
        break;
    }
  }
  // Folder modes and times last, deepest first, so a folder without write permission is
  // complete before it gets its mode.
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    // Depths of 1, 3 and 2 are handled as 3, 2, 1. Were a parent to lose its search permission
    // first, the folders below it could no longer be opened. The stable sort keeps header order
    // among equals, so if a folder is listed twice the later entry's mode and time stay.
    return a.parts.size() > b.parts.size();
  });
  for (const auto& folder : folders) {
    std::vector<std::string> with_leaf = folder.parts;
    // open_parent leaves out the last part, so the added "." makes it open the folder itself:
    // "lib", "x" and "." give lib/x.
    with_leaf.emplace_back(".");
    const UniqueFd fd = TRY(open_parent(staging_fd, with_leaf, false, folder.parts.back()));
    if (::fchmod(fd.get(), folder.mode) != 0) return std::unexpected(errno_error(errno));
    const timespec times[2] = {{0, UTIME_OMIT}, folder.modified};
    (void)::futimens(fd.get(), times);
  }
  return {};
}

}  // namespace corvanta
