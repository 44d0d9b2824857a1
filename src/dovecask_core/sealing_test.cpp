// Tests of link secrets and sealed pairing bundles.
#include "dovecask_core/sealing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace dovecask::core {
namespace {

// Tests how link secrets are derived and stored, the wire forms of the pairing messages, and
// sealing and opening bundles. Account and device keys come from fixed fill bytes, while the
// one-time key pair is random. The Pairing struct sets up both sides of a pairing, so most bundle
// tests seal with its request and open with its key pair. The refusal tests vary one thing at a
// time from a pairing that works, so the error can be put down to that change.
AccountRootKey sealing_root_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return AccountRootKey::from_bytes(b);
}

DeviceSigningKey sealing_device_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return DeviceSigningKey::from_bytes(b);
}

std::string sealing_hex(std::span<const uint8_t> b) { return base::to_hex(b); }
// Returns a view and not a copy, so the text must outlive its use.
std::span<const uint8_t> sealing_bytes(std::string_view s) { return label_bytes(s); }

// A fixed current time in milliseconds, which keeps the expiry tests independent of the clock.
constexpr uint64_t kNow = 1'700'000'000'000;

// A vault with an account, a joining device with its one-time key pair and request, and a bundle for it.
struct Pairing {
  // The members are initialised from top to bottom: the account needs the root, and the request
  // needs both the joining key and the one-time key pair.
  AccountRootKey root = sealing_root_of(0x11);
  AccountSigningKey account = *AccountSigningKey::from_root(root);
  DeviceSigningKey joining = sealing_device_of(0x22);
  DeviceSigningKey existing = sealing_device_of(0x33);
  KemSecretKey kem = *KemSecretKey::generate();
  PairingRequest request = PairingRequest::make(joining.public_key(), kem.public_key, "Laptop");

  // Device and expiry are parameters so that a test can put an unsuitable certificate into an
  // otherwise valid bundle.
  PairingBundle bundle(const DevicePublicKey& cert_device, std::optional<uint64_t> expires = std::nullopt) const {
    // Issued shortly before kNow, so the certificate is valid at kNow unless the chosen expiry
    // says otherwise.
    auto cert = account.issue_device_cert(cert_device, "Laptop", kNow - 1000, expires);
    auto other = account.issue_device_cert(existing.public_key(), "Desktop", kNow - 5000, std::nullopt);
    EXPECT_TRUE(cert && other);
    return PairingBundle{*cert, {*other}, "vault-ticket-text", *LinkSecrets::from_account(root)};
  }
};

TEST(LinkSecrets, DerivedFromTheRootAndStable) {
  const auto root = sealing_root_of(5);
  auto a = LinkSecrets::from_account(root);
  auto b = LinkSecrets::from_account(root);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sealing_hex(a->to_bytes().bytes()), sealing_hex(b->to_bytes().bytes()));
  EXPECT_EQ(a->account, AccountSigningKey::from_root(root)->public_key());
  // The labels are spelled out here and not taken from the constants, so an accidental change to a
  // constant fails the test before it changes the derived keys.
  EXPECT_EQ(sealing_hex(a->folder_root.bytes()),
            sealing_hex(root.secret().derive(std::string_view("dovecask/v1/folder-root"))->bytes()));
  EXPECT_EQ(sealing_hex(a->meta.bytes()),
            sealing_hex(root.secret().derive(std::string_view("dovecask/v1/meta"))->bytes()));
  const auto form = a->to_bytes();
  EXPECT_EQ(form.bytes()[0], 1);
  EXPECT_EQ(sealing_hex(form.bytes().subspan(1, 32)), sealing_hex(a->account.bytes()));
  EXPECT_EQ(sealing_hex(form.bytes().subspan(33, 32)), sealing_hex(a->folder_root.bytes()));
  EXPECT_EQ(sealing_hex(form.bytes().subspan(65, 32)), sealing_hex(a->meta.bytes()));
  // Reading the stored form and writing it again must give the same 97 bytes, which covers all
  // three secrets at once.
  auto back = LinkSecrets::from_bytes(form.bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(sealing_hex(back->to_bytes().bytes()), sealing_hex(form.bytes()));
}

TEST(LinkSecrets, MalformedStoredForms) {
  const auto form = LinkSecrets::from_account(sealing_root_of(5))->to_bytes();
  struct Case {
    const char* what;
    size_t length;
    int first;  // -1: unchanged
  };
  // The lengths lie one byte either side of 97, and the format bytes either side of 1, so each
  // case breaks just one condition.
  const Case cases[] = {{"96 bytes", 96, -1}, {"98 bytes", 98, -1}, {"format 0", 97, 0}, {"format 2", 97, 2}};
  for (const auto& c : cases) {
    std::vector<uint8_t> v(form.bytes().begin(), form.bytes().end());
    // Cuts the form short or extends it with a zero, leaving the format byte valid in the two
    // length cases.
    v.resize(c.length, 0);
    if (c.first >= 0) v[0] = static_cast<uint8_t>(c.first);
    auto r = LinkSecrets::from_bytes(v);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), SealError::Malformed);
    EXPECT_EQ(r.error().to_string(), "malformed sealed data");
  }
}

TEST(KemKey, PublicHalfMatchesAndRandomFailureIsKey) {
  auto k = KemSecretKey::generate();
  ASSERT_TRUE(k.has_value());
  std::array<uint8_t, 32> pk;
  // Recomputes the public key from the secret with libsodium, as a check that does not rely on the
  // HPKE code.
  ASSERT_EQ(crypto_scalarmult_curve25519_base(pk.data(), k->secret.data()), 0);
  EXPECT_EQ(pk, k->public_key);
  // From here to the end of the test the random source fails, so the successful generate has to
  // come first.
  base::testing::ScopedFailing failing;
  auto r = KemSecretKey::generate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SealError::Key);
  // Only the start of the message is compared, because the rest is the random source's own error
  // text.
  EXPECT_TRUE(r.error().to_string().starts_with("system random number generator unavailable: "));
}

TEST(PairingRequest, SerialisedForm) {
  std::array<uint8_t, 32> dev, kem;
  dev.fill(0xAA);
  kem.fill(0xBB);
  auto req = PairingRequest::make(DevicePublicKey(dev), kem, "Phone");
  const auto b = req.to_bytes();
  // Each 32-byte key shows as 64 hex digits without a length; "05" is the length of "Phone".
  EXPECT_EQ(sealing_hex(b), std::string(64, 'a') + std::string(64, 'b') + "05" + sealing_hex(sealing_bytes("Phone")));
  base::codec::Reader r(b);
  auto back = PairingRequest::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, req);
}

// Seals a bundle, passes it through its wire form and opens that copy, so an encoding fault would
// show up as well as a sealing fault.
TEST(SealedBundle, RoundTrip) {
  const Pairing p;
  const auto bundle = p.bundle(p.joining.public_key());
  const std::vector<uint8_t> context(32, 0x5C);
  auto sealed = bundle.seal_for(p.request, context);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
  // The wire form: enc raw, then the counted ciphertext.
  const auto wire = sealed->to_bytes();
  base::codec::Reader r(wire);
  auto decoded = SealedKey::decode(r);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *sealed);

  auto opened = PairingBundle::open(p.kem, *decoded, p.joining.public_key(), context, kNow);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->cert, bundle.cert);
  EXPECT_EQ(opened->certs, bundle.certs);
  EXPECT_EQ(opened->ticket, "vault-ticket-text");
  // The secrets are compared through their stored form, which holds all three of them.
  EXPECT_EQ(sealing_hex(opened->secrets.to_bytes().bytes()), sealing_hex(bundle.secrets.to_bytes().bytes()));
}

TEST(SealedBundle, EmptyContextIsAllowed) {
  const Pairing p;
  const auto ad = bundle_associated_data(p.joining.public_key(), {});
  // 4 bytes of length, 32 of device key and 4 of context length; the length 32 appears below as
  // hex 20.
  ASSERT_EQ(ad.size(), 40u);
  EXPECT_EQ(sealing_hex(std::span(ad).first(4)), "00000020");
  EXPECT_EQ(sealing_hex(std::span(ad).subspan(4, 32)), sealing_hex(p.joining.public_key().bytes()));
  EXPECT_EQ(sealing_hex(std::span(ad).last(4)), "00000000");
  const auto bundle = p.bundle(p.joining.public_key());
  auto sealed = bundle.seal_for(p.request, {});
  ASSERT_TRUE(sealed.has_value());
  // An empty context is a value like any other: it opens when both ends pass it, whereas
  // OpenRefusals shows it failing against a non-empty one.
  EXPECT_TRUE(PairingBundle::open(p.kem, *sealed, p.joining.public_key(), {}, kNow).has_value());
}

// Each case changes a single input of an opening that would otherwise succeed, and all must give
// the same error and message.
TEST(SealedBundle, OpenRefusals) {
  const Pairing p;
  const std::vector<uint8_t> context = {1, 2, 3};
  const auto sealed = *p.bundle(p.joining.public_key()).seal_for(p.request, context);
  const auto other_kem = *KemSecretKey::generate();
  struct Case {
    const char* what;
    const KemSecretKey& kem;
    SealedKey sealed;
    DevicePublicKey device;
    std::vector<uint8_t> context;
  };
  // Works on a copy, so the cases do not affect one another; the first and last positions reach
  // the encrypted data and the tag.
  auto flipped = [&](size_t at) {
    auto s = sealed;
    s.ciphertext[at] ^= 0x80;
    return s;
  };
  auto flipped_enc = sealed;
  flipped_enc.enc[3] ^= 1;
  auto truncated = sealed;
  // Ten bytes are fewer than the 16-byte authentication tag alone.
  truncated.ciphertext.resize(10);
  const Case cases[] = {
      {"other device key", p.kem, sealed, p.existing.public_key(), context},
      {"other context", p.kem, sealed, p.joining.public_key(), {1, 2, 4}},
      {"empty context", p.kem, sealed, p.joining.public_key(), {}},
      {"other key pair", other_kem, sealed, p.joining.public_key(), context},
      {"changed ciphertext", p.kem, flipped(0), p.joining.public_key(), context},
      {"changed tag", p.kem, flipped(sealed.ciphertext.size() - 1), p.joining.public_key(), context},
      {"changed enc", p.kem, flipped_enc, p.joining.public_key(), context},
      {"truncated", p.kem, truncated, p.joining.public_key(), context},
  };
  for (const auto& c : cases) {
    auto r = PairingBundle::open(c.kem, c.sealed, c.device, c.context, kNow);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), SealError::OpenFailed) << c.what;
    EXPECT_EQ(r.error().to_string(), "cannot open: not for this recipient, wrong context, or corrupted");
  }
}

// These bundles are sealed correctly and do decrypt, so the errors must come from the certificate
// checks that follow.
TEST(SealedBundle, CertificateChecksAfterDecryption) {
  const Pairing p;
  const std::vector<uint8_t> ctx = {9};
  struct Case {
    const char* what;
    PairingBundle bundle;
    SealErrorKind kind;
    const char* message;
  };
  auto foreign = Pairing{};
  foreign.root = sealing_root_of(0x77);
  // The account has to be made again after the root is changed, since the struct derived it from
  // the old root when it was built.
  foreign.account = *AccountSigningKey::from_root(foreign.root);
  auto foreign_cert = p.bundle(p.joining.public_key());
  // Only the certificate is foreign. The secrets still name the first account, so the signature is
  // checked against that key and fails.
  foreign_cert.cert = *foreign.account.issue_device_cert(p.joining.public_key(), "Laptop", kNow, std::nullopt);
  const Case cases[] = {
      {"certificate for another device", p.bundle(p.existing.public_key()), SealError::Malformed,
       "malformed sealed data"},
      {"expired certificate", p.bundle(p.joining.public_key(), kNow), SealError::Identity,
       "device certificate has expired"},
      {"certificate of another account", foreign_cert, SealError::Identity, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto sealed = c.bundle.seal_for(p.request, ctx);
    ASSERT_TRUE(sealed.has_value()) << c.what;
    auto r = PairingBundle::open(p.kem, *sealed, p.joining.public_key(), ctx, kNow);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
  // One millisecond before expiry the certificate is still valid.
  auto sealed = p.bundle(p.joining.public_key(), kNow + 1).seal_for(p.request, ctx);
  EXPECT_TRUE(PairingBundle::open(p.kem, *sealed, p.joining.public_key(), ctx, kNow).has_value());
}

// Seals hand-made bytes with the right key, label and associated data, so decryption succeeds and
// the decoder alone has to refuse them.
TEST(SealedBundle, PlaintextsThatAreNotBundles) {
  const Pairing p;
  const std::vector<uint8_t> ctx = {4, 2};
  const auto ad = bundle_associated_data(p.joining.public_key(), ctx);
  auto valid = p.bundle(p.joining.public_key());
  // Reconstruct a valid plaintext prefix by hand to vary single fields.
  std::vector<uint8_t> good;
  // The writer appends to `good`, which the cases below copy and alter.
  base::codec::Writer w(good);
  w.byte(1).raw(valid.secrets.account.bytes()).raw(valid.secrets.folder_root.bytes()).raw(valid.secrets.meta.bytes());
  valid.cert.encode(w);
  // No certificates and a one-letter ticket make the tail three bytes: count 0, length 1, 't'. The
  // cases below rely on this when they drop the last three bytes or change the last one.
  w.varint(0).str("t");
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"version 2", [&] { auto v = good; v[0] = 2; return v; }()},
      {"version 0", [&] { auto v = good; v[0] = 0; return v; }()},
      {"truncated keys", std::vector<uint8_t>(good.begin(), good.begin() + 60)},
      {"truncated ticket", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"huge certificate count", [&] {
         // Replaces the tail with a very large count and no certificates after it, which must be
         // refused without trying to read or store that many.
         std::vector<uint8_t> v(good.begin(), good.end() - 3);
         v.insert(v.end(), {0xff, 0xff, 0xff, 0xff, 0x0f});
         return v;
       }()},
      {"ticket not UTF-8", [&] { auto v = good; v.back() = 0xff; return v; }()},
  };
  for (const auto& [what, plaintext] : cases) {
    // Calls seal directly because seal_for can only produce well-formed bundles.
    auto sealed = seal(p.kem.public_key, sealing_bytes(kHpkeInfoDeviceLink), ad, plaintext);
    ASSERT_TRUE(sealed.has_value()) << what;
    auto r = PairingBundle::open(p.kem, *sealed, p.joining.public_key(), ctx, kNow);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error(), SealError::Malformed) << what;
  }
  // The hand-made plaintext itself opens, and bytes after the ticket are ignored.
  auto extended = good;
  extended.push_back(0x42);
  // Opening the unchanged bytes shows that the refusals above come from the single edits and not
  // from a mistake in the hand-made form.
  for (const auto& pt : {good, extended}) {
    auto sealed = seal(p.kem.public_key, sealing_bytes(kHpkeInfoDeviceLink), ad, pt);
    auto r = PairingBundle::open(p.kem, *sealed, p.joining.public_key(), ctx, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->ticket, "t");
  }
}

TEST(SealedBundle, SealFailures) {
  const Pairing p;
  const auto bundle = p.bundle(p.joining.public_key());
  {
    // The failure lasts only for this block, so the second half of the test runs with a working
    // random source.
    base::testing::ScopedFailing failing;
    auto r = bundle.seal_for(p.request, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SealError::Random);
  }
  // A recipient key of small order makes the key agreement fail.
  auto bad = p.request;
  bad.kem_public.fill(0);
  // With random bytes available again, the error comes from the recipient key and must be
  // SealFailed, not Random.
  auto r = bundle.seal_for(bad, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SealError::SealFailed);
  EXPECT_EQ(r.error().to_string(), "sealing failed");
}

}  // namespace
}  // namespace dovecask::core
