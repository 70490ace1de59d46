#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/transfer/request_settings.h"

namespace corvanta {

// The options of an update check, as the page's arguments gave them (read by the page bridge's
// readers); header contents and the proxy address are checked by the check itself, in its own
// order.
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

}  // namespace corvanta
