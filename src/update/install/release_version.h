#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/install/bundle_marker.h"

namespace corvanta {

// What an install knows about the versions involved. The bundle inside the signed archive says
// which version it is (its marker); the manifest that named the release is not signed, so the
// marker is what counts and the manifest only has to agree with it.
struct VersionRule {
  // The version the release was offered as (the manifest's, or the signature's trusted comment);
  // the archive's marker must carry exactly this one. Empty: no claim to hold it to.
  std::string expected;
  // The version being replaced: the running one, or the replaced bundle's marker.
  std::string installed;
  // The page asked for allowDowngrades: any other version may replace the installed one.
  bool allow_downgrades = false;
};

// The marker of the bundle an archive would install must name this application (`identifier`),
// no package manager, the expected version, and a version newer than the installed one (or only
// another one, with downgrades allowed). The error is the text the page shows.
Result<void> check_incoming_bundle(const BundleMarker& incoming, std::string_view identifier,
                                   const VersionRule& rule);

// The version that tools/release writes into the signature's trusted comment
// ("corvanta <version> <platform> <time>"), read from the Base64 of the signature file; nothing
// when the comment has another form or the signature cannot be read. The comment is covered by
// the global signature, so once the signature verified, this is the signer's word.
std::optional<std::string> trusted_comment_version(std::string_view signature_base64);

// The marker of the bundle in a gzip-compressed tar archive held in memory, read without
// unpacking anything (the entry `<top>/corvanta-bundle.json`). Refused: an archive without one
// or with more than one, and a marker that is not a regular file.
Result<BundleMarker> read_archive_marker(std::string_view archive);

}  // namespace corvanta
