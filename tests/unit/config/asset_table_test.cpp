/*
 * Exercises the table of Brotli-compressed assets, where find returns a stored entry and lookup
 * returns its decompressed text. One group of tests reads the embedded table from app_assets; the
 * others compress their own texts, have plan_asset_index plan the keys, and build an AssetTable
 * over the result. They cover exact key matching, streams larger than one buffer, damaged streams
 * and the empty table.
 */
#include "config/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/asset_index.h"
#include "test_files.h"

namespace corvanta {
namespace {

// The size variable goes into the encoder as the capacity of out and comes back as the number of
// bytes written, which is why it is reset before the call and used to trim the buffer after it.
// Empty text still gives a stream of at least one byte.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size == 0 ? 64 : size);
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A table over test-owned entries, planned the same way the build plans the embedded one.
struct OwnedTable {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<AssetEntry> entries;
  AssetIndexPlan plan;

  OwnedTable(std::vector<std::string> keys_in, std::vector<std::vector<std::uint8_t>> blobs_in)
      : keys(std::move(keys_in)), blobs(std::move(blobs_in)) {
    // The views must point into the member strings, because the constructor parameters have
    // already been moved from.
    std::vector<std::string_view> views(keys.begin(), keys.end());
    auto planned = plan_asset_index(views);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed plan
    // is recorded here and plan keeps its default value.
    EXPECT_TRUE(planned.has_value());
    if (planned) plan = std::move(*planned);
    // The planner saw only the keys, so the entries follow in the same order for its positions to
    // match.
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], blobs[i]});
  }

  // The table receives a view of the plan, so keep this object alive while the table is in use.
  AssetTable table() const { return AssetTable(entries, plan.view()); }
};

TEST(AssetTable, EmbedsExactlyTheSplashPage) {
  const AssetTable& assets = app_assets();
  ASSERT_EQ(assets.entries().size(), 1U);
  EXPECT_EQ(assets.entries().front().key, "/splash.html");

  const std::string source = test::read_source_file("frontend-stub/splash.html");
  // The length is fixed here as well as for the looked-up page, so editing the splash page means
  // updating both numbers.
  ASSERT_EQ(source.size(), 612U);
  const auto page = assets.lookup("/splash.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), 612U);
  EXPECT_EQ(*page, source);
  // Stored compressed, not as plain text.
  EXPECT_LT(assets.entries().front().compressed.size(), source.size());
}

TEST(AssetTable, UnknownKeysFindNothing) {
  // Keys match byte for byte: a missing or doubled leading slash, other letter case, a trailing
  // slash or a shortened extension is a miss. Any leniency towards such paths belongs to the
  // caller.
  for (std::string_view key : {"", "/", "splash.html", "/splash", "/splash.htm", "/SPLASH.HTML",
                               "/splash.html/", "/index.html", "//splash.html"}) {
    EXPECT_EQ(app_assets().find(key), nullptr) << key;
    EXPECT_EQ(app_assets().lookup(key), std::nullopt) << key;
  }
}

TEST(AssetTable, ManyKeysEachFindTheirOwnEntry) {
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> blobs;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("/page" + std::to_string(i) + ".html");
    texts.push_back("<p>page " + std::to_string(i) + "</p>");
    blobs.push_back(compress(texts.back()));
  }
  const OwnedTable owned(keys, blobs);
  const AssetTable table = owned.table();
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(table.lookup(keys[i]), texts[i]) << keys[i];
  // These keys have the same form as the stored ones but are absent, so find must not settle for a
  // similar entry.
  for (int i = 200; i < 400; ++i)
    EXPECT_EQ(table.find("/page" + std::to_string(i) + ".html"), nullptr);
}

TEST(AssetTable, DecompressesEntriesLargerThanOneBuffer) {
  // Incompressible bytes keep the stream itself above several 4096-byte input buffers.
  std::mt19937 random(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  const std::string repetitive(100000, 'a');  // tiny stream, many output buffers
  const OwnedTable owned({"/noise", "/repetitive", "/empty"},
                         {compress(noise), compress(repetitive), compress("")});
  ASSERT_GT(owned.blobs[0].size(), 4 * 4096U);
  const AssetTable table = owned.table();
  EXPECT_EQ(table.lookup("/noise"), noise);
  EXPECT_EQ(table.lookup("/repetitive"), repetitive);
  // An empty asset is found and yields an empty string, which differs from the nullopt of a miss.
  EXPECT_EQ(table.lookup("/empty"), std::string());
}

TEST(AssetTable, CorruptEntriesCountAsMissing) {
  const std::string text(5000, 'x');
  auto good = compress("<p>fine</p>");
  auto truncated = compress(text);
  truncated.resize(truncated.size() / 2);
  // This stream is complete and decodes, but one extra byte follows it, and lookup rejects that
  // too.
  auto trailing = compress("<p>fine</p>");
  trailing.push_back(0x00);
  std::vector<std::uint8_t> garbage{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  const OwnedTable owned({"/good", "/truncated", "/trailing", "/garbage", "/empty-stream"},
                         {good, truncated, trailing, garbage, {}});
  const AssetTable table = owned.table();
  EXPECT_EQ(table.lookup("/good"), "<p>fine</p>");
  // The keys are present, so find succeeds; the damage shows only when lookup decompresses.
  // "/empty-stream" holds zero bytes, unlike compress(""), which is a valid stream.
  for (std::string_view key : {"/truncated", "/trailing", "/garbage", "/empty-stream"}) {
    EXPECT_NE(table.find(key), nullptr) << key;
    EXPECT_EQ(table.lookup(key), std::nullopt) << key;
  }
}

TEST(AssetIndex, RejectsDuplicateKeysAndHandlesAnEmptySet) {
  const std::vector<std::string_view> duplicate{"/a", "/b", "/a"};
  EXPECT_FALSE(plan_asset_index(duplicate).has_value());

  // Planning no keys succeeds, and the resulting table answers each search with a miss.
  auto empty = plan_asset_index({});
  ASSERT_TRUE(empty.has_value());
  const AssetTable table({}, empty->view());
  EXPECT_EQ(table.find("/splash.html"), nullptr);
  EXPECT_EQ(table.lookup(""), std::nullopt);
}

}  // namespace
}  // namespace corvanta
