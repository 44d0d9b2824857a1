// Tests of Bitfield: the documented rows, the serialised form, and seeded random merges against a model (a set
// of chunks with the canonical-form and size-choice rules written out plainly).
#include "pemu_blobs/api/proto/bitfield.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace pemu::blobs::api::proto {
namespace {

// The end is exclusive: chunks(0, 3) holds chunks 0, 1 and 2.
ChunkRanges chunks(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
ChunkRanges from(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }

TEST(Bitfield, DocumentedRows) {
  struct Case {
    uint64_t size;
    ChunkRanges in;
    ChunkRanges canonical;
    bool complete, validated;
    uint64_t total_bytes;
  };
  // A chunk is 1024 bytes, so 5000 bytes take five chunks and the last, chunk 4, holds 5000 - 4096
  // = 904. The row with size 2048 shows that ranges wholly past the end are kept but add no bytes.
  const Case cases[] = {
      {0, ChunkRanges(), ChunkRanges(), false, false, 0},
      {0, ChunkRanges::all(), ChunkRanges::all(), true, true, 0},
      {1, chunks(0, 1), ChunkRanges::all(), true, true, 1},
      {5000, chunks(4, 5), from(4), false, true, 904},
      {5000, chunks(0, 7), ChunkRanges::all(), true, true, 5000},
      {5000, chunks(0, 3), chunks(0, 3), false, false, 3072},
      {2048, chunks(5, 7), chunks(5, 7), false, false, 0},
      {5000, chunks(0, 1) | chunks(3, 4), chunks(0, 1) | chunks(3, 4), false, false, 2048},
  };
  for (const Case& c : cases) {
    Bitfield b = Bitfield::make(c.in, c.size);
    EXPECT_EQ(b.ranges(), c.canonical) << c.size << " " << c.in.debug();
    EXPECT_EQ(b.is_complete(), c.complete) << b.debug();
    EXPECT_EQ(b.is_validated(), c.validated) << b.debug();
    EXPECT_EQ(b.total_bytes(), c.total_bytes) << b.debug();
    // For size 0 with all chunks this expects an optional holding 0, which differs from no value.
    EXPECT_EQ(b.status().validated, c.validated ? std::optional(c.size) : std::nullopt);
  }
  EXPECT_TRUE(Bitfield::make({}, 0).is_empty());
  EXPECT_EQ(Bitfield::make(chunks(0, 1) | from(4), 5000).debug(), "Bitfield { size: 5000, ranges: {0..1, 4..} }");
}

TEST(Bitfield, SizeFollowsTheFurtherRanges) {
  // Chunk 8 is the last of 9000 bytes, so b becomes open from 8, while a ends at chunk 1. The
  // smaller size must win, in either argument order.
  Bitfield a = Bitfield::make(chunks(0, 1), 10000), b = Bitfield::make(chunks(8, 9), 9000);
  EXPECT_EQ(Bitfield::combine(a, b).size(), 9000u);
  EXPECT_EQ(Bitfield::combine(b, a).size(), 9000u);
  // Equal reach: the larger size; an open set reaches furthest.
  EXPECT_EQ(Bitfield::combine(Bitfield::make(chunks(0, 1), 700), Bitfield::make(chunks(0, 1), 900)).size(), 900u);
  // 5000 bytes with 3.. is open; 0..10 of 40000 bytes lacks the last chunk and stays bounded, so
  // 5000 wins although its set starts later.
  EXPECT_EQ(Bitfield::combine(Bitfield::make(from(3), 5000), Bitfield::make(chunks(0, 10), 40000)).size(), 5000u);
  // Two empty sets both have the upper bound 0, so this is a tie and the larger size is taken.
  EXPECT_EQ(Bitfield::combine(Bitfield::make({}, 0), Bitfield::make({}, 300)).size(), 300u);
}

TEST(Bitfield, UpdateReportsWhatChanged) {
  // The updates below build on each other and their order matters: b starts with chunks 0 and 1 of
  // five.
  Bitfield b = Bitfield::make(chunks(0, 2), 5000);
  Bitfield before = b;
  // Chunk 0 is already held and the size agrees, so the merge yields an equal value.
  EXPECT_EQ(b.update(Bitfield::make(chunks(0, 1), 5000)),
            (BitfieldChange{BitfieldChange::Unchanged{BitfieldStatus{false, std::nullopt}}}));
  EXPECT_EQ(b, before);
  // Chunk 2 is new, but the last chunk is still absent, so the ranges change and the status does
  // not.
  EXPECT_EQ(b.update(Bitfield::make(chunks(2, 3), 5000)),
            (BitfieldChange{BitfieldChange::Changed{BitfieldStatus{false, std::nullopt}}}));
  // Chunk 4 is the last one: the size becomes validated and the range opens to 4.., leaving only
  // chunk 3 as a gap.
  EXPECT_EQ(b.update(Bitfield::make(chunks(4, 5), 5000)),
            (BitfieldChange{BitfieldChange::StatusChanged{{false, std::nullopt}, {false, 5000}}}));
  EXPECT_EQ(b.ranges(), chunks(0, 3) | from(4));
  // Filling the gap joins 0..3 and 4.. into the full set, so the blob turns complete.
  EXPECT_EQ(b.update(Bitfield::make(chunks(3, 4), 5000)),
            (BitfieldChange{BitfieldChange::StatusChanged{{false, 5000}, {true, 5000}}}));
  EXPECT_EQ(b.ranges(), ChunkRanges::all());
}

TEST(Bitfield, Diff) {
  // 9000 bytes end in chunk 8, which neither side holds, so both stay bounded and chunk 2 is the
  // only one shared.
  Bitfield a = Bitfield::make(chunks(0, 3), 9000), b = Bitfield::make(chunks(2, 5), 9000);
  Bitfield d = a.diff(b);
  EXPECT_EQ(d.ranges(), chunks(0, 2) | chunks(3, 5));
  EXPECT_EQ(a.ranges() ^ d.ranges(), b.ranges());
  EXPECT_TRUE(a.diff(a).ranges().is_empty());
  EXPECT_EQ(a.diff(a).size(), 9000u);
  // Equal bitfields differ in no chunk, yet the diff keeps the size, and is_empty also demands
  // size 0.
  EXPECT_FALSE(a.diff(a).is_empty());
  EXPECT_TRUE(Bitfield().diff(Bitfield()).is_empty());
}

TEST(Bitfield, SerialisedForm) {
  base::codec::Writer w;
  Bitfield::make(chunks(0, 1) | from(4), 5000).encode(w);
  // The leading 4 counts the size and three boundaries. 5000 is 39 * 128 + 8, so its varint is
  // 0x88 (8 with the continuation bit) and then 0x27 (39).
  EXPECT_EQ(w.buf(), (std::vector<uint8_t>{4, 0x88, 0x27, 0, 1, 4}));
  struct Case {
    std::vector<uint64_t> numbers;
    std::optional<Bitfield> want;
  };
  // The first number is the size and the rest are boundaries. Equal and falling boundaries are
  // refused, a lone size means no chunks, and 0..9 over five chunks must come back as complete.
  const Case cases[] = {
      {{}, std::nullopt},
      {{5000, 3, 3}, std::nullopt},
      {{5000, 4, 2}, std::nullopt},
      {{5000}, Bitfield::make({}, 5000)},
      {{5000, 4}, Bitfield::make(from(4), 5000)},
      {{5000, 0, 9}, Bitfield::complete(5000)},
  };
  for (const Case& c : cases) {
    base::codec::Writer cw;
    // Written by hand, since encode cannot produce the malformed rows.
    cw.varint(c.numbers.size());
    for (uint64_t x : c.numbers) cw.varint(x);
    base::codec::Reader r(cw.buf());
    auto got = Bitfield::decode(r);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.numbers.size();
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // A count beyond the input is refused before anything is allocated.
  std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0x0f, 1};
  // The five count bytes decode to 4294967295, with a single byte left behind them.
  base::codec::Reader r(huge);
  EXPECT_FALSE(Bitfield::decode(r).has_value());
}

// The model: the chunks below 64 as bits, whether every chunk from 64 on is present, and the size.
struct Model {
  std::bitset<64> low;
  bool tail = false;
  uint64_t size = 0;

  // One bit answers for all chunks from 64 on.
  bool has(uint64_t c) const { return c < 64 ? low[c] : tail; }
  std::optional<uint64_t> upper() const {
    if (tail) return std::nullopt;
    // The highest chunk held plus one, to match an exclusive end: chunks 0, 1 and 2 give 3. With
    // no chunk held the bound is 0.
    for (int c = 63; c >= 0; --c)
      if (low[c]) return c + 1;
    return 0;
  }
  void canonicalise() {
    // Size 0 has no last chunk, and n - 1 would wrap around.
    if (size == 0) return;
    // Rounds up to whole chunks: 5000 gives 5 and 2048 gives 2.
    const uint64_t n = (size + 1023) / 1024;
    bool all = true;
    for (uint64_t c = 0; c < n; ++c) all = all && has(c);
    if (all) {
      low.set();
      tail = true;
    } else if (has(n - 1)) {
      // An open range needs both parts of the model set: the bits from n to 63 here and the tail
      // below.
      for (uint64_t c = n; c < 64; ++c) low[c] = true;
      tail = true;
    }
  }
  static Model of(const Bitfield& b) {
    Model m;
    for (uint64_t c = 0; c < 64; ++c) m.low[c] = b.ranges().contains(ChunkNum(c));
    // Probes one chunk far above every bounded range that the test generates, so only an open
    // range contains it.
    m.tail = b.ranges().contains(ChunkNum(1 << 20));
    m.size = b.size();
    return m;
  }
  friend bool operator==(const Model&, const Model&) = default;
};

TEST(Bitfield, RandomUpdatesMatchTheModel) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    // May be 0, so the rules for an unknown size can come up too. Staying under 50 chunks keeps
    // the last chunk within the model's 64 bits.
    const uint64_t true_size = rng() % (50 * 1024);
    Bitfield b;
    Model m;
    for (int step = 0; step < 20; ++step) {
      // A peer's claim: mostly the true size, sometimes another; ranges anywhere below chunk 60.
      const uint64_t size = rng() % 4 ? true_size : rng() % (60 * 1024);
      const uint64_t a = rng() % 60;
      // About one range in six is open, so that open sets meet bounded ones in the merge.
      ChunkRanges r = rng() % 6 ? chunks(a, a + 1 + rng() % 8) : from(a);
      Bitfield u = Bitfield::make(r, size);
      Model mu = Model::of(u);
      // The model's merge: the union, the size of the further reach, canonical form.
      Model merged = m;
      merged.low |= mu.low;
      merged.tail = merged.tail || mu.tail;
      // The reach is read from the two inputs; the merged bits already hold the union and no
      // longer tell which side went further.
      const auto ua = m.upper(), ub = mu.upper();
      if (ua && ub)
        merged.size = *ua != *ub ? (*ua > *ub ? m.size : mu.size) : std::max(m.size, mu.size);
      else if (ua)
        merged.size = mu.size;
      else if (ub)
        merged.size = m.size;
      else
        merged.size = std::max(m.size, mu.size);
      merged.canonicalise();
      const BitfieldStatus before = b.status();
      BitfieldChange change = b.update(u);
      EXPECT_EQ(Model::of(b), merged) << b.debug();
      const bool same = merged == m;
      EXPECT_EQ(std::holds_alternative<BitfieldChange::Unchanged>(change.change), same);
      if (auto* sc = std::get_if<BitfieldChange::StatusChanged>(&change.change)) {
        // The report must carry the status from before the call, and may not be a StatusChanged
        // whose two sides are equal.
        EXPECT_EQ(sc->before, before);
        EXPECT_NE(sc->before, sc->after);
      }
      m = merged;
      // With size 0 only the full set counts as validated; otherwise the last chunk decides.
      EXPECT_EQ(b.is_validated(), m.size == 0 ? m.tail && m.low.all() : m.has((m.size + 1023) / 1024 - 1));
      uint64_t bytes = 0;
      // Each held chunk adds 1024 bytes, except that the last adds what remains: chunk 4 of 5000
      // bytes adds 904.
      for (uint64_t c = 0; c * 1024 < m.size && c < 64; ++c)
        if (m.has(c)) bytes += std::min<uint64_t>(1024, m.size - c * 1024);
      EXPECT_EQ(b.total_bytes(), bytes) << b.debug();
      // The serialised form round-trips.
      base::codec::Writer w;
      b.encode(w);
      base::codec::Reader rd(w.buf());
      // decode canonicalises its input, so equality here also needs b to have been canonical
      // already.
      EXPECT_EQ(Bitfield::decode(rd).value(), b);
    }
  }
}

}  // namespace
}  // namespace pemu::blobs::api::proto
