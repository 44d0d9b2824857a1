// The vault's key generation with the system's random source blocked: every operation that needs fresh bytes
// reports the random error as a value, and what needs none (signing, verifying) goes on working.
#include <gtest/gtest.h>

#include "base/testing/blocked_random.hpp"
#include "dovecask_core/crypto.hpp"
#include "dovecask_core/identity.hpp"
#include "dovecask_core/keyfile.hpp"
#include "dovecask_core/pairing.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_core/sealing.hpp"

namespace dovecask::core {
namespace {

// The checks run in a fresh process (below); before the fix that process ended in an abort.
TEST(BlockedRandomSource, VaultKeyGenerationReportsIt) {
  auto run = base::testing::run_blocked_child("VaultBlockedChild.DISABLED_ReportsRandomErrors");
  EXPECT_TRUE(run.exited_cleanly()) << "status " << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find(base::testing::kBlockedChildDone), std::string::npos) << run.output;
}

// Runs only through the test above: it blocks the random source of its own process for good.
TEST(VaultBlockedChild, DISABLED_ReportsRandomErrors) {
  ASSERT_TRUE(base::testing::block_random_source());
  constexpr std::string_view kUnavailable = "system random number generator unavailable: ";
  // A device key from stored bytes, and signatures, need no random bytes.
  const auto device = DeviceSigningKey::from_bytes(std::array<uint8_t, 32>{4});
  const std::array<uint8_t, 2> msg = {1, 2};
  const auto sig = device.sign(kLabelRecordSignature, msg);
  EXPECT_TRUE(verify_ed25519(device.public_key().bytes(), kLabelRecordSignature, msg, sig));

  auto secret = SecretBytes::generate();
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), KeyError::Random);
  EXPECT_EQ(secret.error().to_string().substr(0, kUnavailable.size()), kUnavailable);
  auto folder_key = FolderKey::generate();
  ASSERT_FALSE(folder_key);
  EXPECT_EQ(folder_key.error(), KeyError::Random);
  auto box = SealedBox::seal(std::array<uint8_t, 32>{}, {}, msg);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error(), KeyError::Random);
  auto sealer = SegmentSealer::create(SecretBytes::from_bytes(std::array<uint8_t, 32>{}));
  ASSERT_FALSE(sealer);
  EXPECT_EQ(sealer.error(), CryptoError::Random);
  auto kem = KemSecretKey::generate();
  ASSERT_FALSE(kem);
  EXPECT_EQ(kem.error().to_string().substr(0, kUnavailable.size()), kUnavailable);
  auto code = PairingCode::generate();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), PairingError::Random);
  auto pake = Pake::start(*PairingCode::parse("123456"), false, std::array<uint8_t, 32>{1},
                          std::array<uint8_t, 32>{2});
  ASSERT_FALSE(pake);
  EXPECT_EQ(pake.error(), PairingError::Random);
  auto split = split_recovery(AccountRootKey::from_bytes(std::array<uint8_t, 32>{3}));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), RecoveryError::Random);
  auto keyfile = PassphraseBox::seal("passphrase", msg);
  ASSERT_FALSE(keyfile);
  EXPECT_EQ(keyfile.error(), KeyfileError::Random);
  base::testing::finish_blocked_child(::testing::Test::HasFailure());
}

}  // namespace
}  // namespace dovecask::core
