/*
 * Turns the JSON options of an update check into a CheckOptions value, entry by entry, checking
 * JSON types but not contents. Absent, null and unknown entries leave the defaults in place. The
 * first entry of a wrong type ends the parse with an InvalidInput error, so the caller gets either
 * complete options or none.
 */
#include "update/check/check_options.h"

#include <fmt/format.h>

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

Result<HeaderList> read_headers(const json& value) {
  if (!value.is_array()) return option_error("headers", "an array of [name, value] pairs", value);
  HeaderList headers;
  for (const auto& pair : value) {
    // The size is tested before the elements are indexed. The error describes the pair as a whole,
    // so a three-element pair is reported as "found array".
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return option_error("headers", "an array of [name, value] pairs of strings", pair);
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

}  // namespace

Result<CheckOptions> parse_check_options(const json& options) {
  CheckOptions parsed;
  // Null in place of the whole object succeeds with the defaults; an array or a string there is an
  // error.
  if (options.is_null()) return parsed;
  if (!options.is_object()) return option_error("options", "an object", options);

  for (const auto& [key, value] : options.items()) {
    if (value.is_null()) continue;
    if (key == "headers") {
      auto headers = read_headers(value);
      if (!headers) return std::unexpected(headers.error());
      parsed.headers = std::move(*headers);
    } else if (key == "timeout") {
      // In parsed JSON this holds for 5 but not for -5 or 5.0, which are stored as signed and
      // floating-point numbers, so the conversion below cannot wrap or truncate.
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
    } else if (key == "ignoreRollout") {
      if (!value.is_boolean()) return option_error(key, "a boolean", value);
      parsed.ignore_rollout = value.get<bool>();
    }
  }
  return parsed;
}

}  // namespace corvanta
