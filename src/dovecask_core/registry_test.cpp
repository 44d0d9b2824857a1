// Tests of the device registry.
#include "dovecask_core/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace dovecask::core {
namespace {

// Exercises the registry with really signed certificates and revocations, issued by an account
// whose key comes from a fixed fill byte. The fixture gives each test an empty registry for that
// account and three device keys. Times are small plain numbers passed in by the tests, so no clock
// is involved. The tests cover expiry, replacement, revocation in either order, and statements
// signed by another account.
AccountSigningKey registry_account_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  auto k = AccountRootKey::from_bytes(b).signing_key();
  EXPECT_TRUE(k);
  return *k;
}

// The same fill gives the same device key again, so tests can compare returned keys directly.
DevicePublicKey registry_device_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return DeviceSigningKey::from_bytes(b).public_key();
}

class Registry : public ::testing::Test {
 protected:
  // Issued at time 0 by the registry's own account; the name tells apart certificates for the same
  // device.
  SignedDeviceCert cert(const DevicePublicKey& d, std::optional<uint64_t> expires, std::string_view name = "dev") {
    auto c = account.issue_device_cert(d, name, 0, expires);
    EXPECT_TRUE(c);
    return *c;
  }
  SignedDeviceRevocation revocation(const DevicePublicKey& d, uint64_t at = 5) {
    auto r = account.revoke_device(d, at);
    EXPECT_TRUE(r);
    return *r;
  }
  // Must stay declared before the registry, which is initialised from this key's public half.
  AccountSigningKey account = registry_account_of(1);
  DeviceRegistry registry{account.public_key()};
  DevicePublicKey a = registry_device_of(10), b = registry_device_of(11), c = registry_device_of(12);
};

TEST_F(Registry, EmptyAuthorisesNobody) {
  EXPECT_FALSE(registry.is_authorized(a, 0));
  EXPECT_FALSE(registry.is_revoked(a));
  EXPECT_TRUE(registry.authorized_certs(0).empty());
  EXPECT_TRUE(registry.authorized_devices(0).empty());
  EXPECT_TRUE(registry.all_certs().empty());
}

TEST_F(Registry, ExpiryBoundary) {
  // Comparing the result with a key passes only if it holds a value and that value is the device.
  ASSERT_EQ(registry.add_cert(cert(a, 100), 0), a);
  ASSERT_EQ(registry.add_cert(cert(b, std::nullopt), 0), b);
  EXPECT_TRUE(registry.is_authorized(a, 99));
  EXPECT_FALSE(registry.is_authorized(a, 100));
  // Without an expiry even the largest possible time is accepted.
  EXPECT_TRUE(registry.is_authorized(b, UINT64_MAX));
  EXPECT_EQ(registry.authorized_devices(99).size(), 2u);
  auto later = registry.authorized_devices(100);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], b);
  EXPECT_EQ(registry.all_certs().size(), 2u);  // expired ones stay listed
  // An already expired certificate is refused and not stored.
  auto r = registry.add_cert(cert(c, 50), 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::Expired);
  EXPECT_EQ(registry.all_certs().size(), 2u);
}

TEST_F(Registry, ReplacementKeepsTheLongerLastingCert) {
  struct Step {
    std::optional<uint64_t> expires;
    std::string_view name;
    std::string_view kept;  // the name stored afterwards
  };
  // The steps share one registry and build on each other, so their order matters: "equal" and
  // "earlier" are judged against "first", "finite" against "forever".
  const Step steps[] = {
      {100, "first", "first"},
      {100, "equal", "first"},     // equal expiry: kept
      {50, "earlier", "first"},    // earlier: kept
      {200, "later", "later"},     // strictly later: replaced
      {std::nullopt, "forever", "forever"},
      {300, "finite", "forever"},  // the stored one never expires: kept
      {std::nullopt, "forever2", "forever"},
  };
  for (const auto& s : steps) {
    auto r = registry.add_cert(cert(a, s.expires, s.name), 0);
    ASSERT_TRUE(r) << s.name;
    // The device key comes back even when the new certificate was not kept.
    EXPECT_EQ(*r, a);
    auto all = registry.all_certs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].device_name, s.kept) << s.name;
    auto listed = registry.authorized_certs(0);
    ASSERT_EQ(listed.size(), 1u);
    // Checks that the signed form was replaced together with the decoded one: both must carry the
    // kept name.
    EXPECT_EQ(listed[0].verify(account.public_key(), 0)->device_name, s.kept);
  }
}

TEST_F(Registry, RevocationIsPermanent) {
  // Recorded before any certificate.
  ASSERT_EQ(registry.add_revocation(revocation(a)), a);
  EXPECT_TRUE(registry.is_revoked(a));
  ASSERT_EQ(registry.add_cert(cert(a, std::nullopt), 0), a);  // stored, but ineffective
  EXPECT_FALSE(registry.is_authorized(a, 0));
  // The certificate is stored although the device is revoked; the authorised list has to leave it
  // out.
  EXPECT_EQ(registry.all_certs().size(), 1u);
  EXPECT_TRUE(registry.authorized_certs(0).empty());
  // A second revocation is accepted and ignored.
  ASSERT_EQ(registry.add_revocation(revocation(a, 99)), a);
  EXPECT_TRUE(registry.is_revoked(a));

  // Now the other order: a device that is already authorised loses that through a later
  // revocation.
  ASSERT_TRUE(registry.add_cert(cert(b, std::nullopt), 0));
  EXPECT_TRUE(registry.is_authorized(b, 0));
  ASSERT_TRUE(registry.add_revocation(revocation(b)));
  EXPECT_FALSE(registry.is_authorized(b, 0));
}

TEST_F(Registry, ForeignStatementsChangeNothing) {
  // Another fill byte gives another account. Its statements are properly signed, so a refusal can
  // come only from checking them against the registry's account.
  auto other = registry_account_of(2);
  auto foreign_cert = other.issue_device_cert(a, "x", 0, std::nullopt);
  auto foreign_rev = other.revoke_device(b, 0);
  ASSERT_TRUE(foreign_cert && foreign_rev);
  auto r1 = registry.add_cert(*foreign_cert, 0);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), IdentityError::InvalidSignature);
  // Device b needs a valid certificate first; otherwise it would be unauthorised anyway and the
  // final checks could not show that the foreign revocation had no effect.
  ASSERT_TRUE(registry.add_cert(cert(b, std::nullopt), 0));
  auto r2 = registry.add_revocation(*foreign_rev);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), IdentityError::InvalidSignature);
  EXPECT_FALSE(registry.is_authorized(a, 0));
  EXPECT_TRUE(registry.is_authorized(b, 0));
  EXPECT_FALSE(registry.is_revoked(b));
}

}  // namespace
}  // namespace dovecask::core
