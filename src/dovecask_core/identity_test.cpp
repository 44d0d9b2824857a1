// Tests of device identity: signing convention, strict verification, certificates, revocations, account id.
#include "dovecask_core/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "base/encoding.hpp"
#include "base/testing/ed25519_forgery.hpp"
#include "dovecask_core/device_cert.hpp"

namespace dovecask::core {
namespace {

// Fixes the signing convention, strict verification, the account identifier, and the issuing and
// checking of certificates and revocations. Keys come from one repeated fill byte, so a test can
// rebuild the same account or device from its number. Altered certificate bodies are signed again
// by the right account, so that the failure comes from the altered field and not from a stale
// signature. Expected layouts are written out as bytes, so a changed format is noticed even if
// encoder and decoder still agree with each other.
AccountRootKey root_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return AccountRootKey::from_bytes(b);
}

DeviceSigningKey device_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return DeviceSigningKey::from_bytes(b);
}

// The fill byte seeds the root key, and the signing key is derived from it, so account_of(1) and
// device_of(1) do not share an Ed25519 key.
AccountSigningKey account_of(uint8_t fill) {
  auto k = root_of(fill).signing_key();
  EXPECT_TRUE(k);
  return *k;
}

TEST(Identity, SigningInputLayout) {
  auto in = signing_input(label_bytes("ab"), std::vector<uint8_t>{7, 8});
  EXPECT_EQ(in, (std::vector<uint8_t>{'a', 'b', 0, 7, 8}));
  // Even with an empty label and message the separator remains, so the signing input is not empty.
  EXPECT_EQ(signing_input({}, {}), std::vector<uint8_t>{0});
  // The labels are part of the signed bytes, so changing one would invalidate signatures already
  // made. These checks catch a change of length.
  EXPECT_EQ(kLabelDeviceCert.size(), 23u);
  EXPECT_EQ(kLabelDeviceRevocation.size(), 29u);
  EXPECT_EQ(kLabelRecordSignature.size(), 28u);
}

TEST(Identity, AccountKeyIsTheLabelledSeed) {
  auto root = root_of(3);
  auto account = account_of(3);
  // Uses the label as a literal, so the test does not follow a change to the library's constant.
  auto seed = root.secret().derive(std::string_view("dovecask/v1/account-sign"));
  ASSERT_TRUE(seed);
  auto direct = base::crypto::ed25519::SigningKey::from_seed(seed->bytes());
  EXPECT_EQ(account.public_key().bytes(), direct.public_key());
  EXPECT_NE(account_of(4).public_key(), account.public_key());
}

TEST(Identity, SignaturesCoverLabelAndMessage) {
  auto device = device_of(1);
  const std::vector<uint8_t> msg = {1, 2, 3};
  auto sig = device.sign(kLabelRecordSignature, msg);
  const auto pk = device.public_key().bytes();
  EXPECT_TRUE(verify_ed25519(pk, kLabelRecordSignature, msg, sig));
  // The signature is Ed25519 over label || 0 || message.
  auto input = signing_input(label_bytes(kLabelRecordSignature), msg);
  // Verifies through the lower-level function with the label already joined on, which shows that
  // the wrapper adds nothing else to the signed bytes.
  EXPECT_TRUE(base::crypto::ed25519::verify_strict(pk, input, sig));

  struct Case {
    const char* name;
    std::string_view label;
    std::vector<uint8_t> msg;
    std::vector<uint8_t> sig;
    IdentityErrorKind kind;
  };
  std::vector<uint8_t> s(sig.begin(), sig.end());
  auto flipped = s;
  // An Ed25519 signature is R followed by S, 32 bytes each, so byte 3 lies in R.
  flipped[3] ^= 1;
  // The last two cases fail on length alone. The first 64 of the 65 bytes are the genuine
  // signature, so a verifier that merely cut the input to 64 bytes would accept it.
  const Case cases[] = {
      {"other label", kLabelDeviceCert, msg, s, IdentityError::InvalidSignature},
      {"other message", kLabelRecordSignature, {1, 2}, s, IdentityError::InvalidSignature},
      {"flipped byte", kLabelRecordSignature, msg, flipped, IdentityError::InvalidSignature},
      {"63 bytes", kLabelRecordSignature, msg, std::vector<uint8_t>(s.begin(), s.end() - 1),
       IdentityError::InvalidSignature},
      {"65 bytes", kLabelRecordSignature, msg, [&] { auto v = s; v.push_back(0); return v; }(),
       IdentityError::InvalidSignature},
  };
  for (const auto& c : cases) {
    auto r = verify_ed25519(pk, c.label, c.msg, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), "invalid signature") << c.name;
  }
}

// Signatures that a lax verifier would accept are refused. A key that does not decode is an invalid key; one
// that decodes but has small order or a torsion component fails as a signature.
TEST(Identity, StrictVerificationRefusesCraftedSignatures) {
  namespace t = base::testing;
  // The device and the crafted signatures share this seed, so the small-order R case pairs its
  // signature with the key that belongs to it and R is the only thing wrong.
  std::array<uint8_t, 32> seed;
  seed.fill(9);
  auto device = DeviceSigningKey::from_bytes(seed);
  const std::vector<uint8_t> msg = {'x'};
  const auto input = signing_input(label_bytes(kLabelRecordSignature), msg);
  auto good = device.sign(kLabelRecordSignature, msg);
  const auto mixed = t::mixed_order_signature(seed, input);
  // The mixed-order signature satisfies the cofactorless equation: a verifier that only refuses small-order
  // keys accepts it.
  ASSERT_EQ(crypto_sign_verify_detached(mixed.signature.data(), input.data(), input.size(), mixed.key.data()), 0);
  std::array<uint8_t, 32> off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on the curve
  // Confirms the premise of the last table case before relying on it.
  ASSERT_FALSE(base::crypto::ed25519::decodes_to_point(off_curve));
  struct Case {
    const char* name;
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 64> sig;
    IdentityErrorKind kind;
  };
  // Adding the group order L to S leaves the verification equation satisfied, so that case needs a
  // range check on S. The kinds show where the line runs: small-order and mixed-order keys decode
  // and fail as signatures, while non-canonical encodings and points off the curve fail as keys.
  const Case cases[] = {
      {"S + L", device.public_key().bytes(), t::with_non_canonical_s(good), IdentityError::InvalidSignature},
      {"small-order R", device.public_key().bytes(), t::small_order_r_signature(seed, input),
       IdentityError::InvalidSignature},
      {"identity key", t::kIdentityPoint, t::trivial_signature(), IdentityError::InvalidSignature},
      {"order-2 key", t::order2_point(), t::trivial_signature(), IdentityError::InvalidSignature},
      {"order-8 key", t::kOrder8Point, t::trivial_signature(), IdentityError::InvalidSignature},
      {"mixed-order key", mixed.key, mixed.signature, IdentityError::InvalidSignature},
      {"non-canonical key", t::non_canonical_point(), t::trivial_signature(), IdentityError::InvalidPublicKey},
      {"identity with sign bit", t::identity_with_sign_bit(), t::trivial_signature(),
       IdentityError::InvalidPublicKey},
      {"off the curve", off_curve, good, IdentityError::InvalidPublicKey},
  };
  for (const auto& c : cases) {
    auto r = verify_ed25519(c.key, kLabelRecordSignature, msg, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  // The table compares kinds; these calls also fix the message on either side of that line.
  auto r = verify_ed25519(t::kIdentityPoint, kLabelRecordSignature, msg, t::trivial_signature());
  EXPECT_EQ(r.error().to_string(), "invalid signature");
  r = verify_ed25519(off_curve, kLabelRecordSignature, msg, good);
  EXPECT_EQ(r.error().to_string(), "invalid public key");
}

TEST(Identity, DidKey) {
  for (uint8_t fill : {1, 2, 3, 200}) {
    auto did = did_key(account_of(fill).public_key());
    EXPECT_EQ(did.size(), 56u) << did;
    EXPECT_EQ(did.substr(0, 12), "did:key:z6Mk") << did;
    // Skips the nine characters of "did:key:z", because the "z" names the base and is not a digit
    // of the encoded value.
    auto decoded = base::from_base58btc(did.substr(9));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 34u);
    EXPECT_EQ((*decoded)[0], 0xed);
    EXPECT_EQ((*decoded)[1], 0x01);
    EXPECT_TRUE(std::equal(decoded->begin() + 2, decoded->end(), account_of(fill).public_key().bytes().begin()));
  }
  // The smallest and the largest key bytes bound the number that follows the fixed 0xed 0x01, so
  // if both give 56 characters, the keys between them do too. They need not be real points, as
  // did_key does not check.
  std::array<uint8_t, 32> zeros{}, ones;
  ones.fill(0xff);
  EXPECT_EQ(did_key(AccountPublicKey(zeros)).size(), 56u);
  EXPECT_EQ(did_key(AccountPublicKey(ones)).size(), 56u);
}

TEST(Identity, DevicePublicKeyDebugShowsOnlyAPrefix) {
  std::array<uint8_t, 32> b;
  // Distinct byte values make a wrong start or a wrong number of printed bytes visible in the
  // expected text.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
  DevicePublicKey k(b);
  EXPECT_EQ(debug_string(k), "DevicePublicKey(0001020304050607\u2026)");
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), debug_string(k));
}

TEST(DeviceCerts, IssueAndVerify) {
  auto account = account_of(1);
  auto device = device_of(2).public_key();
  auto cert = account.issue_device_cert(device, "laptop", 1000, 5000);
  ASSERT_TRUE(cert);
  // 4999 is the last time at which a certificate expiring at 5000 is accepted.
  auto body = cert->verify(account.public_key(), 4999);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(body->version, 1);
  EXPECT_EQ(body->account, account.public_key());
  EXPECT_EQ(body->device, device);
  EXPECT_EQ(body->device_name, "laptop");
  EXPECT_EQ(body->issued_at, 1000u);
  EXPECT_EQ(body->expires_at, 5000u);
  EXPECT_EQ(cert->claimed_device(), device);

  // Golden layout of the body: version, account, device, counted name, varint issued_at, option + varint.
  std::vector<uint8_t> expected = {1};
  const auto account_bytes = account.public_key().bytes();
  expected.insert(expected.end(), account_bytes.begin(), account_bytes.end());
  expected.insert(expected.end(), device.bytes().begin(), device.bytes().end());
  expected.push_back(6);
  for (char c : std::string_view("laptop")) expected.push_back(static_cast<uint8_t>(c));
  // The varints put the low seven bits first: 1000 = 7 * 128 + 104 gives 0xe8 0x07, and 5000 = 39
  // * 128 + 8 gives 0x88 0x27. The 0x01 between them says that an expiry is present.
  for (uint8_t b : {0xe8, 0x07, 0x01, 0x88, 0x27}) expected.push_back(b);
  EXPECT_EQ(cert->body, expected);

  // The signed form round-trips: two counted byte strings.
  auto bytes = cert->to_bytes();
  // The body has 1 + 32 + 32 + 1 + 6 + 5 = 77 bytes, below 128, so its count takes one byte, as
  // does the count of the 64-byte signature.
  EXPECT_EQ(bytes.size(), 1 + cert->body.size() + 1 + 64);
  auto back = SignedDeviceCert::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *cert);
}

TEST(DeviceCerts, VerificationFailures) {
  auto account = account_of(1);
  auto other = account_of(2);
  auto device = device_of(3).public_key();
  auto good = account.issue_device_cert(device, "phone", 10, 100);
  ASSERT_TRUE(good);

  // Here the signing key is wrong as well as the account named in the body; the expected error
  // shows that the signature is what gets reported.
  auto forged_by_other = other.issue_device_cert(device, "phone", 10, std::nullopt);
  // A body naming another account, signed by ours.
  DeviceCert foreign{1, other.public_key(), device, "phone", 10, std::nullopt};
  // issue_device_cert has no parameter for the account, so a body naming another one has to be
  // encoded and signed by hand.
  base::codec::Writer w;
  foreign.encode(w);
  SignedDeviceCert wrong_issuer;
  wrong_issuer.body = w.take();
  auto sig = account.sign(kLabelDeviceCert, wrong_issuer.body);
  wrong_issuer.signature.assign(sig.begin(), sig.end());
  // A version-2 body, signed by ours.
  SignedDeviceCert v2 = *good;
  v2.body[0] = 2;
  // Without a new signature this case would end as an invalid signature and say nothing about the
  // version.
  sig = account.sign(kLabelDeviceCert, v2.body);
  v2.signature.assign(sig.begin(), sig.end());
  // A body whose option byte is 2.
  SignedDeviceCert bad_option = *good;
  bad_option.body[bad_option.body.size() - 2] = 2;  // the presence flag before the one-byte expires_at
  sig = account.sign(kLabelDeviceCert, bad_option.body);
  bad_option.signature.assign(sig.begin(), sig.end());
  // A body cut short.
  SignedDeviceCert short_body = *good;
  // Forty bytes hold the version, the 32-byte account key and 7 bytes of the device key, so
  // decoding runs out inside the device key.
  short_body.body.resize(40);
  sig = account.sign(kLabelDeviceCert, short_body.body);
  short_body.signature.assign(sig.begin(), sig.end());
  // A small-order-R signature over the right input by the right key.
  SignedDeviceCert small_r = *good;
  {
    // AccountSigningKey does not expose its seed, so it is derived again from the same root to
    // craft a signature for the same key.
    auto seed = root_of(1).secret().derive(std::string_view("dovecask/v1/account-sign"));
    ASSERT_TRUE(seed);
    auto s = base::testing::small_order_r_signature(seed->bytes(),
                                                    signing_input(label_bytes(kLabelDeviceCert), small_r.body));
    small_r.signature.assign(s.begin(), s.end());
  }
  SignedDeviceCert non_canonical_s = *good;
  {
    std::array<uint8_t, 64> s;
    std::copy_n(good->signature.begin(), 64, s.begin());
    auto bad = base::testing::with_non_canonical_s(s);
    non_canonical_s.signature.assign(bad.begin(), bad.end());
  }

  struct Case {
    const char* name;
    SignedDeviceCert cert;
    uint64_t now;
    std::string message;
  };
  // The expiry is exclusive: a certificate expiring at 100 is refused at 100, and the check after
  // the loop accepts it at 99.
  const Case cases[] = {
      {"signed by another account", *forged_by_other, 50, "invalid signature"},
      {"names another account", wrong_issuer, 50, "issued by a different account"},
      {"version 2", v2, 50, "unsupported identity record version 2"},
      {"bad option byte", bad_option, 50, "identity encoding error: invalid presence flag"},
      {"cut short", short_body, 50, "identity encoding error: unexpected end of input"},
      {"expired exactly now", *good, 100, "device certificate has expired"},
      {"expired long ago", *good, 1000, "device certificate has expired"},
      {"small-order R", small_r, 50, "invalid signature"},
      {"S + L", non_canonical_s, 50, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto r = c.cert.verify(account.public_key(), c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  EXPECT_TRUE(good->verify(account.public_key(), 99));
  // A registry bound to a small-order "account" key accepts nothing, not even the trivially valid signature:
  // the key decodes, so the signature check refuses it.
  SignedDeviceCert trivial{good->body, {}};
  auto trivial_sig = base::testing::trivial_signature();
  trivial.signature.assign(trivial_sig.begin(), trivial_sig.end());
  auto r = trivial.verify(AccountPublicKey(base::testing::kIdentityPoint), 50);
  ASSERT_FALSE(r);
  // The body also names a different account from the key it is checked against, so this error
  // shows that the signature is judged before the issuer.
  EXPECT_EQ(r.error(), IdentityError::InvalidSignature);
}

TEST(DeviceCerts, NameLimitAndUtf8) {
  auto account = account_of(1);
  auto device = device_of(2).public_key();
  // The limit counts bytes, so a name with multi-byte characters reaches it with fewer than 128
  // characters.
  EXPECT_TRUE(account.issue_device_cert(device, std::string(128, 'n'), 0, std::nullopt));
  auto r = account.issue_device_cert(device, std::string(129, 'n'), 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::NameTooLong);
  EXPECT_EQ(r.error().to_string(), "device name longer than 128 bytes");
  // The byte 0xff cannot occur in UTF-8, so the name is refused when the certificate is issued and
  // not later by a reader.
  auto bad = account.issue_device_cert(device, "\xff", 0, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), IdentityError::Encoding);
}

TEST(DeviceRevocations, IssueVerifyAndFailures) {
  auto account = account_of(1);
  auto device = device_of(2).public_key();
  auto rev = account.revoke_device(device, 777);
  ASSERT_TRUE(rev);
  // Unlike a certificate, a revocation is verified without a current time: it has no expiry to
  // compare.
  auto body = rev->verify(account.public_key());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->device, device);
  EXPECT_EQ(body->revoked_at, 777u);
  EXPECT_EQ(rev->claimed_device(), device);
  auto back = SignedDeviceRevocation::from_bytes(rev->to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *rev);

  // The revocation is intact and is checked against another account's key, so it fails on the
  // signature.
  auto r = rev->verify(account_of(2).public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::InvalidSignature);
  // A certificate's signature does not make a revocation (the labels differ).
  auto cert = account.issue_device_cert(device, "x", 0, std::nullopt);
  SignedDeviceRevocation relabelled{rev->body, cert->signature};
  EXPECT_FALSE(relabelled.verify(account.public_key()));
}

}  // namespace
}  // namespace dovecask::core
