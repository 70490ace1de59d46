#pragma once

#include <cstdint>
#include <optional>

#include "update/check/update_manifest.h"

namespace corvanta {

// Whether a release the version rules call an update is offered to this copy. A halted release
// is offered to nobody; a critical one to everybody; otherwise a copy is inside the share when
// its bucket (0..99, drawn once and kept) lies below the rollout percentage, so raising the
// share only adds copies. `ignore_share` is a check the user asked for: it passes the share but
// not a halt.
bool offered_to_this_copy(const UpdateManifest& manifest, std::optional<std::uint32_t> bucket,
                          bool ignore_share);

// Whether deciding needs this copy's bucket at all.
bool needs_rollout_bucket(const UpdateManifest& manifest, bool ignore_share);

}  // namespace corvanta
