// Signed packets: golden bytes, every build and verify error at its boundary, timestamps, names, records.
#include "pemu_dns/signed_packet.hpp"

#include "base/encoding.hpp"
#include "pemu_dns/message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pemu_dns {
namespace {

// Tests packet building, verification, names and record reading, partly against stored vectors and
// partly against packets put together by hand. The small helpers give fixed keys, fixed clocks and
// ready packet bytes. Packets made by from_txt_strings advance one timestamp counter for the whole
// process, so tests influence each other's timestamps; those that look at the counter compare it
// with a value read earlier in the same test. Packets signed by hand leave the counter alone.
pemu_base::SecretKey sp_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return pemu_base::SecretKey::from_bytes(b);
}

WallClock sp_clock_at(std::uint64_t micros) {
  return [micros] { return std::chrono::system_clock::time_point(std::chrono::microseconds(micros)); };
}

// Malformed hex makes value() throw, which fails the test that asked for it.
std::vector<std::uint8_t> sp_hex(std::string_view s) { return base::from_hex(s).value(); }

TEST(SignedPacketGolden, BytesAndSignableBytesMatchTheIndependentVectors) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/signed_packet_vectors.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string secret, texts_hex, signable, packet;
    std::uint64_t ts = 0;
    std::uint32_t ttl = 0;
    // Fields are separated by whitespace, so none may be empty; this is why a packet without texts
    // is written as "-".
    f >> secret >> ts >> ttl >> texts_hex >> signable >> packet;
    const auto sb = sp_hex(secret);
    const auto key = pemu_base::SecretKey::from_bytes(std::span<const std::uint8_t, 32>(sb.data(), 32));
    std::vector<std::string> texts;
    if (texts_hex != "-") {
      // Each text is hex-encoded on its own, so the comma can separate texts whatever bytes they
      // contain.
      std::istringstream ts_in(texts_hex);
      for (std::string t; std::getline(ts_in, t, ',');) {
        const auto b = sp_hex(t);
        texts.emplace_back(b.begin(), b.end());
      }
    }
    auto p = SignedPacket::from_txt_strings(key, "_pemu", texts, ttl, sp_clock_at(ts));
    ASSERT_TRUE(p.has_value()) << line;
    // Holds only while the last timestamp given out in this process is below `ts`. The vectors
    // therefore need rising timestamps, and no packet stamped with a later time may be built
    // before them.
    ASSERT_EQ(p->timestamp(), ts);
    // A whole-packet comparison is possible because Ed25519 signatures are deterministic: the same
    // key and bytes give the same signature.
    EXPECT_EQ(base::to_hex(p->as_bytes()), packet);
    EXPECT_EQ(base::to_hex(signable_bytes(ts, p->message())), signable);
    // And the verifier accepts the independent bytes.
    auto back = SignedPacket::from_bytes(sp_hex(packet));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *p);
    EXPECT_EQ(back->txt_records("_pemu"), texts);
    ++cases;
  }
  // Keeps a file with missing vectors from passing unnoticed; adding a vector means raising this
  // number.
  EXPECT_EQ(cases, 3);
}

// Stamped from the real clock, so two calls give different bytes; a test that compares bytes has
// to keep one result.
std::vector<std::uint8_t> valid_packet_bytes() {
  const std::vector<std::string> texts = {"addr=1.2.3.4:5", "user-data=x"};
  const auto p = SignedPacket::from_txt_strings(sp_key(3), "_pemu", texts, 30).value();
  return std::vector<std::uint8_t>(p.as_bytes().begin(), p.as_bytes().end());
}

// A valid signature over an arbitrary message of the given length (not necessarily a DNS message).
std::vector<std::uint8_t> signed_raw(std::size_t message_len) {
  const auto key = sp_key(4);
  const std::vector<std::uint8_t> msg(message_len, 0);
  const std::uint64_t ts = 1;
  const auto sig = key.sign(signable_bytes(ts, msg));
  std::vector<std::uint8_t> out(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end());
  out.insert(out.end(), sig.to_bytes().begin(), sig.to_bytes().end());
  // Big-endian, highest byte first: for 1 this appends seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

TEST(SignedPacketVerify, EachErrorAtItsBoundary) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Empty means that the packet must be accepted.
    std::optional<SignedPacketVerifyErrorKind> want;
    std::string message;
  };
  // The all-zero inputs of 103 and 1105 bytes sit one byte outside the limits and are refused by
  // size alone. The signed ones sit exactly on the limits, 104 + 0 and 104 + 1000, so they pass
  // the size checks and the signature, and the message decides.
  std::vector<Case> cases = {
      {"103 bytes", std::vector<std::uint8_t>(103, 0), SignedPacketVerifyErrorKind::TooShort,
       "Signed packet too short: 103 bytes (min 104)"},
      {"1105 bytes", std::vector<std::uint8_t>(1105, 0), SignedPacketVerifyErrorKind::TooLarge,
       "Signed packet too large: 1105 bytes (max 1104)"},
      {"104 bytes, valid signature, empty message", signed_raw(0), SignedPacketVerifyErrorKind::DnsError,
       "DNS decoding error: DNS message truncated"},
      {"1104 bytes, valid signature, 1000 zero bytes", signed_raw(1000), std::nullopt, ""},
  };
  // 1000 zero bytes are a header of zero counts followed by ignored bytes: a valid message.
  for (const auto& c : cases) {
    auto r = SignedPacket::from_bytes(c.bytes);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), *c.want) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

TEST(SignedPacketVerify, AnyChangedByteAfterTheKeyIsASignatureError) {
  const auto good = valid_packet_bytes();
  ASSERT_TRUE(SignedPacket::from_bytes(good).has_value());
  // Starts after the key, because a changed key byte could also give InvalidKey. The range covers
  // signature, timestamp and message. A damaged message is still reported as a signature error,
  // since from_bytes verifies before it decodes.
  for (std::size_t i = 32; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    auto r = SignedPacket::from_bytes(bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().kind(), SignedPacketVerifyErrorKind::SignatureError) << i;
    EXPECT_EQ(r.error().message(), "Invalid signature");
  }
}

TEST(SignedPacketVerify, AKeyOffTheCurveIsInvalidKeyWhateverTheSignature) {
  auto bytes = valid_packet_bytes();
  // y = 2 has no x on the curve (about half of all encodings are not points); search a few to find one.
  bool found = false;
  for (std::uint8_t y = 2; y < 64 && !found; ++y) {
    std::array<std::uint8_t, 32> k{};
    // The encoding is little-endian, so the first byte alone sets a small y.
    k[0] = y;
    // This y is a valid key, so it cannot show the error; try the next one.
    if (pemu_base::PublicKey::from_bytes(k)) continue;
    std::copy(k.begin(), k.end(), bytes.begin());
    std::fill(bytes.begin() + 32, bytes.begin() + 96, 0xee);  // garbage signature
    auto r = SignedPacket::from_bytes(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SignedPacketVerifyErrorKind::InvalidKey);
    EXPECT_EQ(r.error().message(), "Invalid public key");
    found = true;
  }
  // Without this the test would pass with nothing checked if every candidate were a valid key.
  EXPECT_TRUE(found);
}

TEST(SignedPacketBuild, TextAndMessageLimits) {
  const auto key = sp_key(5);
  // "user-data=" is 10 bytes, and 10 + 245 = 255, the longest character string DNS allows.
  const std::vector<std::string> t255 = {"user-data=" + std::string(245, 'a')};
  ASSERT_EQ(t255[0].size(), 255u);
  EXPECT_TRUE(SignedPacket::from_txt_strings(key, "_pemu", t255, 30).has_value());

  // Read after the successful build above, so that only the two failing builds lie between this
  // value and the comparison.
  const std::uint64_t before = last_timestamp();
  const std::vector<std::string> t256 = {std::string(256, 'a')};
  auto r256 = SignedPacket::from_txt_strings(key, "_pemu", t256, 30);
  ASSERT_FALSE(r256.has_value());
  EXPECT_EQ(r256.error().kind(), SignedPacketBuildErrorKind::DnsError);
  EXPECT_EQ(r256.error().message(), "DNS encoding error");

  // Each record after the first: 2 (pointer) + 10 + 1 + 200 bytes; the first adds the 60-byte name.
  const std::vector<std::string> big(5, std::string(200, 'b'));
  auto rbig = SignedPacket::from_txt_strings(key, "_pemu", big, 30);
  ASSERT_FALSE(rbig.has_value());
  EXPECT_EQ(rbig.error().kind(), SignedPacketBuildErrorKind::PacketTooLarge);
  // 12 for the header, 60 for the name written once (1 + 5 for "_pemu", 1 + 52 for the key, 1 for
  // the end), five records of 211 and four 2-byte pointers: 12 + 60 + 1055 + 8 = 1135.
  const std::size_t len = 12 + 60 + 5 * (10 + 1 + 200) + 4 * 2;
  EXPECT_EQ(rbig.error().message(), "DNS packet too large: " + std::to_string(len) + " bytes (max 1000)");
  EXPECT_EQ(last_timestamp(), before);  // failures leave the sequence where it was

  // Four such records fit.
  const std::vector<std::string> fits(4, std::string(200, 'b'));
  EXPECT_TRUE(SignedPacket::from_txt_strings(key, "_pemu", fits, 30).has_value());
}

TEST(SignedPacketBuild, AClockBeforeTheEpochIsAnErrorAndLeavesTheTimestampAlone) {
  const auto key = sp_key(6);
  const std::vector<std::string> texts = {"addr=1.2.3.4:5"};
  // A good build first, so the counter holds a real timestamp and not its initial 0.
  ASSERT_TRUE(SignedPacket::from_txt_strings(key, "_pemu", texts, 30).has_value());
  const std::uint64_t before = last_timestamp();
  // One second before the epoch makes the count negative, which wall_micros refuses.
  const WallClock pre_epoch = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(1)); };
  auto r = SignedPacket::from_txt_strings(key, "_pemu", texts, 30, pre_epoch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SignedPacketBuildErrorKind::SystemTimeBeforeEpoch);
  EXPECT_EQ(r.error().message(), "system time before UNIX epoch");
  EXPECT_EQ(last_timestamp(), before);
}

TEST(SignedPacketBuild, TwoPacketsInOneMicrosecondDifferByOne) {
  const auto key = sp_key(7);
  const std::vector<std::string> texts = {"addr=1.2.3.4:5"};
  const auto clock = sp_clock_at(1'700'000'000'000'000);
  // The value of the first timestamp is not checked: earlier tests may have moved the counter past
  // this clock. The difference of one holds either way.
  auto a = SignedPacket::from_txt_strings(key, "_pemu", texts, 30, clock).value();
  auto b = SignedPacket::from_txt_strings(key, "_pemu", texts, 30, clock).value();
  EXPECT_EQ(b.timestamp(), a.timestamp() + 1);
  // A clock that stepped back still gives a later timestamp.
  auto c = SignedPacket::from_txt_strings(key, "_pemu", texts, 30, sp_clock_at(5)).value();
  // max(5, last + 1) picks the counter, so the old clock value has no effect.
  EXPECT_EQ(c.timestamp(), b.timestamp() + 1);
}

TEST(SignedPacketNames, NormalizeName) {
  struct Case {
    std::string_view name, want;
  };
  // "." is empty once its dot is dropped and so gives the origin. In "a.@" the last label is "@",
  // and the whole name is replaced, including the "a".
  for (const Case c : {Case{"_pemu", "_pemu.k"}, Case{"_pemu.k.", "_pemu.k"}, Case{"_pemu.k", "_pemu.k"},
                       Case{"@", "k"}, Case{"", "k"}, Case{"a.@", "k"}, Case{".", "k"}, Case{"a.b", "a.b.k"}})
    EXPECT_EQ(normalize_name("k", c.name), c.want) << c.name;
}

TEST(SignedPacketRecords, RelayPayloadRoundTripAndOtherKey) {
  const auto bytes = valid_packet_bytes();
  auto p = SignedPacket::from_bytes(bytes).value();
  auto again = SignedPacket::from_relay_payload(p.public_key(), p.to_relay_payload());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, p);
  // The payload carries no key, so a wrong one shows up only when the signature is checked.
  auto other = SignedPacket::from_relay_payload(sp_key(8).public_key(), p.to_relay_payload());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), SignedPacketVerifyErrorKind::SignatureError);
}

TEST(SignedPacketRecords, TxtRecordsSkipOtherTypesNamesAndInvalidUtf8) {
  const auto key = sp_key(9);
  const std::string z32 = key.public_key().to_z32();
  // Built by hand because from_txt_strings can write only TXT records, under one name and with one
  // string per text.
  Message m;
  m.flags = 0x8000;
  const Name owner = Name::from_text("_pemu." + z32);
  // Two character strings in one record, which must come back as one text.
  m.answers.push_back(Record{owner, kTypeTxt, kClassIn, 30, TxtData{{"addr=", "1.2.3.4:5"}}});
  m.answers.push_back(Record{owner, kTypeA, kClassIn, 30, std::array<std::uint8_t, 4>{1, 2, 3, 4}});
  m.answers.push_back(Record{Name::from_text("_other." + z32), kTypeTxt, kClassIn, 30, TxtData{{"relay=x"}}});
  // The byte 0xff does not occur in UTF-8. Only this record is dropped; the one after it must
  // still be returned.
  m.answers.push_back(Record{owner, kTypeTxt, kClassIn, 30, TxtData{{"user-data=\xff"}}});
  m.answers.push_back(Record{owner, kTypeTxt, kClassIn, 30, TxtData{{"user-data=ok"}}});
  const auto wire = encode(m).value();
  // Any value will do, since from_bytes compares the timestamp with neither the clock nor the
  // counter.
  const std::uint64_t ts = 42;
  const auto sig = key.sign(signable_bytes(ts, wire));
  std::vector<std::uint8_t> bytes(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end());
  bytes.insert(bytes.end(), sig.to_bytes().begin(), sig.to_bytes().end());
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  bytes.insert(bytes.end(), wire.begin(), wire.end());
  auto p = SignedPacket::from_bytes(bytes).value();
  // The texts come back in the order of the answers.
  EXPECT_EQ(p.txt_records("_pemu"), (std::vector<std::string>{"addr=1.2.3.4:5", "user-data=ok"}));
  EXPECT_EQ(p.txt_records("_other"), (std::vector<std::string>{"relay=x"}));
}

}  // namespace
}  // namespace pemu_dns
