// Address maps: stable two-way mapping, the cap with eviction of unpinned entries, and the concurrent read map.
#include "pemu_base/addr_map.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/testing/random_sources.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/concurrent_read_map.hpp"
#include "pemu_base/mapped_addr.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_base/testing/keys.hpp"

namespace pemu_base {
namespace {

using RelayMap = AddrMap<RelayAddr, RelayMappedAddr>;
using EndpointMap = AddrMap<EndpointId, EndpointIdMappedAddr>;

EndpointId id(std::uint8_t n) { return testing::endpoint_id(n); }
// The parse result is dereferenced unchecked, so the URL text must be one that RelayUrl::parse
// accepts.
RelayAddr relay(std::string_view url, std::uint8_t n) { return RelayAddr{*RelayUrl::parse(url), id(n)}; }

TEST(AddrMap, GivesEachKeyOneStableAddressAndLooksItUpBothWays) {
  // The default cap of 4096 is far above the keys used here, so no eviction can disturb the
  // expected pairs.
  EndpointMap map;
  auto a1 = map.get(id(1));
  // The second get is answered by find from the recorded entry, so no new address is drawn and the
  // two results must match.
  auto a2 = map.get(id(1));
  auto b = map.get(id(2));
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *b);
  EXPECT_EQ(map.lookup(*a1), id(1));
  EXPECT_EQ(map.lookup(*b), id(2));
  EXPECT_EQ(map.find(id(2)), *b);
  EXPECT_FALSE(map.find(id(3)).has_value());
  auto stranger = EndpointIdMappedAddr::generate();  // well-formed, never given out
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(map.lookup(*stranger).has_value());
  EXPECT_EQ(map.size(), 2u);

  EndpointMap copy = map;  // a handle on the same table
  // Key 1 is already in the shared table, so this get is a hit and the size stays at 2; a separate
  // table would draw a new address.
  EXPECT_EQ(copy.get(id(1)), *a1);
  EXPECT_EQ(copy.size(), 2u);
}

// The table is keyed by the whole RelayAddr, so the same endpoint behind another relay URL is a
// different key with its own address, and the reverse lookup has to return the right URL too.
TEST(AddrMap, RelayPathsWithOneEndpointThroughTwoRelaysGetTwoAddresses) {
  RelayMap map;
  auto a = map.get(relay("https://a.example/", 1));
  auto b = map.get(relay("https://b.example/", 1));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(map.lookup(*b)->url.as_str(), "https://b.example/");
  EXPECT_EQ(map.lookup(*b)->endpoint_id, id(1));
  EXPECT_TRUE(RelayMappedAddr::try_from(a->ip()).has_value());
}

TEST(MappedAddrs, ThreeTablesSharedByCopies) {
  MappedAddrs maps;
  // Copied while the tables are still empty: the lookups through it below can succeed only if both
  // objects share their tables.
  const MappedAddrs copy = maps;
  const CustomAddr heap{7, CustomAddrBytes::copy_from_slice(std::vector<std::uint8_t>(40, 0xab))};
  // Has the same id as the 40-byte key, so only the data bytes tell the two keys apart.
  const CustomAddr small{7, CustomAddrBytes::copy_from_slice(std::vector<std::uint8_t>{1})};
  auto h = maps.custom_addrs.get(heap);
  auto s = maps.custom_addrs.get(small);
  auto e = maps.endpoint_addrs.get(id(4));
  auto r = maps.relay_addrs.get(relay("https://r.example/", 4));
  ASSERT_TRUE(h && s && e && r);
  EXPECT_NE(*h, *s);
  EXPECT_EQ(copy.custom_addrs.lookup(*h), heap);  // a copy of the key, heap bytes and all
  EXPECT_EQ(copy.custom_addrs.lookup(*s), small);
  EXPECT_EQ(copy.endpoint_addrs.lookup(*e), id(4));
  EXPECT_EQ(copy.relay_addrs.lookup(*r), relay("https://r.example/", 4));
  EXPECT_TRUE(CustomMappedAddr::try_from(h->ip()).has_value());
  EXPECT_TRUE(EndpointIdMappedAddr::try_from(e->ip()).has_value());
  EXPECT_TRUE(RelayMappedAddr::try_from(r->ip()).has_value());
}

TEST(AddrMap, NeverGivesOneAddressToTwoKeys) {
  // The random source repeats its first draw once: the second key must not get the first key's address.
  int calls = 0;
  base::random::ScopedSource repeat([&](std::span<std::uint8_t> out) -> std::expected<void, base::random::RandomError> {
    // Calls 0 and 1 fill with 0x11, later ones with 0x22. Key 1 takes the first draw; key 2 draws
    // the same bytes, finds that address in the reverse table and draws again, which makes the
    // three calls expected below.
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(calls < 2 ? 0x11 : 0x22));
    ++calls;
    return {};
  });
  EndpointMap map;
  auto a = map.get(id(1));
  auto b = map.get(id(2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(calls, 3);
}

// Entries sit in ring slots 0 (pinned), 1 and 2. The first new key finds every bit set: the hand
// skips slot 0, clears 1 and 2, skips 0 again and takes slot 1. The second new key takes slot 2,
// whose bit is now clear. From then on new keys replace each other in those two slots.
TEST(AddrMap, AtItsCapEvictsUnpinnedEntriesAndKeepsPinnedOnes) {
  RelayMap map(3);
  auto pinned = map.pin(relay("https://r/", 1));  // a live connection uses this path
  ASSERT_TRUE(pinned.has_value());
  const RelayMappedAddr pinned_addr = pinned->addr();
  auto old = map.get(relay("https://r/", 2));
  auto used = map.get(relay("https://r/", 3));
  ASSERT_TRUE(old && used);
  ASSERT_TRUE(map.lookup(*old).has_value());
  ASSERT_TRUE(map.lookup(*used).has_value());

  // Endless new sources: the table stays at its cap and the pinned entry survives all of them.
  std::optional<RelayMappedAddr> last;
  for (std::uint8_t n = 10; n < 60; ++n) {
    auto a = map.get(relay("https://r/", n));
    ASSERT_TRUE(a.has_value());
    last = *a;
    EXPECT_LE(map.size(), 3u);
  }
  // Eviction reuses the victim's slot instead of shrinking the ring, so the size is exactly the
  // cap and not merely below it.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.lookup(pinned_addr), relay("https://r/", 1));
  EXPECT_EQ(map.find(relay("https://r/", 1)), pinned_addr);
  EXPECT_FALSE(map.lookup(*old).has_value());
  EXPECT_FALSE(map.lookup(*used).has_value());
  // The newest entry must still be there, since an entry can be evicted only by a later insert and
  // none follows key 59.
  EXPECT_EQ(map.lookup(*last), relay("https://r/", 59));
}

// Keys 1 to 5 fill slots 0 to 4, each with its reference bit set on insert. The order of calls
// matters from here on, because a successful lookup or find sets a bit and so changes which entry
// goes next.
TEST(AddrMap, AnEntryUsedSinceTheHandPassedGetsASecondChance) {
  EndpointMap map(5);
  std::vector<EndpointIdMappedAddr> a;
  for (std::uint8_t n = 1; n <= 5; ++n) a.push_back(*map.get(id(n)));
  ASSERT_TRUE(map.get(id(6)).has_value());  // the hand clears every bit once and takes the first entry
  // A lookup that misses sets no bit, so this check leaves the clock's state as it was.
  EXPECT_FALSE(map.lookup(a[0]).has_value());
  ASSERT_TRUE(map.lookup(a[2]).has_value());  // key 3 is used again
  ASSERT_TRUE(map.get(id(7)).has_value());    // takes key 2
  // The hand stands at slot 2 after key 7 took slot 1. It clears that slot's bit, moves to slot 3,
  // whose bit has been clear since the first turn, and evicts there.
  ASSERT_TRUE(map.get(id(8)).has_value());    // passes key 3 (used), takes key 4
  EXPECT_FALSE(map.lookup(a[1]).has_value());
  EXPECT_EQ(map.lookup(a[2]), id(3));
  EXPECT_FALSE(map.lookup(a[3]).has_value());
  EXPECT_EQ(map.lookup(a[4]), id(5));
  EXPECT_EQ(map.size(), 5u);
}

TEST(AddrMap, RefusesANewKeyWhenEveryEntryIsPinnedUntilOneIsReleased) {
  EndpointMap map(2);
  auto p1 = map.pin(id(1));
  auto p2 = map.pin(id(2));
  ASSERT_TRUE(p1 && p2);
  // Pinned entries are skipped without clearing their bits, so the hand makes its two turns (four
  // steps for two slots) and finds no victim. The refusal comes before an address is drawn or a
  // table changed.
  auto full = map.get(id(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), AddrMapErrorKind::Full);
  // The temporary pin raises the count to 2 and drops it back to 1 at the end of the statement, so
  // p1 alone still holds the entry.
  EXPECT_EQ(map.pin(id(1))->addr(), p1->addr());  // existing keys still resolve, and can be pinned twice

  *p2 = {};  // the connection closed
  // Releasing a pin also sets the reference bit, so the hand clears slot 1 on its first turn and
  // takes it on the second, at the last of its four steps. A single turn would not be enough here.
  auto fresh = map.get(id(3));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(map.find(id(2)).has_value());
  EXPECT_EQ(map.lookup(p1->addr()), id(1));
}

TEST(AddrMap, AFailingRandomSourceIsAnErrorValue) {
  EndpointMap map;
  base::testing::ScopedFailing failing;
  auto r = map.get(id(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AddrMapErrorKind::Random);
  // The address is drawn before the ring or the tables are touched, so a failed draw leaves no
  // partial entry behind.
  EXPECT_EQ(map.size(), 0u);
}

TEST(ConcurrentReadMap, ReaderHandlesSeeWhatTheOwnerInserts) {
  ConcurrentReadMap<EndpointId, int> map;
  // The handle is taken before anything is inserted, so the later reads show that it follows the
  // live map and is not a snapshot.
  auto reader = map.reader();
  EXPECT_FALSE(reader.get(id(1)).has_value());
  int calls = 0;
  EXPECT_EQ(map.get_or_insert_with(id(1), [&] { return ++calls * 10; }), 10);
  // The key exists, so the callback must not run; if it did, calls would be 2 and the result 20.
  EXPECT_EQ(map.get_or_insert_with(id(1), [&] { return ++calls * 10; }), 10);
  EXPECT_EQ(calls, 1);  // made at most once
  EXPECT_EQ(reader.get(id(1)), 10);
  auto copy = reader;
  EXPECT_EQ(copy.get(id(1)), 10);
  EXPECT_TRUE(map.remove(id(1)));
  // The return value tells whether the key was present, hence false on the second removal.
  EXPECT_FALSE(map.remove(id(1)));
  EXPECT_FALSE(reader.get(id(1)).has_value());
}

}  // namespace
}  // namespace pemu_base
