#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace corvanta::system {

// Socket inodes of the listening TCP sockets that take connections to 127.0.0.1:`port`: bound
// to 127.0.0.1 or to every address, over IPv4 or (dual-stack) IPv6. `table` is the text of
// /proc/net/tcp or /proc/net/tcp6; the listeners on every IPv6 address whose inodes are in
// `ipv6_only` take no IPv4 connection and are left out. Pure.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port,
                                                    const std::set<std::uint64_t>& ipv6_only = {});

}  // namespace corvanta::system
