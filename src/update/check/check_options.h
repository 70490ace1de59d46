#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "update/transfer/request_settings.h"

namespace corvanta {

// The options object a page passes to the update check, after type checking only; header
// contents and the proxy address are checked by the check itself, in its own order.
struct CheckOptions {
  HeaderList headers;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
  // "ignoreRollout": a check the user asked for is offered a staged release outside this copy's
  // share (never a halted one).
  bool ignore_rollout = false;
};

// Reads the page's options; null or an absent value means all defaults.
Result<CheckOptions> parse_check_options(const nlohmann::json& options);

}  // namespace corvanta
