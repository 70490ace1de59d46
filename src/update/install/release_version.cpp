/*
 * Decides whether the bundle in an update archive may replace the installed one. An archive held
 * in memory is scanned for its one marker, which is parsed and can then be judged against the
 * application's identifier and a set of version limits. Separately, a release version can be taken
 * out of a signature's trusted comment, which the privileged step uses as the version to expect.
 * The functions share no state and write nothing to disk, so a refusal leaves nothing to undo.
 */
#include "update/install/release_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>

#include "base/semantic_version.h"
#include "base/try.h"
#include "update/install/archive_paths.h"
#include "update/signature/minisign.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

constexpr std::string_view kReleaseCommentWord = "corvanta";

Error refused(std::string text) {
  return Error{Error::Kind::InvalidInput, std::move(text)};
}

}  // namespace

// The first failed test decides the error text: identity, then package manager, then versions.
// Success carries no value.
Result<void> check_incoming_bundle(const BundleMarker& incoming, std::string_view identifier,
                                   const VersionRule& rule) {
  if (incoming.identifier != identifier)
    return std::unexpected(refused(fmt::format(
        "The update archive holds the bundle of another application ({}).", incoming.identifier)));
  // Such a bundle could never update itself again: the package manager would own it.
  if (incoming.package_manager)
    return std::unexpected(
        refused(fmt::format("The update archive holds a bundle of the package manager {}; it was "
                            "not installed.",
                            *incoming.package_manager)));
  // The marker's version must parse even when both version limits are empty.
  auto version = parse_semantic_version(incoming.version);
  if (!version) return std::unexpected(refused(version.error().message));
  // Versions are compared in parsed form, not as text. An expected version that does not parse is
  // refused with the same message as a mismatch.
  if (!rule.expected.empty()) {
    auto expected = parse_semantic_version(rule.expected);
    if (!expected || differs(*version, *expected))
      return std::unexpected(refused(
          fmt::format("The update archive holds version {}, not the version {} the release names; "
                      "it was not installed.",
                      incoming.version, rule.expected)));
  }
  if (!rule.installed.empty()) {
    auto installed = parse_semantic_version(rule.installed);
    if (!installed) return std::unexpected(refused(installed.error().message));
    // With 1.4.0 installed, an incoming 1.3.0 is refused by default and accepted with downgrades;
    // 1.4.0 is refused in both modes, and 1.5.0 passes in both.
    if (rule.allow_downgrades ? !differs(*version, *installed) : !is_newer(*version, *installed))
      return std::unexpected(refused(
          rule.allow_downgrades
              ? fmt::format("The update archive holds version {}, the version already installed; "
                            "it was not installed.",
                            incoming.version)
              : fmt::format("The update archive holds version {}, which is not newer than the "
                            "installed version {}; it was not installed.",
                            incoming.version, rule.installed)));
  }
  return {};
}

std::optional<std::string> trusted_comment_version(std::string_view signature_base64) {
  auto text = decode_signature_file(signature_base64);
  if (!text) return std::nullopt;
  auto signature = minisign::parse_signature(*text);
  if (!signature) return std::nullopt;
  std::string_view comment = signature->trusted_comment;
  // The size test comes first so that the index after the word stays in range. The space keeps a
  // longer word with the same beginning from matching.
  if (!comment.starts_with(kReleaseCommentWord) || comment.size() <= kReleaseCommentWord.size() ||
      comment[kReleaseCommentWord.size()] != ' ')
    return std::nullopt;
  // From "corvanta 1.4.2 linux" nine characters go, leaving "1.4.2 linux", which is cut at the
  // next space to "1.4.2". Without another space, the whole rest is returned.
  comment.remove_prefix(kReleaseCommentWord.size() + 1);
  return std::string(comment.substr(0, comment.find(' ')));
}

Result<BundleMarker> read_archive_marker(std::string_view bytes) {
  // The deleter frees the reader on every return path, including the early ones inside TRY.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                       &archive_read_free);
  if (!reader) return fail(Error::Kind::Other, "failed to create the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Copies libarchive's message into the error, because that text belongs to the reader, which is
  // freed on return.
  auto unreadable = [&] {
    const char* text = archive_error_string(reader.get());
    return fail(Error::Kind::InvalidInput,
                text ? std::string(text) : std::string("the update archive cannot be read"));
  };
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return unreadable();

  std::optional<std::string> found;
  // The loop runs to the end of the archive even after a marker is found, since a duplicate may
  // come last.
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings still yield a usable entry; only statuses below ARCHIVE_WARN end the scan.
    if (status < ARCHIVE_WARN) return unreadable();
    const char* raw = archive_entry_pathname(entry);
    if (TRY(strip_bundle_component(raw ? raw : "")) != kBundleMarkerName) continue;
    // A second marker would replace the first while unpacking; one bundle has one marker.
    if (found)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("The update archive holds more than one {}.", kBundleMarkerName));
    // A hard link can also report the regular file type, so it is tested separately.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
      return fail(Error::Kind::InvalidInput,
                  fmt::format("The update archive's {} is not a regular file.", kBundleMarkerName));
    // Checked before the buffer is allocated, so the size an entry declares cannot demand more
    // memory than the limit.
    if (archive_entry_size(entry) < 0 ||
        static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxBundleMarkerBytes)
      return fail(Error::Kind::InvalidInput, "the bundle marker is too large");
    std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    const la_ssize_t read = archive_read_data(reader.get(), text.data(), text.size());
    if (read < 0) return unreadable();
    // Fewer bytes than declared may arrive; shrinking drops the zero padding before parsing.
    text.resize(static_cast<std::size_t>(read));
    found = std::move(text);
  }
  if (!found)
    return fail(
        Error::Kind::InvalidInput,
        fmt::format("The update archive is not a Corvanta application bundle: it has no {}.",
                    kBundleMarkerName));
  auto marker = parse_bundle_marker(*found);
  if (!marker)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The update archive is not a Corvanta application bundle: {}.",
                            marker.error().message));
  return marker;
}

}  // namespace corvanta
