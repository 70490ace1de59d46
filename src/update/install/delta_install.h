#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/delta/delta_format.h"
#include "update/install/extraction_limits.h"

namespace corvanta {

// The versions in a delta signature's trusted comment, as tools/release writes it:
// "corvanta-delta <from> <to> <platform> <time>". Nothing when the comment has another form or
// the signature cannot be read.
struct DeltaComment {
  std::string from;
  std::string to;
};
std::optional<DeltaComment> delta_comment(std::string_view signature_base64);

// A verified delta's own word on what it is, before anything is written or anyone is asked for
// a password: it must be readable, name this application and the platform, agree with its
// signature's trusted comment, make the version `expected` the release names (when one does),
// and make a version newer than `installed` (any other one with downgrades allowed).
Result<ParsedDelta> check_delta_release(std::string_view delta, std::string_view signature,
                                        std::string_view identifier, std::string_view expected,
                                        std::string_view installed, bool allow_downgrades);

// Makes the new bundle below `staging_fd` from the installed bundle `bundle_fd` and a verified
// delta: the installed bundle must carry the delta's "from" version and every old file it reads
// must match its digest; each rebuilt file is checked against its own. `partway`, when given,
// runs once, after the first file is made.
Result<void> rebuild_bundle_from_delta(std::string_view delta, int bundle_fd, int staging_fd,
                                       const ExtractionLimits& limits,
                                       const std::function<Result<void>()>& partway = {});

// The part of the rebuild that reads only the installed bundle: its marker names the delta's
// "from" and every old file the delta reads matches its digest. Run before the administrator is
// asked for a password, so a delta that cannot apply falls back without a prompt.
Result<void> check_delta_applies(std::string_view delta, int bundle_fd,
                                 const ExtractionLimits& limits);

// Kind::InvalidInput text of a delta made for another release than the installed one.
inline constexpr std::string_view kDeltaSourceDiffers = "the installed bundle is not version";

}  // namespace corvanta
