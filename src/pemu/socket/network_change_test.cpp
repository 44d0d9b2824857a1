// The debounced network-change notice (its retry schedule without a usable network) and the hint that decides
// which paths survive a change.
#include "pemu/socket/network_change.hpp"

#include "pemu_base/mapped_addr.hpp"

#include <gtest/gtest.h>

namespace pemu::socket {
namespace {

using std::chrono::milliseconds;

// The expected times are offsets from the start: the first attempt comes after 100 ms, then the
// gaps double (200, 400, 800) and stay at 1000 ms.
TEST(PendingNotice, AttemptsWithoutAUsableNetworkUntilItExpires) {
  const base::async::TimePoint t0{std::chrono::hours(1)};
  auto n = PendingNetworkChangeNotify::start(t0, false);
  std::vector<long> attempts;
  // Each attempt at its deadline: delivered once expired, else advanced.
  for (int i = 0; i < 20; ++i) {
    const auto now = n.deadline;
    attempts.push_back(std::chrono::duration_cast<milliseconds>(now - t0).count());
    // Expiry is tested before advancing, so the list ends with the first deadline at or past 5 s:
    // 4500 is still advanced, 5500 is recorded and stops the loop.
    if (n.expired(now)) break;
    n.advance(now);
  }
  EXPECT_EQ(attempts, (std::vector<long>{100, 300, 700, 1500, 2500, 3500, 4500, 5500}));
  // The bound is inclusive: 4999 ms after the start is not expired, 5000 ms is.
  EXPECT_FALSE(PendingNetworkChangeNotify::start(t0, false).expired(t0 + milliseconds(4999)));
  EXPECT_TRUE(PendingNetworkChangeNotify::start(t0, false).expired(t0 + milliseconds(5000)));
}

pemu_base::SocketAddr hint_relay_mapped() {
  return pemu_base::RelayMappedAddr::generate()->socket_addr();
}

TEST(NetworkChangeHint, WhichPathsSurvive) {
  Hint hint;
  hint.local_addrs = {pemu_base::IpAddr::v4_of({198, 18, 0, 2}), pemu_base::IpAddr::v4_of({127, 0, 0, 1})};
  const auto ip = pemu_base::SocketAddr::v4_of({198, 18, 0, 9}, 4000);
  struct Case {
    const char* what;
    pemu_base::SocketAddr remote;
    std::optional<pemu_base::IpAddr> local;
    bool survives;
  };
  // The relay row carries a local address that the hint does not list and still survives, so the
  // local address decides for plain IP remotes but not for relay ones.
  const Case cases[] = {
      {"relay mapped", hint_relay_mapped(), pemu_base::IpAddr::v4_of({10, 9, 9, 9}), true},
      {"custom mapped", pemu_base::CustomMappedAddr::generate()->socket_addr(), std::nullopt, false},
      {"endpoint-id mapped (mixed)", pemu_base::EndpointIdMappedAddr::generate()->socket_addr(), std::nullopt, false},
      {"IP without a local address", ip, std::nullopt, true},
      {"IP whose local address stays", ip, pemu_base::IpAddr::v4_of({198, 18, 0, 2}), true},
      {"IP whose local address left", ip, pemu_base::IpAddr::v4_of({198, 18, 0, 3}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hint.is_path_recoverable(c.remote, c.local), c.survives) << c.what;
  // The loopback address was given second but is printed first, so the text does not follow
  // insertion order.
  EXPECT_EQ(hint.debug(), "Hint { local_addrs: {127.0.0.1, 198.18.0.2} }");
}

}  // namespace
}  // namespace pemu::socket
