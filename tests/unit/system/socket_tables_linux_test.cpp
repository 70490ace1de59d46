#include "system/socket_tables_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {
namespace {

TEST(SocketTables, ReadsLoopbackListenersFromTheSocketTable) {
  // Port 4890 is 0x131A. Only listening sockets (state 0A) at 127.0.0.1 or every address count.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:131A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 111 1\n"
      "   1: 00000000:131A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 222 1\n"
      "   2: 0100007F:131B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333 1\n"
      "   3: 0100007F:131A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 444 1\n"
      "   4: 0200007F:131A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 555 1\n"
      "   5: 0A00020F:131A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 666 1\n";
  EXPECT_EQ(system::loopback_listener_inodes(tcp, 4890), (std::vector<std::uint64_t>{111, 222}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:131A 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 777 1\n"
      "   1: 0000000000000000FFFF00000100007F:131A 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 888 1\n"
      "   2: 00000000000000000000000001000000:131A 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 999 1\n";
  EXPECT_EQ(system::loopback_listener_inodes(tcp6, 4890), (std::vector<std::uint64_t>{777, 888}));
  // Marked IPv6-only, the listener on every IPv6 address takes no 127.0.0.1 connection; the
  // mark means nothing for a listener bound to an IPv4 address.
  EXPECT_EQ(system::loopback_listener_inodes(tcp6, 4890, {777, 888}),
            (std::vector<std::uint64_t>{888}));
  EXPECT_TRUE(system::loopback_listener_inodes("garbage\n\n 0: x:y z 0A", 4890).empty());
}

TEST(SocketTables, ChoosesLoopbackListenersAmongTheDiagnosticsRecords) {
  using Bytes = std::array<std::uint8_t, 16>;
  const auto v4 = [](Bytes address, std::uint16_t port, std::uint64_t inode) {
    return system::ListeningSocket{
        .family = AF_INET, .address = address, .port = port, .inode = inode};
  };
  const auto v6 = [](Bytes address, std::uint64_t inode, bool ipv6_only = false) {
    return system::ListeningSocket{.family = AF_INET6,
                                   .address = address,
                                   .port = 4890,
                                   .inode = inode,
                                   .ipv6_only = ipv6_only};
  };
  const std::vector<system::ListeningSocket> sockets = {
      v4({127, 0, 0, 1}, 4890, 111),
      v4({}, 4890, 222),  // every address
      v4({127, 0, 0, 1}, 4891, 333),
      v4({127, 0, 0, 2}, 4890, 555),
      v4({10, 0, 2, 15}, 4890, 666),
      v6({}, 777),        // every address, dual-stack
      v6({}, 778, true),  // every address, IPv6 only
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 888),
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 999),  // ::1
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 1000),
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 1001),
  };
  EXPECT_EQ(system::loopback_listener_inodes(sockets, 4890),
            (std::vector<std::uint64_t>{111, 222, 777, 888, 1000}));
}

}  // namespace
}  // namespace corvanta
