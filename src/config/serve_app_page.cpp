#include "config/serve_app_page.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvanta {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// The still percent-encoded path of the request; empty when the request is not a URL. A bare
// path is read as a path on the app origin.
std::string url_path(std::string_view url) {
  std::string text(url);
  if (text.starts_with('/')) text.insert(0, "corvanta://localhost");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return {};
  // Dot segments stay as they are: they only ever name a key that is not in the table.
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), kFlags) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) return {};
  CurlString path(raw);
  return path ? std::string(path.get()) : std::string();
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD: a maximal prefix of a well-formed
// sequence becomes one replacement character, and decoding resumes at the byte that broke it.
std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char min = valid == 1 ? low : 0x80;
      const unsigned char max = valid == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += valid;
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  int length = 0;
  CurlString decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  if (!decoded) return utf8_lossy(text);
  return utf8_lossy(std::string_view(decoded.get(), static_cast<std::size_t>(length)));
}

bool has_prefix(std::string_view body, std::string_view signature) {
  return body.substr(0, signature.size()) == signature;
}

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

std::string key_for(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

}  // namespace

platform::SchemeResponse serve_app_page(const AssetTable& assets, std::string_view url,
                                        std::string_view origin) {
  std::string path = url_path(url);
  if (path.ends_with('/')) path.pop_back();
  path = percent_decode_lossy(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  std::optional<std::string> body;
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
  response.headers = {{"Content-Type", std::string(content_type(*body, path))},
                      {"Access-Control-Allow-Origin", std::string(origin)}};
  response.body = std::move(*body);
  return response;
}

platform::SchemeResponse serve_app_page(std::string_view url, std::string_view origin) {
  return serve_app_page(app_assets(), url, origin);
}

}  // namespace corvanta
