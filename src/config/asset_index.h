#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

// A two-level perfect hash ("hash and displace") over a fixed set of keys, computed at build
// time. A key's first hash picks a bucket; the bucket's seed feeds a second hash that lands every
// key of the set in a slot of its own. A lookup costs two hashes and one key comparison and never
// allocates. Keys outside the set land in some slot too, so callers compare the key they find.
namespace corvanta {

// Seeded FNV-1a with a final avalanche step, so that reducing modulo a small table size still
// depends on every byte.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A computed index: `seeds` has one entry per bucket, `slots` maps each slot to the position of
// its key in the key list the index was planned for.
struct AssetIndexView {
  std::span<const std::uint32_t> seeds;
  std::span<const std::uint32_t> slots;

  // The position the key would have if it is in the set. Never allocates.
  constexpr std::optional<std::uint32_t> position(std::string_view key) const noexcept {
    if (seeds.empty() || slots.empty()) return std::nullopt;
    const std::uint32_t seed = seeds[asset_hash(key, 0) % seeds.size()];
    return slots[asset_hash(key, seed) % slots.size()];
  }
};

struct AssetIndexPlan {
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint32_t> slots;

  AssetIndexView view() const noexcept { return {seeds, slots}; }
};

// Plans a minimal perfect index for `keys` (one slot per key). Fails on duplicate keys, or if no
// seed places a bucket, which for distinct keys does not happen in practice.
Result<AssetIndexPlan> plan_asset_index(std::span<const std::string_view> keys);

}  // namespace corvanta
