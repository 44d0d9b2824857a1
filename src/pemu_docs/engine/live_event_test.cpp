// The serialised forms of live events and sync reports: round trips, and what decoding refuses or carries.
#include "pemu_docs/engine/live_event.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::engine {
namespace {

namespace codec = base::codec;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The same seed gives the same key, so expected and decoded values can be built separately and
// compared.
pemu_base::PublicKey live_event_test_key(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return pemu_base::SecretKey::from_bytes(s).public_key();
}

Entry live_event_test_entry() {
  return testing::make_entry_bytes(testing::namespace_from_seed(3), testing::author_from_seed(4),
                                   {'k', 'e', 'y'}, 1'700'000'000'000'000, "content")
      .entry;
}

// A failed encode is recorded as a test failure but does not stop the caller, which then gets
// whatever bytes were written.
std::vector<uint8_t> bytes_of(const LiveEvent& ev) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  EXPECT_TRUE(encode(w, ev).has_value());
  return out;
}

// The two times differ in both seconds and nanoseconds, so swapping finished and started, or
// losing the fraction, shows up in a comparison.
SyncEvent live_event_test_sync(std::expected<SyncDetails, std::string> result, SyncOrigin origin) {
  return SyncEvent{live_event_test_key(9), origin,
                   WallClock::time_point(seconds(1'700'000'100) + nanoseconds(123'456'789)),
                   WallClock::time_point(seconds(1'700'000'000) + nanoseconds(7)), std::move(result)};
}

TEST(LiveEventCodec, RoundTripsEveryVariant) {
  const Hash h = Hash::empty();
  // SyncFinished appears twice to cover both forms of the result and both kinds of origin.
  const std::vector<LiveEvent> events = {
      live_event::InsertLocal{live_event_test_entry()},
      live_event::InsertRemote{live_event_test_key(1), live_event_test_entry(), ContentStatus::Incomplete},
      live_event::ContentReady{h},
      live_event::PendingContentReady{},
      live_event::NeighborUp{live_event_test_key(2)},
      live_event::NeighborDown{live_event_test_key(3)},
      live_event::SyncFinished{live_event_test_sync(SyncDetails{5, 6}, SyncOrigin::connect(SyncReason::Resync))},
      live_event::SyncFinished{live_event_test_sync(std::unexpected(std::string("Failed to sync")), SyncOrigin::accept())},
  };
  for (const LiveEvent& ev : events) {
    SCOPED_TRACE(debug(ev));
    auto b = bytes_of(ev);
    ASSERT_FALSE(b.empty());
    // The first byte must be the variant index, which ties the format to the order of LiveEvent's
    // alternatives.
    EXPECT_EQ(b[0], ev.index());
    codec::Reader r(b);
    auto back = decode_live_event(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ev);
    // Nothing may be left over: a decoder that read too little could still yield an equal event.
    EXPECT_TRUE(r.empty());
  }
}

TEST(LiveEventCodec, SyncEventLayout) {
  // peer, origin (Connect = 0, then the reason), finished, started, result (0, received, sent).
  auto ev = live_event_test_sync(SyncDetails{1, 2}, SyncOrigin::connect(SyncReason::SyncReport));
  ev.finished = WallClock::time_point(seconds(3) + nanoseconds(4));
  ev.started = WallClock::time_point(seconds(5));
  std::vector<uint8_t> out;
  codec::Writer w(out);
  ASSERT_TRUE(encode(w, ev).has_value());
  std::vector<uint8_t> want(ev.peer.as_bytes().begin(), ev.peer.as_bytes().end());
  // Read in order: 0, 2 is Connect with reason SyncReport; 3, 4 is finished; 5, 0 is started; 0,
  // 1, 2 is success with one entry received and two sent.
  for (uint8_t b : {0, 2, 3, 4, 5, 0, 0, 1, 2}) want.push_back(b);
  EXPECT_EQ(out, want);
  auto accept = live_event_test_sync(std::unexpected(std::string("no")), SyncOrigin::accept());
  out.clear();
  ASSERT_TRUE(encode(w, accept).has_value());
  // Byte 32 is the first after the key, and an accepted origin has no reason after it.
  EXPECT_EQ(out[32], 1);
  // A failure is tag 1, then the text's length, 2, and its characters.
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{1, 2, 'n', 'o'}));
}

// The SyncEvent bytes of `base` with its parts replaced.
std::vector<uint8_t> sync_bytes(std::span<const uint8_t> peer, std::vector<uint8_t> origin, std::vector<uint8_t> times) {
  std::vector<uint8_t> b{6};  // LiveEvent::SyncFinished
  b.insert(b.end(), peer.begin(), peer.end());
  b.insert(b.end(), origin.begin(), origin.end());
  b.insert(b.end(), times.begin(), times.end());
  // A successful result with no entries received or sent, so the tail is valid and a refusal comes
  // from the replaced parts.
  b.insert(b.end(), {0, 0, 0});
  return b;
}

TEST(LiveEventCodec, DecodingRefusesAndCarries) {
  const auto key = live_event_test_key(9).as_bytes();
  std::array<uint8_t, 32> not_a_point{};
  // y = 2 is no point of the curve.
  not_a_point[0] = 2;
  // Makes sure the peer case below really tests a key that cannot be built.
  ASSERT_FALSE(pemu_base::PublicKey::from_bytes(not_a_point).has_value());
  // The largest seconds value with no nanoseconds: nothing is carried, so the clock's own limit
  // has to refuse it.
  std::vector<uint8_t> huge_secs;
  codec::put_varint(huge_secs, std::numeric_limits<uint64_t>::max());
  huge_secs.push_back(0);
  // Here 1.5 billion nanoseconds carry one second into the largest value. Without the overflow
  // check the sum would wrap to 0 and the time would decode as half a second.
  std::vector<uint8_t> carry_past_max;
  codec::put_varint(carry_past_max, std::numeric_limits<uint64_t>::max());
  codec::put_varint(carry_past_max, 1'500'000'000);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Apart from the part its name points to, each sync row is well formed. The 32-bit row writes
  // finished's nanoseconds as 0x80 four times and then 0x10, which is 2^32, one more than fits.
  // The truncated row is a NeighborUp tag with two of its 32 key bytes.
  const Case refused[] = {
      {"live variant 7", {7}},
      {"reason 4", sync_bytes(key, {0, 4}, {1, 0, 1, 0})},
      {"origin 2", sync_bytes(key, {2}, {1, 0, 1, 0})},
      {"peer not a point", sync_bytes(not_a_point, {1}, {1, 0, 1, 0})},
      {"seconds past the clock", sync_bytes(key, {1}, [&] {
         auto t = huge_secs;
         t.insert(t.end(), {1, 0});
         return t;
       }())},
      {"nanoseconds carry past the largest time", sync_bytes(key, {1}, [&] {
         auto t = carry_past_max;
         t.insert(t.end(), {1, 0});
         return t;
       }())},
      {"nanoseconds above 32 bits", sync_bytes(key, {1}, {1, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 0})},
      {"content status 3", [] {
         std::vector<uint8_t> b = bytes_of(live_event::InsertRemote{live_event_test_key(1), live_event_test_entry(),
                                                                    ContentStatus::Missing});
         // The content status is the last thing written for InsertRemote, so overwriting the final
         // byte changes nothing else.
         b.back() = 3;
         return b;
       }()},
      {"truncated", {4, 1, 2}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    codec::Reader r(c.bytes);
    EXPECT_FALSE(decode_live_event(r).has_value());
  }
  // 2.5 seconds written as 1 s and 1,500,000,000 ns.
  std::vector<uint8_t> t{1};
  codec::put_varint(t, 1'500'000'000);
  // Started is 0 s and 0 ns, the epoch itself, which is the earliest time the format holds and
  // must be accepted.
  t.insert(t.end(), {0, 0});
  auto b = sync_bytes(key, {1}, t);
  codec::Reader r(b);
  auto ev = decode_live_event(r);
  ASSERT_TRUE(ev.has_value());
  const auto& s = std::get<live_event::SyncFinished>(*ev).event;
  EXPECT_EQ(s.finished.time_since_epoch(), std::chrono::milliseconds(2'500));
  EXPECT_EQ(s.started.time_since_epoch().count(), 0);
}

TEST(LiveEventCodec, ATimeBeforeTheEpochDoesNotEncode) {
  auto ev = live_event_test_sync(SyncDetails{}, SyncOrigin::accept());
  // Finished stays valid, so the error comes from the second time and has to pass up through both
  // the sync event and live event encoders.
  ev.started = WallClock::time_point(-seconds(1));
  std::vector<uint8_t> out;
  codec::Writer w(out);
  EXPECT_FALSE(encode(w, LiveEvent(live_event::SyncFinished{ev})).has_value());
}

TEST(Event, DisplayAndConversion) {
  // These two names sit at indexes 4 and 2 of Event, so a name table in LiveEvent's order would
  // fail here.
  EXPECT_EQ(display(Event(live_event::PendingContentReady{})), "PendingContentReady");
  EXPECT_EQ(display(Event(live_event::NeighborDown{live_event_test_key(1)})), "NeighborDown");
  const Event e = live_event::NeighborUp{live_event_test_key(1)};
  // NeighborUp moves from index 1 to index 4, which shows that the conversion keeps the type and
  // the peer rather than the position.
  EXPECT_EQ(to_live_event(e), LiveEvent(live_event::NeighborUp{live_event_test_key(1)}));
}

}  // namespace
}  // namespace pemu::docs::engine
