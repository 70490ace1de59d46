#include "base/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/curl_handles.h"

namespace corvanta {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::unexpected<Error> url_error(CURLUcode code) {
  return fail(Error::Kind::InvalidInput, fmt::format("invalid URL: {}", curl_url_strerror(code)));
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

Result<UrlParts> parse_url(std::string_view text, UrlPath path) {
  // The parser reads a C string; an embedded NUL would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos)
    return fail(Error::Kind::InvalidInput, "invalid URL: embedded NUL byte");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return url_error(CURLUE_OUT_OF_MEMORY);
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
  if (path == UrlPath::AsIs) flags |= CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  const std::string owned(text);
  if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags); code != CURLUE_OK)
    return url_error(code);

  char* raw = nullptr;
  if (auto code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK)
    return url_error(code);
  CurlString full(raw);
  auto scheme = part_of(url.get(), CURLUPART_SCHEME);
  if (!scheme) return url_error(CURLUE_NO_SCHEME);
  return UrlParts{
      .text = full.get(),
      .scheme = std::move(*scheme),
      .host = part_of(url.get(), CURLUPART_HOST),
      .port = part_of(url.get(), CURLUPART_PORT),
      .path = part_of(url.get(), CURLUPART_PATH).value_or(std::string()),
      .query = part_of(url.get(), CURLUPART_QUERY),
  };
}

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto parts = parse_url(text);
  if (!parts) return std::unexpected(parts.error());
  return ParsedUrl{.text = std::move(parts->text), .scheme = std::move(parts->scheme)};
}

std::optional<std::string> percent_decode(std::string_view text) {
  int length = 0;
  CurlString decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  if (!decoded) return std::nullopt;
  return std::string(decoded.get(), static_cast<std::size_t>(length));
}

}  // namespace corvanta
