#include "system/socket_tables_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

// A socket closed when it goes; -1 when it could not be made.
struct Socket {
  explicit Socket(int fd = -1) : fd(fd) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
  int fd;
};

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

// Without the diagnostics, the tables: a listener on every IPv6 address counts only when nothing
// that takes IPv4 connections listens on the port, since beside such a listener it can only be
// IPv6-only. Another user's IPv6-only listener then never passes for the server's.
TEST(SocketTables, LeavesOutAnIpv6ListenerBesideAnIpv4OneInTheTables) {
  const auto line = [](std::string_view address, std::uint64_t inode) {
    return "   0: " + std::string(address) + ":131A " + std::string(address.size(), '0') +
           ":0000 0A 00000000:00000000 00:00000000 00000000  1000 0 " + std::to_string(inode) +
           " 1\n";
  };
  const std::string header = "  sl  local_address rem_address   st\n";
  const std::string any6 = line("00000000000000000000000000000000", 777);
  const std::string mapped = line("0000000000000000FFFF00000100007F", 888);
  const std::string local6 = line("00000000000000000000000001000000", 999);  // ::1
  const std::string ours = line("0100007F", 111);
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    std::vector<std::uint64_t> listeners;
  };
  const std::vector<Case> cases = {
      {"IPv4 beside every IPv6 address", ours, any6, {111}},
      {"a mapped IPv4 address beside every IPv6 address", "", any6 + mapped, {888}},
      {"every IPv6 address alone", "", any6, {777}},
      {"IPv6 loopback alone", "", local6, {}},
      {"nothing", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system::loopback_listener_inodes(header + c.tcp, header + c.tcp6, 4890), c.listeners);
  }
}

// What the rule above stands on, asked of this kernel: with a listener on 127.0.0.1, a
// dual-stack listener on every IPv6 address cannot be bound on the same port, an IPv6-only one
// can, and the tables show it there without its mark.
TEST(SocketTables, OnlyAnIpv6OnlyListenerSharesThePortWithAnIpv4One) {
  Socket ipv4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ipv4.fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(ipv4.fd, 4), 0);
  socklen_t length = sizeof loopback;
  ASSERT_EQ(::getsockname(ipv4.fd, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  const std::uint16_t port = ntohs(loopback.sin_port);

  const auto ipv6_listener = [port](int ipv6_only) {
    Socket fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Socket();
    (void)::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6_only, sizeof ipv6_only);
    sockaddr_in6 every{};
    every.sin6_family = AF_INET6;
    every.sin6_addr = in6addr_any;
    every.sin6_port = htons(port);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&every), sizeof every) != 0 ||
        ::listen(fd.fd, 4) != 0)
      return Socket();
    return fd;
  };
  EXPECT_FALSE(ipv6_listener(0)) << "a dual-stack listener was bound beside the IPv4 one";
  Socket only6 = ipv6_listener(1);
  if (!only6) GTEST_SKIP() << "no IPv6 here";

  const auto inode = [](const Socket& fd) {
    struct stat status {};
    return ::fstat(fd.fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
  };
  const auto read = [](const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string tcp6 = read("/proc/net/tcp6");
  EXPECT_EQ(system::loopback_listener_inodes(tcp6, port),
            (std::vector<std::uint64_t>{inode(only6)}))
      << "the table shows the IPv6-only listener like any other";
  EXPECT_EQ(system::loopback_listener_inodes(read("/proc/net/tcp"), tcp6, port),
            (std::vector<std::uint64_t>{inode(ipv4)}));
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
