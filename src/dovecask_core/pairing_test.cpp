// Tests of the pairing code, the exchange over it, and the session's confirmation and request tags.
#include "dovecask_core/pairing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace dovecask::core {
namespace {

using Msg = std::vector<uint8_t>;

// Plays both sides of a pairing in one process. The code tests cover parsing, the mapping of
// 32-bit draws to digits and its evenness, using scripted, seeded or failing random sources in
// place of the system's. The exchange tests start two Pakes, cross their messages and compare the
// resulting keys and tags, with run_exchange doing so for the plain cases. A differing code,
// identity or still valid point must surface as CodeMismatch from a tag check, and a malformed
// message as InvalidMessage from finish.
const std::array<uint8_t, 32> kNewDevice = {0x01, 0x02, 0x03};
// Bytes past the third are zero, as in kNewDevice. The tests need the two identities only to
// differ.
const std::array<uint8_t, 32> kExistingDevice = {0xF1, 0xF2, 0xF3};

// Dereferences the result without a check, so pass only text that parse accepts.
PairingCode code(std::string_view s) { return *PairingCode::parse(s); }

// A random source that hands out the given 32-bit values big-endian, one per request.
class ScriptedDraws : public base::random::ScopedSource {
 public:
  // The base is constructed before values_, so the lambda may touch the queue only once
  // construction is complete. It also captures this, which ties it to the object's address.
  explicit ScriptedDraws(std::deque<uint32_t> values)
      : ScopedSource([this](std::span<uint8_t> out) -> std::expected<void, base::random::RandomError> {
          EXPECT_EQ(out.size(), 4u);
          EXPECT_FALSE(values_.empty());
          // An exhausted script fails the expectation above and then hands out 0, an accepted
          // draw, so generate's loop ends instead of spinning.
          const uint32_t v = values_.empty() ? 0 : values_.front();
          if (!values_.empty()) values_.pop_front();
          // Highest byte first, the order in which generate puts them together: 2748 is 0x00000ABC
          // and goes out as 00 00 0A BC.
          for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * (i % 4)));
          ++draws;
          return {};
        }),
        values_(std::move(values)) {}
  int draws = 0;

 private:
  std::deque<uint32_t> values_;
};

TEST(PairingCode, ParseTable) {
  // Separators may lead, trail or repeat, because parse drops them wherever they stand and looks
  // only at the digits left.
  const char* same[] = {"123456", "123-456", "123 456", " 1 2 3 4 5 6 ", "1-2-3-4-5-6", "--123456--", "12 - 34 - 56"};
  for (const char* t : same) {
    auto c = PairingCode::parse(t);
    ASSERT_TRUE(c.has_value()) << t;
    EXPECT_EQ(c->as_str(), "123456") << t;
  }
  EXPECT_EQ(PairingCode::parse("000042")->as_str(), "000042");
  // Only '-' and ' ' are dropped, so tab, newline, full stop and plus sign are refused, and "12345
  // 6 7" fails as seven digits. One literal is split in two because a hex escape takes in every
  // hex digit after it and would swallow the 23456.
  const char* bad[] = {"",        "12345",    "1234567",      "12345a",        "123456\n", "\t123456",
                       "12345 6 7", "123.456", "\xEF\xBC\x91" "23456", "----", "+12345"};
  for (const char* t : bad) {
    auto c = PairingCode::parse(t);
    ASSERT_FALSE(c.has_value()) << t;
    EXPECT_EQ(c.error(), PairingError::BadCode);
    // This is the length a code must have, not the length of the text that was given.
    EXPECT_EQ(c.error().code_length, 6u);
    EXPECT_EQ(c.error().to_string(), "a pairing code is 6 digits");
  }
}

TEST(PairingCode, DrawMapping) {
  // Covers both sides of each edge: 999,999 is the last draw before the codes start again at
  // 000000, and 4,293,999,999 the last one accepted. A null expectation means the draw must be
  // rejected.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "000000"},         {123, "000123"},           {999'999, "999999"},        {1'000'000, "000000"},
      {4'293'999'999, "999999"}, {4'294'000'000, nullptr}, {4'294'967'295, nullptr}, {4'293'123'456, "123456"},
  };
  for (auto [n, expected] : cases) {
    auto c = PairingCode::from_draw(n);
    if (!expected) {
      EXPECT_FALSE(c.has_value()) << n;
    } else {
      ASSERT_TRUE(c.has_value()) << n;
      EXPECT_EQ(c->as_str(), expected) << n;
    }
  }
}

TEST(PairingCode, RejectedDrawsAreRedrawn) {
  // The rejected values are the first of the band, the largest 32-bit number and one in between;
  // only the fourth draw may become the code.
  ScriptedDraws src({4'294'000'000u, 4'294'967'295u, 4'294'500'000u, 2'748u});
  auto c = PairingCode::generate();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->as_str(), "002748");
  // Three rejections and one acceptance, so each pass of the loop takes exactly one draw.
  EXPECT_EQ(src.draws, 4);
}

// Every accepted block of one million draws maps onto every code exactly once, and the band above the last
// whole block is rejected: so each code has exactly 4,294 of the 4,294,000,000 accepted draws.
TEST(PairingCode, TopBlockAndRejectedBandCountExactly) {
  std::vector<uint8_t> seen(1'000'000, 0);
  size_t rejected = 0;
  // The counter has 64 bits because a 32-bit one would wrap to 0 after UINT32_MAX and never leave
  // the loop. It starts at the last whole block, which ends at 4,293,999,999.
  for (uint64_t n = 4'293'000'000; n <= UINT32_MAX; ++n) {
    auto c = PairingCode::from_draw(static_cast<uint32_t>(n));
    if (!c) {
      ++rejected;
      continue;
    }
    uint32_t v = 0;
    for (char d : c->as_str()) v = v * 10 + static_cast<uint32_t>(d - '0');
    EXPECT_EQ(v, n % 1'000'000);
    ++seen[v];
  }
  EXPECT_EQ(rejected, 967'296u);  // 2^32 - 4,294,000,000
  // The block has one million accepted draws for one million codes, so if every code was seen
  // exactly once there are neither gaps nor repeats.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1'000'000);
}

TEST(PairingCode, GeneratedCodesAreUniform) {
  // A seeded source gives the same draws on each run, so the statistical bounds below cannot fail
  // now and then by chance.
  base::testing::ScopedDeterministic source(2024);
  constexpr size_t kBuckets = 1'000'000, kDraws = 2'000'000;
  std::vector<uint32_t> counts(kBuckets, 0);
  std::array<size_t, 10> first_digit{};
  for (size_t i = 0; i < kDraws; ++i) {
    auto c = PairingCode::generate();
    ASSERT_TRUE(c.has_value());
    uint32_t v = 0;
    for (char d : c->as_str()) v = v * 10 + static_cast<uint32_t>(d - '0');
    ++counts[v];
    ++first_digit[static_cast<size_t>(c->as_str()[0] - '0')];
  }
  // Pearson's statistic over all one million codes: mean k - 1, standard deviation about sqrt(2(k - 1)).
  const double expected = double(kDraws) / kBuckets;
  double chi2 = 0;
  for (uint32_t o : counts) chi2 += (o - expected) * (o - expected) / expected;
  const double df = kBuckets - 1;
  // Each code is expected twice. With 999,999 degrees of freedom the standard deviation is about
  // 1,414, so the statistic may stray some 8,485 either way. The bound is two-sided: counts that
  // are too even fail as well.
  EXPECT_LT(std::abs(chi2 - df), 6 * std::sqrt(2 * df)) << chi2;
  // Codes with leading zeros come out as often as the others (10 buckets, 9 degrees of freedom: p < 1e-6).
  double chi2_first = 0;
  // Each first digit is expected 200,000 times. Losing leading zeros would show here as a shortage
  // of '0'.
  for (size_t n : first_digit) chi2_first += (n - kDraws / 10.0) * (n - kDraws / 10.0) / (kDraws / 10.0);
  EXPECT_LT(chi2_first, 44.0) << chi2_first;
}

TEST(PairingCode, RandomFailure) {
  base::testing::ScopedFailing failing;
  auto c = PairingCode::generate();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), PairingError::Random);
  EXPECT_TRUE(c.error().to_string().starts_with("system random number generator unavailable: "));
  // The code itself parses without any randomness, so the failure comes from Pake::start, which
  // draws a byte before it begins the exchange.
  auto p = Pake::start(code("123456"), false, kNewDevice, kExistingDevice);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), PairingError::Random);
}

struct Exchange {
  std::expected<SessionKeys, PairingError> new_device, existing_device;
};

// Both sides normally agree on the two identities. The last parameter changes only what side B
// takes as its own, so that the sides disagree while their codes may still match.
Exchange run_exchange(std::string_view code_a, std::string_view code_b,
             std::span<const uint8_t, 32> id_b_seen_by_b = kExistingDevice) {
  auto a = Pake::start(code(code_a), false, kNewDevice, kExistingDevice);
  auto b = Pake::start(code(code_b), true, kNewDevice, id_b_seen_by_b);
  EXPECT_TRUE(a && b);
  // message() is a view into the Pake, and finish consumes that Pake, so both messages are copied
  // out first.
  const Msg ma(a->message().begin(), a->message().end()), mb(b->message().begin(), b->message().end());
  return {Pake::finish(std::move(*a), mb), Pake::finish(std::move(*b), ma)};
}

std::string hex(const SecretBytes& k) { return base::to_hex(k.bytes()); }

TEST(Pake, SameCodeGivesIdenticalSessionKeys) {
  // Here n is the new device's result and e the existing device's, the order of Exchange's
  // members; the tests below follow it too.
  auto [n, e] = run_exchange("123456", "123456");
  ASSERT_TRUE(n && e);
  EXPECT_EQ(hex(n->confirm_new_device()), hex(e->confirm_new_device()));
  EXPECT_EQ(hex(n->confirm_existing_device()), hex(e->confirm_existing_device()));
  EXPECT_EQ(hex(n->request_mac()), hex(e->request_mac()));
  EXPECT_EQ(hex(n->context()), hex(e->context()));
  // The four keys are distinct.
  EXPECT_NE(hex(n->confirm_new_device()), hex(n->confirm_existing_device()));
  EXPECT_NE(hex(n->request_mac()), hex(n->context()));

  // The protocol's order: the existing device confirms, the new device checks and confirms back.
  EXPECT_TRUE(n->verify_confirmation(ConfirmSide::ExistingDevice, e->confirmation(ConfirmSide::ExistingDevice)));
  EXPECT_TRUE(e->verify_confirmation(ConfirmSide::NewDevice, n->confirmation(ConfirmSide::NewDevice)));
  // A reflected tag is refused: each side's confirmation key differs.
  auto reflected = e->verify_confirmation(ConfirmSide::ExistingDevice, n->confirmation(ConfirmSide::NewDevice));
  ASSERT_FALSE(reflected.has_value());
  EXPECT_EQ(reflected.error(), PairingError::CodeMismatch);
  // Two exchanges with the same code give unrelated keys.
  auto [n2, e2] = run_exchange("123456", "123456");
  ASSERT_TRUE(n2);
  EXPECT_NE(hex(n->context()), hex(n2->context()));
}

TEST(Pake, ConfirmationIsHmacOfConfirmUnderTheSideKey) {
  auto [n, e] = run_exchange("000001", "000001");
  ASSERT_TRUE(n);
  // Compares with a one-shot HMAC over the seven bytes of the word, without terminator or length.
  const auto expected = base::crypto::hmac_sha256(n->confirm_new_device().bytes(), label_bytes("confirm"));
  EXPECT_EQ(n->confirmation(ConfirmSide::NewDevice), expected);
  std::array<uint8_t, 32> k{};
  k[0] = 7;
  auto keys = SessionKeys::derive(k);
  ASSERT_TRUE(keys.has_value());
  const auto root = SecretBytes::from_bytes(k);
  // The labels are spelled out here instead of taken from the constants, so an edit to a constant
  // fails the test. Two devices whose labels differed would never agree on a key.
  EXPECT_EQ(hex(keys->confirm_new_device()), hex(*root.derive(std::string_view("dovecask/v1/pair/confirm/new-device"))));
  EXPECT_EQ(hex(keys->confirm_existing_device()),
            hex(*root.derive(std::string_view("dovecask/v1/pair/confirm/existing-device"))));
  EXPECT_EQ(hex(keys->request_mac()), hex(*root.derive(std::string_view("dovecask/v1/pair/request-mac"))));
  EXPECT_EQ(hex(keys->context()), hex(*root.derive(std::string_view("dovecask/v1/pair/context"))));
}

TEST(Pake, MismatchesFailEveryConfirmation) {
  std::array<uint8_t, 32> other_id = kExistingDevice;
  // Byte 31 is zero in kExistingDevice, so the two identities differ in this single byte.
  other_id[31] = 1;
  struct Case {
    const char* what;
    Exchange ex;
  };
  // The code enters the exchange as six text characters and not as a number, so a leading zero
  // counts. In the identity case both codes are right and only side B's view of its own identity
  // is wrong.
  Case cases[] = {
      {"different code", run_exchange("123456", "123457")},
      {"code with leading zero vs without", run_exchange("012345", "123450")},
      {"different identity", run_exchange("123456", "123456", other_id)},
  };
  for (auto& c : cases) {
    auto& [n, e] = c.ex;
    // Both sides finish without error even here; the disagreement can be seen only by comparing
    // tags.
    ASSERT_TRUE(n && e) << c.what;
    // Tries both confirmation keys in both directions, so neither device could accept the other
    // through one key that happened to agree.
    for (auto side : {ConfirmSide::NewDevice, ConfirmSide::ExistingDevice}) {
      auto r1 = n->verify_confirmation(side, e->confirmation(side));
      auto r2 = e->verify_confirmation(side, n->confirmation(side));
      ASSERT_FALSE(r1.has_value()) << c.what;
      ASSERT_FALSE(r2.has_value()) << c.what;
      EXPECT_EQ(r1.error(), PairingError::CodeMismatch);
      EXPECT_EQ(r1.error().to_string(), "the pairing code did not match");
      EXPECT_EQ(r2.error(), PairingError::CodeMismatch);
    }
    // The second argument becomes the request's kem_public. Any 32 bytes will do, as this test
    // only needs both sides to use the same request.
    auto req = PairingRequest::make(DevicePublicKey(kNewDevice), kExistingDevice, "Phone");
    auto tag = n->request_tag(req);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(e->verify_request(req, *tag).error(), PairingError::CodeMismatch) << c.what;
  }
}

TEST(Pake, TagsOfTheWrongLengthAreMismatches) {
  auto [n, e] = run_exchange("654321", "654321");
  ASSERT_TRUE(n && e);
  const auto tag = e->confirmation(ConfirmSide::ExistingDevice);
  const auto req = PairingRequest::make(DevicePublicKey(kNewDevice), kExistingDevice, "Phone");
  const auto rtag = *n->request_tag(req);
  // 32 is left out because it would verify. Resizing to 33 or 64 keeps the right tag and adds
  // zeros, so a comparison that stopped after 32 bytes would wrongly accept it.
  for (size_t len : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    Msg t(tag.begin(), tag.end());
    t.resize(len, 0);
    auto r = n->verify_confirmation(ConfirmSide::ExistingDevice, t);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error(), PairingError::CodeMismatch) << len;
    Msg rt(rtag.begin(), rtag.end());
    rt.resize(len, 0);
    auto rr = e->verify_request(req, rt);
    ASSERT_FALSE(rr.has_value()) << len;
    EXPECT_EQ(rr.error(), PairingError::CodeMismatch) << len;
  }
  // A prefix of the right tag padded to 33 bytes is still a mismatch.
  Msg longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(n->verify_confirmation(ConfirmSide::ExistingDevice, longer).has_value());
}

TEST(Pake, RequestTagAuthenticatesTheRequest) {
  auto [n, e] = run_exchange("111111", "111111");
  ASSERT_TRUE(n && e);
  std::array<uint8_t, 32> kem{};
  kem.fill(0x42);
  const auto req = PairingRequest::make(DevicePublicKey(kNewDevice), kem, "Phone");
  auto tag = n->request_tag(req);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, base::crypto::hmac_sha256(n->request_mac().bytes(), req.to_bytes()));
  // The incremental helper must agree with the one-shot HMAC over the same bytes.
  EXPECT_EQ(*tag, mac(n->request_mac().bytes(), req.to_bytes())->finish());
  EXPECT_TRUE(e->verify_request(req, *tag).has_value());
  // Each copy changes one field and keeps the old tag, so the name, the KEM key and the device
  // must all be part of the serialised request for these checks to fail.
  auto renamed = req;
  renamed.device_name = "Phonf";
  auto other_kem = req;
  other_kem.kem_public[0] ^= 1;
  auto other_device = req;
  other_device.device = DevicePublicKey(kExistingDevice);
  for (const auto* r : {&renamed, &other_kem, &other_device}) {
    auto res = e->verify_request(*r, *tag);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), PairingError::CodeMismatch);
  }
}

TEST(Pake, InvalidMessagesAreRefused) {
  struct Case {
    const char* what;
    std::function<Msg(const Msg& own, const Msg& peer)> make;
  };
  // Each entry builds what side A receives from its own message and side B's. A message is one
  // leading side byte and a 32-byte point, 33 bytes in all. Lambdas that take p by value edit a
  // copy and leave the real message alone.
  const Case cases[] = {
      {"empty", [](const Msg&, const Msg&) { return Msg{}; }},
      {"32 bytes", [](const Msg&, const Msg& p) { return Msg(p.begin() + 1, p.end()); }},
      {"34 bytes", [](const Msg&, Msg p) { p.push_back(0); return p; }},
      {"reflected own message", [](const Msg& own, const Msg&) { return own; }},
      {"peer's point marked as the wrong side", [](const Msg&, Msg p) { p[0] ^= 3; return p; }},
      {"not a point", [](const Msg&, Msg p) { std::fill(p.begin() + 1, p.end(), 0xff); return p; }},
      {"small-order point", [](const Msg&, Msg p) { std::fill(p.begin() + 1, p.end(), 0); p[1] = 1; return p; }},
  };
  for (const auto& c : cases) {
    // finish consumes side A's state, so each case starts a new pair. Side B is never finished; it
    // only supplies a genuine message to alter.
    auto a = Pake::start(code("123456"), false, kNewDevice, kExistingDevice);
    auto b = Pake::start(code("123456"), true, kNewDevice, kExistingDevice);
    ASSERT_TRUE(a && b);
    const Msg own(a->message().begin(), a->message().end()), peer(b->message().begin(), b->message().end());
    auto r = Pake::finish(std::move(*a), c.make(own, peer));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), PairingError::InvalidMessage) << c.what;
    EXPECT_EQ(r.error().to_string(), "invalid pairing message");
  }
}

TEST(Pake, TamperedMessageShowsAsCodeMismatch) {
  // Flip bits of the peer's point until the result still decodes as a valid element, then finish with it.
  auto a = Pake::start(code("123456"), false, kNewDevice, kExistingDevice);
  auto b = Pake::start(code("123456"), true, kNewDevice, kExistingDevice);
  ASSERT_TRUE(a && b);
  const Msg ma(a->message().begin(), a->message().end());
  Msg mb(b->message().begin(), b->message().end());
  std::optional<SessionKeys> n;
  // Bit 8 is the first bit of the point, after the leading side byte, and 33 bytes end at bit 264.
  // Most of the search is needed only if early flips fail to decode; it stops at the first one
  // accepted.
  for (size_t bit = 8; bit < 8 * 33 && !n; ++bit) {
    Msg t = mb;
    t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // The search uses throwaway exchanges because finish would consume `a`, and `a` must survive:
    // its message is the one `b` receives.
    auto copy = Pake::start(code("123456"), false, kNewDevice, kExistingDevice);
    // Each try needs a fresh state; the accepted tampered message is replayed against the real one below.
    auto r = Pake::finish(std::move(*copy), t);
    if (r) {
      // Setting n ends the loop, so mb is replaced once at most and every attempt flips one bit of
      // the genuine message.
      mb = t;
      n.emplace(std::move(*r));
    }
  }
  ASSERT_TRUE(n.has_value()) << "no single-bit change gave a valid element";
  // The keys in n only show that the changed point decodes, since `b` never saw that copy's
  // message. The real pair is finished here, with `a` taking the changed message and `b` the
  // genuine one.
  auto na = Pake::finish(std::move(*a), mb);
  auto e = Pake::finish(std::move(*b), ma);
  ASSERT_TRUE(na && e);
  // Both calls to finish succeeded, so the tag check is the step that has to reveal the changed
  // message.
  auto r = na->verify_confirmation(ConfirmSide::ExistingDevice, e->confirmation(ConfirmSide::ExistingDevice));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PairingError::CodeMismatch);
}

}  // namespace
}  // namespace dovecask::core
