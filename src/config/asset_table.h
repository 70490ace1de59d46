#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/asset_index.h"

namespace corvanta {

// One embedded file: its key ("/" + path inside the page source directory) and its bytes as a
// Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// A read-only map from key to file, compiled into the program. The generated table of embedded
// pages is `app_assets()`; tests build their own over their own entries and index. Immutable,
// so any thread may use it without a lock.
class AssetTable {
 public:
  // `index` must be planned over the keys of `entries`, in that order.
  constexpr AssetTable(std::span<const AssetEntry> entries, AssetIndexView index) noexcept
      : m_entries(entries), m_index(index) {}

  // The stored entry for `key`, without decompressing it. No allocation, no lock.
  constexpr const AssetEntry* find(std::string_view key) const noexcept {
    const auto position = m_index.position(key);
    if (!position || *position >= m_entries.size()) return nullptr;
    const AssetEntry& entry = m_entries[*position];
    return entry.key == key ? &entry : nullptr;
  }

  // The decompressed bytes of `key`, or nothing if the key is not in the table or its entry is
  // not a complete, valid Brotli stream. Decompresses on every call; nothing is cached.
  std::optional<std::string> lookup(std::string_view key) const;

  constexpr std::span<const AssetEntry> entries() const noexcept { return m_entries; }

 private:
  std::span<const AssetEntry> m_entries;
  AssetIndexView m_index;
};

// Decompresses one Brotli stream through 4096-byte input and output buffers. Nothing if the
// stream is corrupt, truncated or followed by extra bytes.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// The embedded pages (generated at build time from the page source directory).
const AssetTable& app_assets() noexcept;

}  // namespace corvanta
