/*
 * Parses and normalises absolute URLs with libcurl's URL API, turning its error codes into
 * InvalidInput errors and copying its C strings into a ParsedUrl.
 */
#include "update/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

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

}  // namespace

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
  // The parser reads a C string; an embedded NUL would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos)
    return fail(Error::Kind::InvalidInput, "invalid URL: embedded NUL byte");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return url_error(CURLUE_OUT_OF_MEMORY);
  // A string_view need not end in NUL, which curl_url_set relies on.
  std::string owned(text);
  // The flag admits schemes libcurl cannot transfer. No flag asks it to guess a scheme, so
  // example.com/x is refused.
  if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return url_error(code);

  char* raw = nullptr;
  if (auto code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK)
    return url_error(code);
  // curl_url_get allocates the string and leaves it to the caller, to be released with curl_free.
  CurlString full(raw);
  raw = nullptr;
  if (auto code = curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0); code != CURLUE_OK)
    return url_error(code);
  CurlString scheme(raw);
  return ParsedUrl{.text = full.get(), .scheme = scheme.get()};
}

}  // namespace corvanta
