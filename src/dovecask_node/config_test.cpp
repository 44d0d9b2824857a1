// The node's configuration and clock.
#include "dovecask_node/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "dovecask_node/clock.hpp"
#include "pemu_base/testing/keys.hpp"

namespace dovecask::node {
namespace {

// Checks that the configuration builders chain on temporaries, a second PIN replacing the first
// while addresses pile up, and that the clock conversion stays within its range at both ends. The
// configuration tests only join paths and open no directory. The clock tests use fixed readings,
// apart from one comparison with the real clock.
TEST(NodeConfigTest, NewConfigHoldsOnlyTheDataDirectory) {
  const NodeConfig c("/tmp/vault");
  EXPECT_EQ(c.data_dir(), "/tmp/vault");
  EXPECT_FALSE(c.passphrase());
  EXPECT_TRUE(c.device_addrs().empty());
  EXPECT_EQ(c.docs_dir(), "/tmp/vault/docs");
  EXPECT_EQ(c.blobs_dir(), "/tmp/vault/blobs");
}

TEST(NodeConfigTest, SecondBootPinReplacesTheFirst) {
  // Each builder is rvalue-qualified, so it takes the temporary the previous call returned; a
  // named configuration would need std::move.
  auto c = NodeConfig("/v").with_boot_pin("pin:111111").with_boot_pin("pin:222222");
  ASSERT_TRUE(c.passphrase());
  EXPECT_EQ(c.passphrase()->view(), "pin:222222");
}

TEST(NodeConfigTest, DeviceAddressesAreAppendedInOrder) {
  const auto a = pemu_base::testing::endpoint_id(1);
  const auto b = pemu_base::testing::endpoint_id(2);
  auto c = NodeConfig("/v").with_device_addr(pemu_base::EndpointAddr(a)).with_device_addr(pemu_base::EndpointAddr(b));
  ASSERT_EQ(c.device_addrs().size(), 2u);
  EXPECT_EQ(c.device_addrs()[0].id(), a);
  EXPECT_EQ(c.device_addrs()[1].id(), b);
}

TEST(NodeClockTest, MillisecondsFromReadings) {
  // kMax is 18446744073709551615, so kMax / 1000 seconds leave room for exactly 615 ms. The rows
  // cross that edge through the addition, and one second more overflows in the multiplication.
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  struct Row {
    std::optional<SinceEpoch> reading;
    uint64_t ms;
  } rows[] = {
      {std::nullopt, 0},
      {SinceEpoch{0, 0}, 0},
      {SinceEpoch{1, 999'999}, 1000},
      {SinceEpoch{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {SinceEpoch{kMax / 1000, 999'999'999}, kMax},               // 18446744073709551000 + 999 overflows
      {SinceEpoch{kMax / 1000, 615'000'000}, kMax},               // exactly the largest value
      {SinceEpoch{kMax / 1000, 614'999'999}, kMax - 1},
      {SinceEpoch{kMax / 1000 + 1, 0}, kMax},
      {SinceEpoch{kMax, 0}, kMax},
  };
  for (const auto& r : rows) EXPECT_EQ(epoch_ms(r.reading), r.ms);
}

TEST(NodeClockTest, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  const system_clock::time_point before(-seconds(86400 * 365));
  EXPECT_FALSE(since_epoch(before));
  EXPECT_EQ(epoch_ms(since_epoch(before)), 0u);
  // A cast to seconds truncates toward zero and would turn this into 0 seconds, so the sign has to
  // be tested on the full duration.
  EXPECT_EQ(epoch_ms(since_epoch(system_clock::time_point(-nanoseconds(1)))), 0u);
  // The 999 microseconds are dropped, not rounded up: 42.999 ms counts as 42.
  const system_clock::time_point t(seconds(1'700'000'000) + milliseconds(42) + microseconds(999));
  EXPECT_EQ(epoch_ms(since_epoch(t)), 1'700'000'000'042u);
  EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace dovecask::node
