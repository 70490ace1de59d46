#include "app/navigation.h"

#include <algorithm>
#include <cctype>

#include "base/url.h"
#include "config/app_config.h"

namespace corvanta {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || !parts->host) return std::nullopt;
  std::string port = parts->port.value_or("");
  if (port.empty() && parts->scheme == "http") port = "80";
  if (port.empty() && parts->scheme == "https") port = "443";
  return Origin{parts->scheme, *parts->host, port};
}

}  // namespace

bool stays_in_app(std::string_view url) {
  // Frames of the app's own pages are made from blank, srcdoc and data documents; they load
  // nothing from another site, and the bridge never lets them speak for the page.
  for (std::string_view local : {"about:blank", "about:srcdoc"})
    if (url == local) return true;
  if (url.starts_with("data:")) return true;
  const auto origin = origin_of(url);
  if (!origin) return false;
  for (std::string_view own : {kAppOrigin, kServerOrigin})
    if (origin == origin_of(own)) return true;
  return false;
}

bool opens_in_browser(std::string_view url) {
  // The URL reader takes only addresses with an authority; a mail address has none.
  constexpr std::string_view kMailto = "mailto:";
  if (url.size() > kMailto.size() &&
      std::equal(kMailto.begin(), kMailto.end(), url.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  auto parts = parse_url(url);
  if (!parts) return false;
  return parts->scheme == "http" || parts->scheme == "https";
}

}  // namespace corvanta
