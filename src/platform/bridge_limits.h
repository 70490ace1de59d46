#pragma once

#include <cstddef>
#include <string_view>

// Limits on what a page may send through the bridge, shared by every transport (the web-process
// extension included, which is why this header needs nothing else).
namespace corvanta::platform {

// The largest request a page may send: its key and the JSON text of its arguments together.
// Each transport refuses a larger one before parsing it, with kBridgeRequestTooLarge, so a page
// cannot make the shell build a document of any size; the bridge checks it again.
inline constexpr std::size_t kMaxBridgeRequestBytes = std::size_t{16} << 20;
inline constexpr std::string_view kBridgeRequestTooLarge =
    "the bridge request is larger than 16 MiB (16777216 bytes)";

}  // namespace corvanta::platform
