#pragma once

#include <string_view>

namespace corvanta::bridge {

// The page-side script injected into every page before its own scripts: the global object.
// Generated at build time from bridge.js.
std::string_view bridge_script() noexcept;

}  // namespace corvanta::bridge
