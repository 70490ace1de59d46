/*
 * Builds the seed and slot tables behind AssetIndexView. Keys are grouped into buckets by their
 * hash with seed 0; each bucket, fullest first, then tries seeds until its keys all land in free
 * slots, and a last pass writes each key's position into its slot. AssetIndexView::position
 * repeats these two hashes, so both sides must change together.
 */
#include "config/asset_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace corvanta {

namespace {

// Far above what placing a bucket needs: the last single-key bucket needs about as many tries as
// there are keys.
constexpr std::uint32_t kSeedLimit = 1U << 24;

}  // namespace

Result<AssetIndexPlan> plan_asset_index(std::span<const std::string_view> keys) {
  AssetIndexPlan plan;
  const std::size_t count = keys.size();
  if (count == 0) return plan;
  if (count > UINT32_MAX) return fail(Error::Kind::InvalidInput, "too many keys");

  std::unordered_set<std::string_view> distinct(keys.begin(), keys.end());
  if (distinct.size() != count) return fail(Error::Kind::InvalidInput, "duplicate key");

  const std::size_t bucket_count = count;
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < count; ++i)
    buckets[asset_hash(keys[i], 0) % bucket_count].push_back(i);

  // Crowded buckets go first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Bucket sizes 1, 0, 2 give the order 2, 0, 1. Ties keep index order, so the same key list
  // yields the same plan.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  plan.seeds.assign(bucket_count, 0);
  std::vector<bool> taken(count, false);
  std::vector<std::size_t> candidate;
  for (std::size_t bucket : order) {
    const auto& members = buckets[bucket];
    // The rest are empty too and keep seed 0; a foreign key that falls there still gets a slot in
    // range.
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < kSeedLimit && !placed; ++seed) {
      candidate.clear();
      placed = true;
      for (std::uint32_t member : members) {
        const std::size_t slot = asset_hash(keys[member], seed) % count;
        // Two members sharing a slot rule out the seed just as an occupied slot does. taken
        // changes only once the whole bucket fits, so a failed seed leaves nothing to undo.
        if (taken[slot] || std::find(candidate.begin(), candidate.end(), slot) != candidate.end()) {
          placed = false;
          break;
        }
        candidate.push_back(slot);
      }
      if (placed) {
        plan.seeds[bucket] = seed;
        for (std::size_t slot : candidate) taken[slot] = true;
      }
    }
    if (!placed) return fail(fmt::format("no seed places the bucket of \"{}\"", keys[members[0]]));
  }

  plan.slots.assign(count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t seed = plan.seeds[asset_hash(keys[i], 0) % bucket_count];
    plan.slots[asset_hash(keys[i], seed) % count] = i;
  }
  return plan;
}

}  // namespace corvanta
