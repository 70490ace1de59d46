#include "update/check/check_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace corvanta {

namespace {

using json = nlohmann::json;

std::unexpected<Error> option_error(std::string_view key, std::string_view expected,
                                    const json& found) {
  return fail(Error::Kind::InvalidInput,
              fmt::format("invalid type for option `{}`: expected {}, found {}", key, expected,
                          found.type_name()));
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(a) == lower(b);
         });
}

Result<HeaderList> read_headers(const json& value) {
  if (!value.is_array()) return option_error("headers", "an array of [name, value] pairs", value);
  HeaderList headers;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return option_error("headers", "an array of [name, value] pairs of strings", pair);
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

}  // namespace

Result<CheckOptions> parse_check_options(const json& options) {
  CheckOptions parsed;
  if (options.is_null()) return parsed;
  if (!options.is_object()) return option_error("options", "an object", options);

  for (const auto& [key, value] : options.items()) {
    if (value.is_null()) continue;
    if (key == "headers") {
      auto headers = read_headers(value);
      if (!headers) return std::unexpected(headers.error());
      parsed.headers = std::move(*headers);
    } else if (key == "timeout") {
      if (!value.is_number_unsigned()) return option_error(key, "an unsigned integer", value);
      parsed.timeout_ms = value.get<std::uint64_t>();
    } else if (key == "proxy") {
      if (!value.is_string()) return option_error(key, "a string", value);
      parsed.proxy = value.get<std::string>();
    } else if (key == "target") {
      if (!value.is_string()) return option_error(key, "a string", value);
      parsed.target = value.get<std::string>();
    } else if (key == "allowDowngrades") {
      if (!value.is_boolean()) return option_error(key, "a boolean", value);
      parsed.allow_downgrades = value.get<bool>();
    }
  }
  return parsed;
}

RequestTimeout split_timeout(std::uint64_t milliseconds) {
  return RequestTimeout{
      .seconds = milliseconds / 1000,
      .nanoseconds = static_cast<std::uint32_t>((milliseconds % 1000) * 1'000'000)};
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

Result<HeaderList> build_header_list(const HeaderList& pairs) {
  HeaderList headers;
  for (const auto& [name, value] : pairs) {
    if (!is_valid_header_name(name))
      return fail(Error::Kind::InvalidInput, std::string(kInvalidHeaderNameText));
    if (!is_valid_header_value(value))
      return fail(Error::Kind::InvalidInput, std::string(kInvalidHeaderValueText));
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& existing) {
      return equals_ignoring_case(existing.first, name);
    });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

}  // namespace corvanta
