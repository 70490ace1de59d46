#include "update/check/rollout.h"

namespace corvanta {

bool needs_rollout_bucket(const UpdateManifest& manifest, bool ignore_share) {
  return manifest.rollout && *manifest.rollout < 100 && !manifest.critical && !manifest.halted &&
         !ignore_share;
}

bool offered_to_this_copy(const UpdateManifest& manifest, std::optional<std::uint32_t> bucket,
                          bool ignore_share) {
  if (manifest.halted) return false;
  if (!needs_rollout_bucket(manifest, ignore_share)) return true;
  // Without a bucket (its state could not be kept) a copy waits for the full rollout.
  return bucket && *bucket < *manifest.rollout;
}

}  // namespace corvanta
