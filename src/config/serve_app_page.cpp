/*
 * Answers a page request from the embedded asset table. The URL is reduced to a decoded relative
 * path, a short list of candidate keys is tried in order, and the first one that unpacks becomes
 * the body, with a content type taken from its bytes or the path's extension. Both outcomes carry
 * the caller's origin in the cross-origin header.
 */
#include "config/serve_app_page.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/url.h"
#include "base/utf8.h"

namespace corvanta {

namespace {

// The still percent-encoded path of the request; empty when the request is not a URL. A bare
// path is read as a path on the app origin.
std::string url_path(std::string_view url) {
  std::string text(url);
  if (text.starts_with('/')) text.insert(0, "corvanta://localhost");
  // Dot segments stay as they are: they only ever name a key that is not in the table.
  auto parsed = parse_url(text, UrlPath::AsIs);
  return parsed ? parsed->path : std::string();
}

// Text that percent_decode cannot decode is used as it stands, so a malformed escape still yields
// a path to look up.
std::string percent_decode_lossy(std::string_view text) {
  return decode_utf8_lossy(percent_decode(text).value_or(std::string(text)));
}

// substr clamps to the body's length, so a body shorter than the signature compares unequal
// instead of being read past its end.
bool has_prefix(std::string_view body, std::string_view signature) {
  return body.substr(0, signature.size()) == signature;
}

// Looks for the dot in the last segment only: "v1.2/readme" has no extension, although a directory
// name contains a dot.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The content's own signature first, then the requested path's extension; anything else is
// served as a page.
std::string_view content_type(std::string_view body, std::string_view path) {
  using namespace std::string_view_literals;
  // The sv suffix matters for "\0asm": built from a plain C string, that view would stop at the
  // leading zero byte, be empty and match every body.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSignatures{{
      {"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\0asm"sv, "application/wasm"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"%PDF-"sv, "application/pdf"sv},
  }};
  for (const auto& [signature, type] : kSignatures)
    if (has_prefix(body, signature)) return type;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped. The length check
  // comes first because substr(8, 4) throws on a body shorter than 8 bytes.
  if (body.size() >= 12 && has_prefix(body, "RIFF") && body.substr(8, 4) == "WEBP")
    return "image/webp";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kExtensions{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  const std::string_view extension = extension_of(path);
  for (const auto& [known, type] : kExtensions)
    if (known == extension) return type;
  return "text/html";
}

// Table keys begin with a slash, while the candidates are built without one.
std::string key_for(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

}  // namespace

platform::SchemeResponse serve_app_page(const AssetTable& assets, std::string_view url,
                                        std::string_view origin) {
  std::string path = url_path(url);
  // Stripped before decoding, so an encoded slash (%2F) at the end survives as part of the name.
  if (path.ends_with('/')) path.pop_back();
  path = percent_decode_lossy(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  std::optional<std::string> body;
  // "/docs/" tries docs, docs.html, docs/index.html, then index.html. An unknown path thus gets
  // the front page, and the 500 below is reached only when index.html cannot be unpacked either.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    body = assets.lookup(key_for(candidate));
    if (body) break;
  }

  platform::SchemeResponse response;
  if (!body) {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Origin", std::string(origin)}};
    response.body = "asset not found: " + path;
    return response;
  }
  response.status = 200;
  // The type is worked out while the body is still in place; the move below must stay after it.
  response.headers = {{"Content-Type", std::string(content_type(*body, path))},
                      {"Access-Control-Allow-Origin", std::string(origin)}};
  response.body = std::move(*body);
  return response;
}

// Binds the generated table; the overload above accepts any other one.
platform::SchemeResponse serve_app_page(std::string_view url, std::string_view origin) {
  return serve_app_page(app_assets(), url, origin);
}

}  // namespace corvanta
