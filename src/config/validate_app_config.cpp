#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "config/app_config.h"
#include "config/wildcard_pattern.h"

namespace corvanta {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number without leading zeros, as the core and the numeric pre-release identifiers need.
bool is_version_number(std::string_view text) {
  return is_numeric(text) && (text.size() == 1 || text.front() != '0');
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool are_identifiers(std::string_view text, bool numbers_without_leading_zeros) {
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    if (numbers_without_leading_zeros && is_numeric(part) && !is_version_number(part)) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Strict form only; ordering and comparison live with the update check.
bool is_semantic_version(std::string_view text) {
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!are_identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!are_identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int field = 0; field < 3; ++field) {
    const auto dot = text.find('.');
    if ((field < 2) == (dot == std::string_view::npos)) return false;
    if (!is_version_number(text.substr(0, dot))) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

bool is_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  return url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

}  // namespace

Result<void> validate_app_config(const AppConfig& config) {
  if (!is_semantic_version(config.version))
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid semantic version \"{}\"", config.version));
  if (!is_url(config.dev_url))
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid development address \"{}\"", config.dev_url));
  // The permission table's window patterns name these labels.
  for (const WindowSettings& window : config.windows)
    if (auto checked = check_wildcard_pattern(window.label); !checked) return checked;
  return {};
}

}  // namespace corvanta
