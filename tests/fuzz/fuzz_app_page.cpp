// Feeds arbitrary request addresses to the handler of the app origin, over a small table of
// its own (a page, a nested file, a name with a non-ASCII character, an index page). Besides
// crashes and sanitizer reports it checks that every answer is either one of the table's files
// with status 200 or the fixed 500 answer, and that the origin is echoed unchanged. The input
// is also looked up as a raw key.
#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_index.h"
#include "config/asset_table.h"
#include "config/serve_app_page.h"

namespace {

using namespace corvanta;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<std::string_view, 4> kKeys = {"/index.html", "/splash.html", "/a/b.css",
                                                   "/caf\xC3\xA9.txt"};
constexpr std::string_view kOrigin = "corvanta://localhost";

struct Table {
  std::vector<std::string> contents;
  std::vector<std::vector<std::uint8_t>> compressed;
  std::vector<AssetEntry> entries;
  AssetIndexPlan plan;
  AssetTable* table = nullptr;
};

Table& table() {
  static Table* built = [] {
    auto* t = new Table;
    for (std::string_view key : kKeys) {
      std::string content = "content of " + std::string(key);
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
      std::size_t out_size = out.size();
      require(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()),
                                    &out_size, out.data()) == BROTLI_TRUE);
      out.resize(out_size);
      t->contents.push_back(std::move(content));
      t->compressed.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      t->entries.push_back(AssetEntry{kKeys[i], t->compressed[i]});
    auto plan = plan_asset_index(kKeys);
    require(plan.has_value());
    t->plan = std::move(*plan);
    t->table = new AssetTable(t->entries, t->plan.view());
    return t;
  }();
  return *built;
}

}  // namespace

// The handler's default table is generated at build time; here the fuzzer's own stands in.
const corvanta::AssetTable& corvanta::app_assets() noexcept {
  return *table().table;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Table& t = table();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto response = serve_app_page(url, kOrigin);
  require(response.status == 200 || response.status == 500);
  bool echoed = false;
  for (const auto& [name, value] : response.headers)
    if (name == "Access-Control-Allow-Origin") echoed = value == kOrigin;
  require(echoed);
  if (response.status == 200) {
    bool known = false;
    for (const std::string& content : t.contents) known = known || response.body == content;
    require(known);
  } else {
    require(response.body.starts_with("asset not found: "));
  }
  if (const AssetEntry* entry = t.table->find(url)) require(entry->key == url);
  return 0;
}
