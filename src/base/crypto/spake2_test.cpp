// SPAKE2 over edwards25519: the blinding constants, agreement, and refusal of bad messages and confirmations.
#include "base/crypto/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace base::crypto::spake2 {
namespace {

// Plays both sides of the exchange in one process and checks what they agree on, what they refuse
// and where a mismatch becomes visible. Most tests follow one path: start A and B, copy out their
// messages, alter a message or an input, finish, then compare keys or cross-check confirmations.
// The copies are taken before finish, which consumes its exchange as an rvalue. Random sources are
// swapped only in the last test, through scoped objects.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::array<uint8_t, 32> kIdA = {1, 2, 3};
const std::array<uint8_t, 32> kIdB = {9, 8, 7};

// For tests that need a working exchange; the one that expects start to fail calls Exchange::start
// directly. Both sides must be given the identities in the same order, A's first, whichever side
// is starting.
Exchange start(Side side, std::string_view pw, std::span<const uint8_t> id_a = kIdA,
               std::span<const uint8_t> id_b = kIdB) {
  auto ex = Exchange::start(side, bytes(pw), id_a, id_b);
  EXPECT_TRUE(ex.has_value());
  return std::move(*ex);
}

// The constants are reproduced from their seeds: iterated SHA-256 until the hash is a valid point.
TEST(Spake2, BlindingPointsComeFromTheirSeeds) {
  for (auto [name, point] : {std::pair{"M", point_m()}, std::pair{"N", point_n()}}) {
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(point.data()), 1) << name;
    const std::string seed = std::string("edwards25519 point generation seed (") + name + ")";
    Sha256Digest h = sha256(bytes(seed));
    int i = 1;
    // About one 32-byte string in 16 passes: roughly half decode to a curve point, and one in
    // eight of those lies in the prime-order subgroup. The bound of 1000 turns a wrong seed or
    // check into a failed comparison, not an endless loop. The count starts at 1 because the seed
    // has already been hashed once.
    while (crypto_core_ed25519_is_valid_point(h.data()) != 1 && i < 1000) {
      h = sha256(h);
      ++i;
    }
    EXPECT_TRUE(std::equal(h.begin(), h.end(), point.begin())) << name << " after " << i << " hashes";
  }
  EXPECT_FALSE(std::equal(point_m().begin(), point_m().end(), point_n().begin()));
}

TEST(Spake2, SameAgreementOnBothSides) {
  auto a = start(Side::A, "123456");
  auto b = start(Side::B, "123456");
  // Pins the wire value of the side byte, which start takes straight from the enumerator.
  EXPECT_EQ(a.message()[0], 'A');
  EXPECT_EQ(b.message()[0], 'B');
  const auto ma = std::vector<uint8_t>(a.message().begin(), a.message().end());
  const auto mb = std::vector<uint8_t>(b.message().begin(), b.message().end());
  auto ka = std::move(a).finish(mb, bytes("aad"));
  auto kb = std::move(b).finish(ma, bytes("aad"));
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(std::equal(ka->shared_key().begin(), ka->shared_key().end(), kb->shared_key().begin()));
  // The argument names the maker of the tag: B checks A's tag under Side::A, and A checks B's
  // under Side::B.
  EXPECT_TRUE(kb->verify_confirmation(Side::A, ka->confirmation(Side::A)).has_value());
  EXPECT_TRUE(ka->verify_confirmation(Side::B, kb->confirmation(Side::B)).has_value());
  // A reflected confirmation is refused: the two sides' MAC keys differ.
  EXPECT_FALSE(ka->verify_confirmation(Side::B, ka->confirmation(Side::A)).has_value());
  EXPECT_FALSE(kb->verify_confirmation(Side::A, kb->confirmation(Side::B)).has_value());
}

TEST(Spake2, MismatchesShowInKeysAndConfirmations) {
  struct Case {
    const char* what;
    const char* pw_b;
    std::array<uint8_t, 32> id_b;
    const char* aad_b;
  };
  // A's inputs stay fixed while each row changes one input of B: the last password digit, the
  // third identity byte (8 for 7) or the last aad byte.
  const Case cases[] = {
      {"password", "123457", kIdB, "aad"},
      {"identity", "123456", {9, 8, 8}, "aad"},
      {"aad", "123456", kIdB, "aaX"},
  };
  for (const auto& c : cases) {
    auto a = start(Side::A, "123456");
    auto b = start(Side::B, c.pw_b, kIdA, c.id_b);
    const auto ma = std::vector<uint8_t>(a.message().begin(), a.message().end());
    const auto mb = std::vector<uint8_t>(b.message().begin(), b.message().end());
    auto ka = std::move(a).finish(mb, bytes("aad"));
    auto kb = std::move(b).finish(ma, bytes(c.aad_b));
    // Both calls must succeed despite the mismatch, since finish has no means of noticing it; the
    // tags below do.
    ASSERT_TRUE(ka && kb) << c.what;
    auto r1 = kb->verify_confirmation(Side::A, ka->confirmation(Side::A));
    auto r2 = ka->verify_confirmation(Side::B, kb->confirmation(Side::B));
    ASSERT_FALSE(r1.has_value()) << c.what;
    ASSERT_FALSE(r2.has_value()) << c.what;
    EXPECT_EQ(r1.error(), Spake2Error::ConfirmationMismatch);
    const bool keys_differ =
        !std::equal(ka->shared_key().begin(), ka->shared_key().end(), kb->shared_key().begin());
    // The aad binds only the confirmation keys; a password or identity mismatch changes the key too.
    EXPECT_EQ(keys_differ, std::string_view(c.what) != "aad") << c.what;
  }
}

TEST(Spake2, BadMessagesAreRefused) {
  using Msg = std::vector<uint8_t>;
  struct Case {
    const char* what;
    // Makes the message that side A receives, from A's own message and a genuine message of B.
    std::function<Msg(const Msg& own, const Msg& good)> make;
    Spake2ErrorKind expected;
  };
  // The rows follow the order of the checks in finish: length, side byte, point validity, then
  // equality with A's own element. The message reflected under side byte 'B' gets past the first
  // three and is stopped by the last. The identity element is y = 1, so its encoding is a 1
  // followed by zeros.
  const Case cases[] = {
      {"empty", [](const Msg&, const Msg&) { return Msg{}; }, Spake2Error::InvalidMessage},
      {"short", [](const Msg&, const Msg& g) { return Msg(g.begin(), g.end() - 1); }, Spake2Error::InvalidMessage},
      {"long", [](const Msg&, Msg g) { g.push_back(0); return g; }, Spake2Error::InvalidMessage},
      {"point without side byte", [](const Msg&, const Msg& g) { return Msg(g.begin() + 1, g.end()); },
       Spake2Error::InvalidMessage},
      {"wrong side byte", [](const Msg&, Msg g) { g[0] = 'A'; return g; }, Spake2Error::WrongSide},
      {"unknown side byte", [](const Msg&, Msg g) { g[0] = 0; return g; }, Spake2Error::WrongSide},
      {"reflected", [](const Msg& own, const Msg&) { return own; }, Spake2Error::WrongSide},
      {"reflected with the other side byte", [](Msg own, const Msg&) { own[0] = 'B'; return own; },
       Spake2Error::WrongSide},
      {"not a point", [](const Msg&, const Msg&) { Msg m(33, 0xff); m[0] = 'B'; return m; },
       Spake2Error::NotAPoint},
      {"identity element", [](const Msg&, const Msg&) { Msg m(33, 0); m[0] = 'B'; m[1] = 1; return m; },
       Spake2Error::NotAPoint},
      {"point off the prime-order subgroup",
       [](const Msg&, Msg g) {
         // B's element plus the point of order 2, (x, y) + (0, -1) = (-x, -y): on the curve and canonical,
         // but of mixed order. y' = p - y, and the sign bit of x flips.
         static constexpr uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
         // The encoding is y in little-endian order with the sign of x in the top bit of the last
         // byte. That bit is taken out before the subtraction and put back flipped after it.
         uint8_t* y = g.data() + 1;
         const uint8_t sign = y[31] & 0x80;
         y[31] &= 0x7f;
         int borrow = 0;
         // Computes p - y from the lowest byte up. If y[0] is 0xf0, then 0xed - 0xf0 = -3 is
         // stored as 0xfd and a borrow of 1 goes to the next byte.
         for (int i = 0; i < 32; ++i) {
           int d = int(kP[i]) - int(y[i]) - borrow;
           borrow = d < 0;
           y[i] = static_cast<uint8_t>(d);
         }
         // The difference is below 2^255, so the top bit is clear here and the OR sets exactly the
         // flipped sign.
         y[31] |= sign ^ 0x80;
         return g;
       },
       Spake2Error::NotAPoint},
  };
  for (const auto& c : cases) {
    auto a = start(Side::A, "123456");
    auto b = start(Side::B, "123456");
    const Msg own(a.message().begin(), a.message().end());
    const Msg good(b.message().begin(), b.message().end());
    auto r = std::move(a).finish(c.make(own, good));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

TEST(Spake2, TamperedMessageGivesDifferentKeys) {
  auto a = start(Side::A, "123456");
  auto b = start(Side::B, "123456");
  auto mb = std::vector<uint8_t>(b.message().begin(), b.message().end());
  const auto ma = std::vector<uint8_t>(a.message().begin(), a.message().end());
  // Add the generator to B's element: still a valid point, but no longer B's.
  uint8_t g[32], one[32] = {1};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(g, one), 0);
  ASSERT_EQ(crypto_core_ed25519_add(mb.data() + 1, mb.data() + 1, g), 0);
  auto ka = std::move(a).finish(mb);
  auto kb = std::move(b).finish(ma);
  // The altered element is accepted on its own merits. A unblinds it to (y+1)·G and derives k from
  // that, while B still uses y·G; the transcripts also differ in B's element.
  ASSERT_TRUE(ka && kb);
  EXPECT_FALSE(kb->verify_confirmation(Side::A, ka->confirmation(Side::A)).has_value());
  EXPECT_FALSE(ka->verify_confirmation(Side::B, kb->confirmation(Side::B)).has_value());
}

TEST(Spake2, ConfirmationLengthMustBeExact) {
  auto a = start(Side::A, "pw");
  auto b = start(Side::B, "pw");
  const auto ma = std::vector<uint8_t>(a.message().begin(), a.message().end());
  auto kb = std::move(b).finish(ma);
  ASSERT_TRUE(kb.has_value());
  const auto tag = kb->confirmation(Side::A);
  for (size_t n : {0u, 31u, 33u}) {
    std::vector<uint8_t> t(tag.begin(), tag.end());
    // The 31-byte tag is a correct prefix and the 33-byte one is the full tag plus a zero, so
    // length alone is the reason for refusal.
    t.resize(n, 0);
    auto r = kb->verify_confirmation(Side::A, t);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), Spake2Error::ConfirmationMismatch);
  }
}

TEST(Spake2, DeterministicSourceGivesReproducibleMessages) {
  std::vector<uint8_t> first, second;
  {
    // Each block restarts the source from the same seed, so both starts draw the same scalar. The
    // blinding depends only on password and side, which makes the whole message repeat.
    base::testing::ScopedDeterministic src(7);
    auto a = start(Side::A, "pw");
    first.assign(a.message().begin(), a.message().end());
  }
  {
    base::testing::ScopedDeterministic src(7);
    auto a = start(Side::A, "pw");
    second.assign(a.message().begin(), a.message().end());
  }
  EXPECT_EQ(first, second);
  base::testing::ScopedFailing failing;
  // The initialisation probe asks the system's source, not the test one, so this error comes from
  // drawing the scalar.
  auto r = Exchange::start(Side::A, bytes("pw"), kIdA, kIdB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Spake2Error::Random);
}

}  // namespace
}  // namespace base::crypto::spake2
