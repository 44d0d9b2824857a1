// The test DNS server's start on port 0 when the TCP twin of the UDP port the kernel picks is taken.
#include "fixture_dns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/own_netns.hpp"

namespace {

// Runs `body` in a network namespace of its own with the kernel's own port choices narrowed to 40000-40002.
template <class F>
bool fs_in_own_netns(F body) {
  return base::testing::in_own_netns(std::move(body), [] {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40002\n";
    range.close();
    return static_cast<bool>(range);
  });
}

TEST(FixtureServer, PortZeroSkipsAUdpPortWhoseTcpTwinIsTaken) {
  int started = 0;
  std::vector<std::string> errors;
  std::vector<std::uint16_t> ports;
  const bool ran = fs_in_own_netns([&] {
    // Listeners on two of the three ports the kernel may pick for the UDP socket: only the third has a free twin.
    std::vector<int> held;
    for (const std::uint16_t p : {40000, 40001}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0)
        held.push_back(fd);
      else if (fd >= 0)
        ::close(fd);
    }
    if (held.size() == 2) {
      // Each start picks its UDP port afresh; a server that could not take the TCP twin would fail two times in
      // three.
      for (int i = 0; i < 12; ++i) {
        auto s = fixture_dns::Server::start("127.0.0.1", 0);
        if (s) {
          ++started;
          ports.push_back((*s)->port());
        } else {
          errors.push_back(s.error());
        }
      }
    }
    for (const int fd : held) ::close(fd);
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (CAP_SYS_ADMIN)";
  EXPECT_EQ(started, 12) << (errors.empty() ? std::string() : errors.front());
  EXPECT_EQ(ports, std::vector<std::uint16_t>(static_cast<std::size_t>(started), 40002));
}

}  // namespace
