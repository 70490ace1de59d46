/*
 * Decides whether a delta update fits this application and the installed bundle, and starts the
 * rebuild when it does. One step looks at the delta alone: its header, the versions in its
 * signature's comment and the version rules. The other compares it with the installed bundle,
 * first the marker's version and then the old files, and is shared by the dry check and the
 * rebuild. The delta is parsed afresh in each entry point, so no result is carried from one call
 * to the next.
 */
#include "update/install/delta_install.h"

#include <fmt/format.h>

#include "base/try.h"
#include "update/install/bundle_marker.h"
#include "update/install/delta_rebuild.h"
#include "update/install/release_version.h"
#include "update/signature/minisign.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

// The trailing space belongs to the word, so a comment starting with "corvanta-delta2 " does not
// match.
constexpr std::string_view kDeltaCommentWord = "corvanta-delta ";

DeltaLimits delta_limits(const ExtractionLimits& limits) {
  return {.max_unpacked_bytes = limits.max_unpacked_bytes, .max_entries = limits.max_entries};
}

}  // namespace

// After the leading word, "1.2.0 1.3.0 linux-x86_64 7" has its first space at 5 and its second at
// 11, so "from" is the first 5 characters and "to" is the 11 - 5 - 1 = 5 characters from position
// 6. Without a second space "to" runs to the end. Two spaces in a row make "to" empty and give
// nothing.
std::optional<DeltaComment> delta_comment(std::string_view signature_base64) {
  auto text = decode_signature_file(signature_base64);
  if (!text) return std::nullopt;
  auto signature = minisign::parse_signature(*text);
  if (!signature) return std::nullopt;
  std::string_view comment = signature->trusted_comment;
  if (!comment.starts_with(kDeltaCommentWord)) return std::nullopt;
  comment.remove_prefix(kDeltaCommentWord.size());
  const auto first = comment.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const auto second = comment.find(' ', first + 1);
  const std::string_view to = comment.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  if (to.empty()) return std::nullopt;
  return DeltaComment{std::string(comment.substr(0, first)), std::string(to)};
}

Result<ParsedDelta> check_delta_release(std::string_view delta, std::string_view signature,
                                        std::string_view identifier, std::string_view expected,
                                        std::string_view installed, bool allow_downgrades) {
  ParsedDelta parsed = TRY(parse_delta(delta));
  const DeltaHeader& header = parsed.header;
  if (header.platform != "linux-x86_64")
    return fail(Error::Kind::InvalidInput,
                fmt::format("The delta update is for the platform {}; it was not installed.",
                            header.platform));
  // Ties the signed comment to the header: both versions must agree as exact text. An unreadable
  // signature or a comment of another form is refused in the same way.
  auto comment = delta_comment(signature);
  if (!comment || comment->from != header.from || comment->to != header.to)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The delta update's signature does not name it as the delta from {} "
                            "to {}; it was not installed.",
                            header.from, header.to));
  // The header's identifier and target version are put into a marker without a package manager,
  // the form that check_incoming_bundle takes.
  TRY(check_incoming_bundle(BundleMarker{header.identifier, header.to, std::nullopt}, identifier,
                            VersionRule{.expected = std::string(expected),
                                        .installed = std::string(installed),
                                        .allow_downgrades = allow_downgrades}));
  return parsed;
}

namespace {

Result<void> check_source(const ParsedDelta& parsed, int bundle_fd) {
  // The version comparison needs one small file and comes before the old files are hashed, so a
  // delta for another release is refused early and with the text that starts with
  // kDeltaSourceDiffers.
  const BundleMarker installed = TRY(read_bundle_marker_at(bundle_fd));
  if (installed.version != parsed.header.from)
    return fail(Error::Kind::InvalidInput, fmt::format("{} {} but {}", kDeltaSourceDiffers,
                                                       parsed.header.from, installed.version));
  return check_delta_source(bundle_fd, parsed.header);
}

}  // namespace

Result<void> check_delta_applies(std::string_view delta, int bundle_fd,
                                 const ExtractionLimits& limits) {
  return check_source(TRY(parse_delta(delta, delta_limits(limits))), bundle_fd);
}

Result<void> rebuild_bundle_from_delta(std::string_view delta, int bundle_fd, int staging_fd,
                                       const ExtractionLimits& limits,
                                       const std::function<Result<void>()>& partway) {
  const ParsedDelta parsed = TRY(parse_delta(delta, delta_limits(limits)));
  // Checked again here, so the rebuild does not depend on an earlier check_delta_applies, after
  // which the bundle may have changed. Nothing is written to the staging folder before this
  // passes.
  TRY(check_source(parsed, bundle_fd));
  return rebuild_from_delta(parsed, bundle_fd, staging_fd, partway);
}

}  // namespace corvanta
