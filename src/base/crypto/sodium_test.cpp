// libsodium's start-up with the system's random source blocked: the failure is a value, never an abort.
#include "base/crypto/sodium.hpp"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hpke.hpp"
#include "base/crypto/spake2.hpp"
#include "base/testing/blocked_random.hpp"

namespace base::crypto {
namespace {

TEST(Sodium, StartsWithAWorkingSource) {
  EXPECT_TRUE(ensure_sodium());
  EXPECT_TRUE(ensure_sodium());
}

// The child below, in a fresh process: before the fix libsodium's start-up ended it with SIGABRT.
TEST(Sodium, BlockedRandomSourceIsAnErrorValue) {
  auto run = base::testing::run_blocked_child("SodiumBlockedChild.DISABLED_ReportsInsteadOfAborting");
  EXPECT_TRUE(run.exited_cleanly()) << "status " << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find(base::testing::kBlockedChildDone), std::string::npos) << run.output;
}

// Runs only through the test above (it blocks the random source of its own process for good).
TEST(SodiumBlockedChild, DISABLED_ReportsInsteadOfAborting) {
  ASSERT_TRUE(base::testing::block_random_source());
  std::array<uint8_t, 8> probe{};
  ASSERT_FALSE(random::fill(probe)) << "the filter did not block the random source";

  // The start-up itself, and again: each call reports the source's error.
  for (int i = 0; i < 2; ++i) {
    auto r = ensure_sodium();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), random::RandomError::Unavailable);
  }
  // Key generation reports it as its random error.
  auto kp = hpke::generate_key_pair();
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error(), hpke::HpkeError::Random);
  const std::array<uint8_t, 32> id_a{1}, id_b{2};
  const std::array<uint8_t, 6> password = {'1', '2', '3', '4', '5', '6'};
  auto ex = spake2::Exchange::start(spake2::Side::A, password, id_a, id_b);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error(), spake2::Spake2Error::Random);
  // What needs no random bytes still works, and gives the right answers.
  std::array<uint8_t, 32> seed{7};
  auto key = ed25519::SigningKey::from_seed(seed);
  const std::array<uint8_t, 3> msg = {'m', 's', 'g'};
  auto sig = key.sign(msg);
  EXPECT_TRUE(ed25519::verify_strict(key.public_key(), msg, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519::verify_strict(key.public_key(), msg, sig));
  auto derived = hpke::derive_key_pair(seed);
  EXPECT_TRUE(derived);
  base::testing::finish_blocked_child(::testing::Test::HasFailure());
}

}  // namespace
}  // namespace base::crypto
