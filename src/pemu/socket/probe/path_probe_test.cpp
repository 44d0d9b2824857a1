// Path probes: round trips validate a path and give its RTT; forged, replayed, misdirected, oversized and
// unauthenticated probes validate nothing and get no answer.
#include "pemu/socket/probe/path_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::socket::probe {
namespace {

using namespace std::chrono_literals;
using pemu_base::SocketAddr;

// Trackers given the same number share a key and can talk; different numbers make strangers, with
// different channel ids as well.
ProbeKey pp_key(std::uint8_t n) {
  ProbeKey k{};
  k.fill(n);
  return k;
}
const SocketAddr kPpA = SocketAddr::v4_of({127, 0, 0, 1}, 1000);
const SocketAddr kPpB = SocketAddr::v4_of({127, 0, 0, 2}, 2000);
const SocketAddr kPpB6 = SocketAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2000);

TEST(PathProbe, RoundTripValidatesThePathAndGivesItsRtt) {
  base::async::ManualClock clock;
  ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock);
  // The challenged address varies between IPv4 and IPv6 while the reported source stays IPv4, so
  // both answers are 27 + 7 + 32 = 66 bytes against a challenge of 78.
  for (const SocketAddr& to : {kPpB, kPpB6}) {
    auto ch = a.challenge(to);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->size(), kChallengeLen);
    EXPECT_TRUE(is_probe(*ch));
    // The source passed here is what the answer must report back as `observed`.
    auto reply = b.on_datagram(*ch, kPpA);
    ASSERT_TRUE(std::holds_alternative<ProbeTracker::Reply>(reply));
    const auto& ans = std::get<ProbeTracker::Reply>(reply).datagram;
    EXPECT_LE(ans.size(), ch->size());
    // Both trackers share this manual clock and it moves nowhere else, so the measured round trip
    // is exactly 7 ms.
    clock.advance(7ms);
    auto v = a.on_datagram(ans, to);
    ASSERT_TRUE(std::holds_alternative<ProbeTracker::Validated>(v));
    EXPECT_EQ(std::get<ProbeTracker::Validated>(v).rtt, 7ms);
    EXPECT_EQ(std::get<ProbeTracker::Validated>(v).path, to);
    EXPECT_EQ(std::get<ProbeTracker::Validated>(v).observed, kPpA);
  }
  // Each validated answer removed its challenge.
  EXPECT_EQ(a.outstanding(), 0u);
}

// Every case must fail for its own reason, so the rejection text is compared and not just the
// outcome. This shows which check in on_datagram caught it; changing a text there breaks this
// test.
TEST(PathProbe, ForgedAndMisdirectedProbesValidateNothing) {
  struct Case {
    std::string name;
    // Produces the datagram that reaches `a` and where it comes from.
    std::function<std::pair<std::vector<std::uint8_t>, SocketAddr>(ProbeTracker&, ProbeTracker&, ProbeTracker&)> make;
    std::string_view why;
  };
  const Case cases[] = {
      {"answer under a wrong key",
       [](ProbeTracker& a, ProbeTracker&, ProbeTracker& stranger) {
         auto ch = *a.challenge(kPpB);
         auto r = stranger.on_datagram(ch, kPpA);  // the stranger cannot even read it
         EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(r));
         // Decoding needs no key, so the forger can copy the real channel id and nonce. The forged
         // answer thus passes the channel comparison and falls at the MAC, which was made under
         // key 9.
         Probe p = *decode(ch);
         p.type = ProbeType::Answer;
         p.observed = kPpA;
         return std::pair{encode(pp_key(9), p), kPpB};
       },
       "unauthenticated"},
      {"replayed answer",
       [](ProbeTracker& a, ProbeTracker& b, ProbeTracker&) {
         auto ch = *a.challenge(kPpB);
         auto ans = std::get<ProbeTracker::Reply>(b.on_datagram(ch, kPpA)).datagram;
         // The first delivery is accepted and uses up the challenge; the same bytes are then
         // returned to be delivered again.
         EXPECT_TRUE(std::holds_alternative<ProbeTracker::Validated>(a.on_datagram(ans, kPpB)));
         return std::pair{ans, kPpB};
       },
       "no such challenge"},
      {"answer from another address",
       [](ProbeTracker& a, ProbeTracker& b, ProbeTracker&) {
         auto ch = *a.challenge(kPpB);
         auto ans = std::get<ProbeTracker::Reply>(b.on_datagram(ch, kPpA)).datagram;
         // The answer is authentic and its nonce is known; the source address alone is wrong.
         return std::pair{ans, SocketAddr::v4_of({127, 0, 0, 66}, 2000)};
       },
       "answer from another address"},
      {"oversized answer",
       [](ProbeTracker& a, ProbeTracker& b, ProbeTracker&) {
         auto ch = *a.challenge(kPpB);
         auto ans = std::get<ProbeTracker::Reply>(b.on_datagram(ch, kPpA)).datagram;
         // The 40 bytes go in just before the MAC, after the observed address. Decoding finds them
         // left over and refuses before the MAC is looked at, hence "malformed" and not
         // "unauthenticated".
         ans.insert(ans.end() - kMacLen, 40, 0xaa);  // extra bytes inside the authenticated body
         return std::pair{ans, kPpB};
       },
       "malformed"},
      {"answer nobody asked for",
       [](ProbeTracker&, ProbeTracker& b, ProbeTracker&) {
         // This challenge is built by hand under the right key and never passes through
         // a.challenge(). The peer answers it properly, but `a` has no record of the nonce.
         Probe p;
         p.channel = channel_id(pp_key(1));
         p.type = ProbeType::Challenge;
         p.nonce.fill(3);
         auto ans = std::get<ProbeTracker::Reply>(b.on_datagram(encode(pp_key(1), p), kPpA)).datagram;
         return std::pair{ans, kPpB};
       },
       "no such challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::async::ManualClock clock;
    // New trackers for each case, so no outstanding challenge carries over from one to the next.
    ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock), stranger(pp_key(9), clock);
    auto [d, from] = c.make(a, b, stranger);
    auto r = a.on_datagram(d, from);
    ASSERT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(r));
    EXPECT_EQ(std::get<ProbeTracker::Rejected>(r).why, c.why);
  }
}

TEST(PathProbe, UnauthenticatedChallengeGetsNoAnswer) {
  base::async::ManualClock clock;
  ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock);
  auto ch = *a.challenge(kPpB);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> d;
  };
  auto flipped_mac = ch;
  flipped_mac.back() ^= 1;
  auto flipped_body = ch;
  // Offset 20 lies in the nonce, which spans offsets 11 to 26, so the datagram still decodes and
  // the MAC has to catch the change.
  flipped_body[20] ^= 1;
  // Re-encoding these fields under key 2 keeps the channel id of key 1, so the case reaches the
  // MAC check instead of stopping at the channel.
  Probe other = *decode(ch);
  // The truncated datagram leaves an 18-byte body where 19 are required, so decoding refuses it.
  // The short header has the 78 bytes of a real challenge and is turned away by its first byte.
  const Case cases[] = {
      {"mac flipped", flipped_mac},
      {"nonce flipped", flipped_body},
      {"wrong key", encode(pp_key(2), other)},
      {"truncated", std::vector<std::uint8_t>(ch.begin(), ch.end() - 1)},
      {"a QUIC short header", std::vector<std::uint8_t>(78, 0x40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(b.on_datagram(c.d, kPpA)));
  }
  EXPECT_FALSE(is_probe(std::vector<std::uint8_t>{0xc3, 0}));  // long header: bit 0x40 set
  // Peers grease the QUIC bit: a long header with it clear, even one starting with the marker byte, is QUIC
  // version 1 (its version field starts with 0x00); so is a greased short header.
  EXPECT_FALSE(is_probe(std::vector<std::uint8_t>{0x89, 0, 0, 0, 1}));
  EXPECT_FALSE(is_probe(std::vector<std::uint8_t>{0x81, 0, 0, 0, 1}));
  // The second byte equals the probe version here, so the marker check alone must say no.
  EXPECT_FALSE(is_probe(std::vector<std::uint8_t>{0x01, 1, 2, 3}));
}

// A notice carries its sequence number and what it says, authenticated; one under another key, of an unknown kind
// or of the wrong length is no notice, and a notice is never answered.
TEST(PathProbe, NoticesCarryTheirSequenceAndKindUnderTheKey) {
  base::async::ManualClock clock;
  ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock), stranger(pp_key(2), clock);
  for (NoticeKind kind : {NoticeKind::Available, NoticeKind::Backup, NoticeKind::Closed}) {
    auto n = a.notice(41, kind);
    ASSERT_TRUE(n);
    EXPECT_TRUE(is_probe(*n));
    auto got = b.on_datagram(*n, kPpA);
    ASSERT_TRUE(std::holds_alternative<ProbeTracker::Notice>(got));
    EXPECT_EQ(std::get<ProbeTracker::Notice>(got).seq, 41u);
    EXPECT_EQ(std::get<ProbeTracker::Notice>(got).kind, kind);
    // The stranger derives another channel id from its key, so it refuses the notice too.
    EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(stranger.on_datagram(*n, kPpA)));
  }
  const auto good = *a.notice(7, NoticeKind::Backup);
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> flipped = good;
  // The first byte of the sequence number: any value decodes, so this one is left to the MAC.
  flipped[kHeaderLen] ^= 1;  // the sequence number changed after signing
  std::vector<std::uint8_t> short_body = good;
  // With one byte gone the body is 8 bytes long instead of 9, which fails the length check in
  // decode.
  short_body.erase(short_body.begin() + kHeaderLen);
  std::vector<std::uint8_t> kind_zero = good;
  // The kind follows the 8-byte sequence number, and 0 lies below the valid range of 1 to 3.
  kind_zero[kHeaderLen + 8] = 0;
  for (const Bad& c : {Bad{"tampered", flipped}, Bad{"short", short_body}, Bad{"kind 0", kind_zero}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(b.on_datagram(c.bytes, kPpA)));
  }
  // Decoding alone already refuses a kind out of range.
  EXPECT_FALSE(decode(kind_zero).has_value());
}

// Candidate sets and punch now carry their numbers and addresses under the key, are never answered, and whatever is
// malformed, too long or under another key is refused; the largest set stays well under a datagram's 1200 bytes.
TEST(PathProbe, CandidateSetsAndPunchNowRoundTripUnderTheKey) {
  base::async::ManualClock clock;
  ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock), stranger(pp_key(2), clock);
  std::vector<SocketAddr> most;
  // IPv6 addresses make the largest datagram: 27 header + 9 for number and count + 48 x 19 for the
  // addresses + 32 MAC = 980 bytes, under the 1000 checked below.
  for (std::size_t i = 0; i < kMaxWireCandidates; ++i)
    most.push_back(SocketAddr::v6_of({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)},
                                     static_cast<std::uint16_t>(1000 + i)));
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
  };
  // An empty set is valid and arrives as a count of zero with no addresses.
  for (const Case& c : {Case{"empty", {}}, Case{"one of each family", {kPpA, kPpB6}}, Case{"the most", most}}) {
    SCOPED_TRACE(c.name);
    auto d = a.candidates(9, c.addrs);
    ASSERT_TRUE(d);
    EXPECT_TRUE(is_probe(*d));
    EXPECT_LT(d->size(), 1000u);
    auto got = b.on_datagram(*d, kPpA);
    ASSERT_TRUE(std::holds_alternative<ProbeTracker::Candidates>(got));
    EXPECT_EQ(std::get<ProbeTracker::Candidates>(got).seq, 9u);
    EXPECT_EQ(std::get<ProbeTracker::Candidates>(got).addrs, c.addrs);
    EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(stranger.on_datagram(*d, kPpA)));
  }
  // The 49th address exceeds the bound, so no datagram is produced.
  most.push_back(kPpA);
  EXPECT_FALSE(a.candidates(1, most).has_value());

  auto punch = a.punch(77);
  ASSERT_TRUE(punch);
  auto got = b.on_datagram(*punch, kPpA);
  ASSERT_TRUE(std::holds_alternative<ProbeTracker::Punch>(got));
  EXPECT_EQ(std::get<ProbeTracker::Punch>(got).round, 77u);
  EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(stranger.on_datagram(*punch, kPpA)));

  // Malformed sets: a count beyond the bound, a count that does not match the addresses, an unknown family.
  const std::vector<SocketAddr> two{kPpA, kPpB};
  const auto good = *a.candidates(3, two);
  // The count sits behind the 8-byte sequence number, at offset 27 + 8 = 35, and the first address
  // starts one byte later.
  const std::size_t count_at = kHeaderLen + 8;
  std::vector<std::uint8_t> too_many = good;
  too_many[count_at] = static_cast<std::uint8_t>(kMaxWireCandidates + 1);
  std::vector<std::uint8_t> count_short = good;
  // A count of 1 reads one 7-byte IPv4 address and leaves the other as surplus; a count of 3 runs
  // out of bytes at the third address.
  count_short[count_at] = 1;
  std::vector<std::uint8_t> count_long = good;
  count_long[count_at] = 3;
  std::vector<std::uint8_t> family = good;
  // The first address's family byte; 5 has no address length, so reading stops there.
  family[count_at + 1] = 5;
  std::vector<std::uint8_t> tampered = good;
  // The first byte of an IP address can hold any value, so this set decodes and just the MAC gives
  // it away. It is the one row expected to decode.
  tampered[count_at + 2] ^= 1;
  std::vector<std::uint8_t> punch_short = *punch;
  punch_short.erase(punch_short.begin() + kHeaderLen);
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool decodes;
  };
  for (const Bad& c : {Bad{"count beyond the bound", too_many, false}, Bad{"count short", count_short, false},
                       Bad{"count long", count_long, false}, Bad{"family", family, false},
                       Bad{"tampered", tampered, true}, Bad{"punch short", punch_short, false}}) {
    SCOPED_TRACE(c.name);
    // Decoding is checked apart from the tracker to show which of the two layers refuses: the
    // parser for bad structure, the MAC for altered content.
    EXPECT_EQ(decode(c.bytes).has_value(), c.decodes);
    EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(b.on_datagram(c.bytes, kPpA)));
  }
}

// One challenge plus 64 more is one over the limit, so the first is pushed out and its authentic
// answer is refused. All go to the same address, since entries are kept by nonce and not by
// destination. The clock never moves here, so the oldest must be found by send order, not by time.
TEST(PathProbe, OutstandingChallengesAreBounded) {
  base::async::ManualClock clock;
  ProbeTracker a(pp_key(1), clock), b(pp_key(1), clock);
  auto first = *a.challenge(kPpB);
  for (std::size_t i = 0; i < kMaxOutstanding; ++i) ASSERT_TRUE(a.challenge(kPpB));
  EXPECT_EQ(a.outstanding(), kMaxOutstanding);
  auto ans = std::get<ProbeTracker::Reply>(b.on_datagram(first, kPpA)).datagram;
  EXPECT_TRUE(std::holds_alternative<ProbeTracker::Rejected>(a.on_datagram(ans, kPpB)));  // pushed out
}

TEST(NoticeWindow, TakesEachNumberOnceInAnyOrderWithinTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> seqs;
    std::vector<bool> taken;
  };
  // In the jump case, 200 clears the window; 1 is then 199 behind and refused, 137 is 63 behind
  // and taken, 136 is 64 behind and refused. The last row starts with a jump from 0 to the largest
  // 64-bit number and checks that the number just below it is still taken.
  const Case cases[] = {
      {"rising", {1, 2, 5}, {true, true, true}},
      {"a later one first (another path was faster)", {3, 1, 2}, {true, true, true}},
      {"replays, rising and overtaken", {2, 2, 5, 2, 5}, {true, false, true, false, false}},
      {"zero is never a notice", {0, 1}, {false, true}},
      {"63 behind is inside, 64 behind is not", {70, 7, 6}, {true, true, false}},
      {"a jump past the window forgets what lay behind it", {1, 200, 1, 137, 136}, {true, true, false, true, false}},
      {"the highest possible", {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1}, {true, false, true}},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty window, since one highest number would decide what the next
    // case may take.
    NoticeWindow w;
    std::vector<bool> got;
    for (auto s : c.seqs) got.push_back(w.take(s));
    EXPECT_EQ(got, c.taken) << c.name;
  }
}

}  // namespace
}  // namespace pemu::socket::probe
