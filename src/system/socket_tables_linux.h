#pragma once

#include <array>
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

// The same from both tables (/proc/net/tcp and /proc/net/tcp6), which do not show the IPv6-only
// mark: a listener on every IPv6 address counts only when no listener that takes IPv4
// connections to the port is there, since beside one it can only be IPv6-only. Pure.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp, std::string_view tcp6,
                                                    std::uint16_t port);

// A listening TCP socket as the kernel's socket diagnostics describe it.
struct ListeningSocket {
  int family = 0;                          // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // network order; AF_INET uses the first four bytes
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  bool ipv6_only = false;
};

// The same choice among sockets the diagnostics listed. Pure.
std::vector<std::uint64_t> loopback_listener_inodes(const std::vector<ListeningSocket>& sockets,
                                                    std::uint16_t port);

}  // namespace corvanta::system
