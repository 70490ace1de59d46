/*
 * Checks how a requested URL becomes a response with status, headers and body. The two-argument
 * serve_app_page is tested for URL handling, error texts and the echoed origin; the overload that
 * takes a table is run over a small set of assets built in the test, to reach the index fallback
 * and the content types that a table holding one page cannot show.
 */
#include "config/serve_app_page.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/asset_index.h"
#include "test_files.h"

namespace corvanta {
namespace {

// U+FFFD in UTF-8, three bytes long; it stands in for path bytes that are not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Names are compared exactly, letter case included, and the first match wins. A missing header
// gives nullopt, which the tests tell apart from an empty value.
std::optional<std::string> header(const platform::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return std::nullopt;
}

struct Case {
  std::string url;
  int status;
  std::string body;  // for 200 the page; for 500 the whole message
};

TEST(ServeAppPage, AnswersFromTheEmbeddedTable) {
  const std::string splash = test::read_source_file("frontend-stub/splash.html");
  ASSERT_EQ(splash.size(), 612U);
  const std::string base(kAppOrigin);
  // The query and fragment are ignored, percent escapes are decoded, extra leading slashes do not
  // matter and one trailing slash is dropped. So "/splash.html//" is reported as "splash.html/",
  // while "/splash" succeeds by way of "/splash.html". An empty path stands for index.html. Misses
  // give 500 because this table has no index page to fall back on.
  const std::vector<Case> cases{
      {base + "/splash.html", 200, splash},
      {base + "/splash", 200, splash},
      {base + "/splash/", 200, splash},
      {base + "/splash.html/", 200, splash},
      {base + "/splash%2Ehtml", 200, splash},
      {base + "/splash%2ehtml", 200, splash},
      {base + "/splash.html?lang=en#top", 200, splash},
      {base + "//splash.html", 200, splash},
      {"/splash.html", 200, splash},
      {base + "/", 500, "asset not found: index.html"},
      {base, 500, "asset not found: index.html"},
      {"", 500, "asset not found: index.html"},
      {base + "/index.html", 500, "asset not found: index.html"},
      {base + "/logo.png", 500, "asset not found: logo.png"},
      {base + "/splash.html//", 500, "asset not found: splash.html/"},
      {base + "/splash.htm", 500, "asset not found: splash.htm"},
      {base + "/a%20b", 500, "asset not found: a b"},
      {base + "/caf%C3%A9", 500, "asset not found: caf\xC3\xA9"},
      {base + "/%FF%FEx", 500,
       "asset not found: " + std::string(kReplacement) + std::string(kReplacement) + "x"},
      // A cut-off sequence is one replacement; a surrogate is three.
      {base + "/%E2%80", 500, "asset not found: " + std::string(kReplacement)},
      {base + "/%ED%A0%80", 500,
       "asset not found: " + std::string(kReplacement) + std::string(kReplacement) +
           std::string(kReplacement)},
      {base + "/%C0%AFx", 500,
       "asset not found: " + std::string(kReplacement) + std::string(kReplacement) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const platform::SchemeResponse response = serve_app_page(c.url, kAppOrigin);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Type"), c.status == 200 ? "text/html" : "text/plain");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(kAppOrigin));
    EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
    // Together with the checks above, this proves that the two named headers are the only ones, on
    // success and on failure alike.
    EXPECT_EQ(response.headers.size(), 2U);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(ServeAppPage, EchoesTheGivenOrigin) {
  // The second argument is copied into the header as given, for a hit and for a miss; "null" is an
  // ordinary string here.
  const auto hit = serve_app_page("corvanta://localhost/splash.html", "null");
  const auto miss = serve_app_page("corvanta://localhost/nothing", "https://example.test");
  EXPECT_EQ(header(hit, "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(header(miss, "Access-Control-Allow-Origin"), "https://example.test");
}

// The size variable is the buffer's capacity on entry and the stream length on return, so the
// buffer is trimmed to it. The quality setting affects the compressed size, not the text that
// comes back.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size == 0 ? 64 : size);
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(ServeAppPage, FallbacksAndContentTypesOverAnotherTable) {
  const std::string png("\x89PNG\r\n\x1A\n rest of an image", 24);
  const std::vector<std::pair<std::string, std::string>> files{
      {"/index.html", "<p>home</p>"},  {"/docs/index.html", "<p>docs</p>"},
      {"/about.html", "<p>about</p>"}, {"/style.css", "p{}"},
      {"/app.js", "void 0"},           {"/logo", png},
      {"/notes", "plain words"},
  };
  // These views point into the strings of files, which therefore has to stay unchanged while the
  // table is used.
  std::vector<std::string_view> keys;
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& [key, text] : files) {
    keys.push_back(key);
    blobs.push_back(compress(text));
  }
  auto plan = plan_asset_index(keys);
  ASSERT_TRUE(plan.has_value());
  std::vector<AssetEntry> entries;
  // Entry i pairs key i with its own blob, in the order in which the planner received the keys.
  for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], blobs[i]});
  const AssetTable table(entries, plan->view());

  struct Expect {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  };
  // "/docs" reaches "/docs/index.html" and "/about" reaches "/about.html", while "/missing" falls
  // back to "/index.html" with status 200. "/logo" has no extension, so image/png has to come from
  // its leading bytes; "/notes" offers neither clue and becomes text/html. The temporary vector
  // lives until the loop ends.
  for (const Expect& e : std::vector<Expect>{
           {"/", "<p>home</p>", "text/html"},
           {"/docs", "<p>docs</p>", "text/html"},
           {"/docs/", "<p>docs</p>", "text/html"},
           {"/about", "<p>about</p>", "text/html"},
           {"/missing", "<p>home</p>", "text/html"},
           {"/style.css", "p{}", "text/css"},
           {"/app.js", "void 0", "text/javascript"},
           {"/logo", png, "image/png"},
           {"/notes", "plain words", "text/html"},
       }) {
    SCOPED_TRACE(e.path);
    const auto response =
        serve_app_page(table, "corvanta://localhost" + std::string(e.path), kAppOrigin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, e.body);
    EXPECT_EQ(header(response, "Content-Type"), std::string(e.type));
    EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
  }
}

}  // namespace
}  // namespace corvanta
