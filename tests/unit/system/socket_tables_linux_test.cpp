#include "system/socket_tables_linux.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvanta
