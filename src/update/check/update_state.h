#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/check/signed_feed.h"

namespace corvanta {

// What the updater keeps between runs, in one small file of the user's state folder:
// the highest feed sequence accepted, this copy's rollout bucket and the key a rotation
// statement handed over, with the built-in key it was accepted under.
struct UpdateState {
  std::uint64_t feed_sequence = 0;
  std::optional<std::uint32_t> rollout_bucket;  // 0..99, drawn once
  std::optional<RotatedKey> rotated_key;
  std::string rotation_root;  // key id of the built-in key the rotation was accepted under

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

inline constexpr std::uint32_t kRolloutBuckets = 100;

// $XDG_STATE_HOME/Corvanta/update-state.json (~/.local/state when unset); nothing without a home.
std::optional<std::filesystem::path> default_update_state_file();

// A missing file is the state of a fresh copy; so is one that cannot be read, which the
// next write replaces.
UpdateState load_update_state(const std::filesystem::path& file);

// Reads, changes and writes the state under a lock held across the three, so concurrent checks
// of this process never lose each other's writes. The file is written whole to a temporary
// file beside it (0600), synced and renamed over the old one; the folder is made 0700 and
// synced after the rename.
Result<UpdateState> change_update_state(const std::filesystem::path& file,
                                        const std::function<void(UpdateState&)>& change);

// A bucket drawn uniformly from 0..99 with the system's random source.
std::uint32_t draw_rollout_bucket();

}  // namespace corvanta
