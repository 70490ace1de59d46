// Feeds arbitrary bytes to the URL reader and compares it with the transfer library the updater
// fetches with: whatever the reader accepts, the library must accept too, the input and the
// written form alike, and read the same scheme, host, port, path and query from both. The written
// form is a fixed point of the reader. Percent decoding is compared with the library's too.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using corvanta::UrlParts;
using corvanta::UrlPath;

void require(bool condition, std::string_view what, std::string_view input) {
  if (condition) return;
  std::fprintf(stderr, "%.*s for \"%.*s\"\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

// The library's reading, with the flags the shell's reader stands for.
std::optional<UrlParts> library_parts(const std::string& text, UrlPath path) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
  if (path == UrlPath::AsIs) flags |= CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto full = part_of(url.get(), CURLUPART_URL);
  auto scheme = part_of(url.get(), CURLUPART_SCHEME);
  if (!full || !scheme) return std::nullopt;
  return UrlParts{
      .text = std::move(*full),
      .scheme = std::move(*scheme),
      .host = part_of(url.get(), CURLUPART_HOST),
      .port = part_of(url.get(), CURLUPART_PORT),
      .path = part_of(url.get(), CURLUPART_PATH).value_or(std::string()),
      .query = part_of(url.get(), CURLUPART_QUERY),
  };
}

enum class Query { Exact, EmptyIsNone };

// Written forms leave an empty query out ("http://h/?" is written "http://h/"), so a written
// form may read no query where its input read an empty one.
bool same(const UrlParts& a, const UrlParts& b, Query query = Query::Exact) {
  const bool same_query = query == Query::Exact
                              ? a.query == b.query
                              : a.query.value_or(std::string()) == b.query.value_or(std::string());
  return a.text == b.text && a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
         a.path == b.path && same_query;
}

void check_reading(std::string_view input, UrlPath path) {
  auto ours = corvanta::parse_url(input, path);
  if (!ours) {
    require(ours.error().message.starts_with("invalid URL: "), "error without prefix", input);
    return;
  }
  const std::string owned(input);
  auto library = library_parts(owned, path);
  require(library.has_value(), "accepted here, refused by the library", input);
  require(same(*ours, *library), "read differently from the library", input);
  auto library_again = library_parts(ours->text, path);
  require(library_again.has_value(), "written form refused by the library", input);
  require(same(*ours, *library_again, Query::EmptyIsNone),
          "written form read differently by the library", input);
  auto again = corvanta::parse_url(ours->text, path);
  require(again.has_value(), "written form refused", input);
  require(same(*ours, *again, Query::EmptyIsNone), "written form is not a fixed point", input);
}

void check_decoding(std::string_view input) {
  auto ours = corvanta::percent_decode(input);
  require(ours.has_value(), "percent decoding failed", input);
  // The library reads a length of 0 as "up to the NUL".
  if (input.empty()) {
    require(ours->empty(), "empty input decoded to something", input);
    return;
  }
  int length = 0;
  char* decoded =
      curl_easy_unescape(nullptr, input.data(), static_cast<int>(input.size()), &length);
  require(decoded != nullptr, "the library could not decode", input);
  const std::string library(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  require(*ours == library, "decoded differently from the library", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_reading(input, UrlPath::Normalised);
  check_reading(input, UrlPath::AsIs);
  check_decoding(input);
  return 0;
}
