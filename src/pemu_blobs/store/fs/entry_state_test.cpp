// Entry states: the stored bytes, decoding failures, the whole merge table, the short and debug forms and the
// outboard size.
#include "pemu_blobs/store/fs/entry_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::blobs::store::fs {
namespace {

using S = StoredEntryState;
using Bytes = std::vector<uint8_t>;

// Checks the stored encoding, the merge rule, the text forms, splitting and the outboard size,
// mostly through tables of written-out cases. The small builders make complete stored states so
// that a table row stays readable, and encoded turns a state into bytes for the round-trip and
// split tests. Expected bytes and texts are literals, not values computed by the code under test,
// so a change to the stored format or to a message shows up as a failure. The tests share no state
// and can run in any order.
Bytes encoded(const S& s) {
  Bytes out;
  base::codec::Writer w(out);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed encode is recorded
  // and the bytes written so far are still returned.
  EXPECT_TRUE(encode(w, s).has_value());
  return out;
}

// The default outboard differs by builder: NotNeeded here, Inline in inl, and a fixed Owned in
// ext. This matters in the merge table, where the old state's outboard is the one kept.
S owned(uint64_t n, OutboardLocation<std::monostate> o = NotNeededOutboard{}) { return S::complete(OwnedData{n}, o); }
S inl(OutboardLocation<std::monostate> o = InlineOutboard<std::monostate>{}) {
  return S::complete(InlineData<std::monostate>{}, o);
}
S ext(std::vector<std::filesystem::path> p, uint64_t n) { return S::complete(ExternalData{std::move(p), n}, OwnedOutboard{}); }

TEST(EntryStateCodec, StoredBytesRoundTrip) {
  struct Case {
    S state;
    Bytes bytes;
  };
  // Row one reads: Complete, Owned, size, NotNeeded, where E8 07 is 104 + (7 << 7) = 1000. The
  // last row reads: Complete, External, two paths of 2 and 3 bytes, size 5, Owned outboard.
  const Case cases[] = {
      {owned(1000), {0x00, 0x01, 0xE8, 0x07, 0x02}},
      {inl(), {0x00, 0x00, 0x00}},
      {S::partial(std::nullopt), {0x01, 0x00}},
      {S::partial(20000), {0x01, 0x01, 0xA0, 0x9C, 0x01}},
      {S::complete(ExternalData{{"/a", "/bc"}, 5}, OwnedOutboard{}),
       {0x00, 0x02, 0x02, 0x02, '/', 'a', 0x03, '/', 'b', 'c', 0x05, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug(c.state));
    // Each direction is checked against the literal bytes, so encode and decode_entry_state cannot
    // drift together unnoticed.
    EXPECT_EQ(encoded(c.state), c.bytes);
    auto back = decode_entry_state(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.state);
  }
}

TEST(EntryStateCodec, MalformedInputFailsAndTrailingBytesAreIgnored) {
  // Most rows are valid up to the one spot named beside them. The non-UTF-8 row, for instance, has
  // a correct count, length, size and outboard index, so only the text check can refuse it.
  const Bytes bad[] = {
      {0x00, 0x03, 0x00},                                              // data index 3
      {0x01, 0x02},                                                    // option byte 2
      {0x01},                                                          // ends early
      {},                                                              // nothing
      {0x02},                                                          // entry index 2
      {0x00, 0x01, 0x05, 0x03},                                        // outboard index 3
      {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // tenth byte above 1
      {0x80, 0x80, 0x80, 0x80, 0x10},                                  // fifth index byte above 0x0F
      {0x00, 0x02, 0x01, 0x02, 0xFF, 0xFE, 0x01, 0x01},                // a path that is not UTF-8
      {0x00, 0x02, 0x05, 0x01, '/'},                                   // more paths than bytes
  };
  // Only the failure is checked, not which error comes back.
  for (const auto& b : bad) EXPECT_FALSE(decode_entry_state(b).has_value()) << ::testing::PrintToString(b);
  // The value is complete after four bytes; the two 0xFF bytes would be an unfinished number if
  // anything tried to read them.
  auto ok = decode_entry_state(Bytes{0x00, 0x01, 0x05, 0x02, 0xFF, 0xFF});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, owned(5));
  // A non-minimal index is the same index.
  auto long_form = decode_entry_state(Bytes{0x81, 0x00, 0x00});
  ASSERT_TRUE(long_form.has_value());
  // 0x81 gives 1 and asks for another byte, 0x00 adds nothing to it, and the last 0x00 is the
  // option byte for an unknown size.
  EXPECT_EQ(*long_form, S::partial(std::nullopt));
}

TEST(EntryStateUnion, EveryPairOfKinds) {
  struct Case {
    const char* name;
    S old;
    S incoming;
    std::optional<S> want;  // none: inconsistent
    std::string msg;
  };
  // Where both sides are complete, the expected outboard is that of the old state: Inline
  // replacing an External from ext therefore ends up with an Owned outboard.
  const Case cases[] = {
      {"partial then complete", S::partial(3), owned(9), owned(9), ""},
      {"complete then partial", owned(9), S::partial(3), owned(9), ""},
      {"partial sizes differ", S::partial(100), S::partial(200), std::nullopt, "validated size mismatch 100 200"},
      {"partial none then some", S::partial(std::nullopt), S::partial(7), S::partial(7), ""},
      {"partial some then none", S::partial(7), S::partial(std::nullopt), S::partial(7), ""},
      {"partial equal", S::partial(7), S::partial(7), S::partial(7), ""},
      {"owned beats new inline", owned(5, OwnedOutboard{}), inl(), owned(5, OwnedOutboard{}), ""},
      {"new owned beats inline, old outboard kept", inl(NotNeededOutboard{}), owned(9, OwnedOutboard{}),
       owned(9, NotNeededOutboard{}), ""},
      {"newer owned wins", owned(5), owned(6), owned(6), ""},
      {"inline beats external", ext({"/a"}, 4), inl(), S::complete(InlineData<std::monostate>{}, OwnedOutboard{}), ""},
      {"external loses to old inline", inl(), ext({"/a"}, 4), inl(), ""},
      {"owned beats external", ext({"/a"}, 4), owned(4), S::complete(OwnedData{4}, OwnedOutboard{}), ""},
      {"externals join", ext({"/b", "/a"}, 10), ext({"/a", "/c"}, 10), ext({"/a", "/b", "/c"}, 10), ""},
      {"externals differ in size", ext({"/b", "/a"}, 10), ext({"/a"}, 11), std::nullopt,
       "complete size mismatch 10 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // union_states takes its arguments by value and moves from its own copies, so the row stays
    // unchanged.
    auto got = union_states(c.old, c.incoming);
    if (c.want) {
      // The streamed error is evaluated only if the assertion fails, which is when an error exists
      // to read.
      ASSERT_TRUE(got.has_value()) << got.error().msg;
      // Comparing the texts first gives a readable failure; the comparison after it covers the
      // states themselves.
      EXPECT_EQ(debug(*got), debug(*c.want));
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().msg, c.msg);
    }
  }
}

TEST(EntryStateForms, ShortAndDebugForms) {
  // Parentheses matter: this is ten bytes of value 7, while braces would make a two-byte list.
  const auto bytes = hashweave::Bytes::from_vector(Bytes(10, 7));
  const EntryState with_bytes = EntryState::complete(InlineData<hashweave::Bytes>{bytes},
                                                     InlineOutboard<hashweave::Bytes>{hashweave::Bytes::from_vector(Bytes(64))});
  const std::string s = fmt_short(with_bytes);
  // The part between prefix and suffix depends on the buffer's address, so it cannot be compared
  // with a fixed text.
  EXPECT_TRUE(s.starts_with("Complete { data: Inline(10, addr=")) << s;
  EXPECT_TRUE(s.ends_with("), outboard: Inline(64) }")) << s;

  struct Case {
    EntryState state;
    std::string short_form;
  };
  const Case cases[] = {
      {EntryState::partial(20000), "Partial { size: Some(20000) }"},
      {EntryState::partial(std::nullopt), "Partial { size: None }"},
      {EntryState::complete(OwnedData{1000}, NotNeededOutboard{}), "Complete { data: Owned(1000), outboard: NotNeeded }"},
      {EntryState::complete(ExternalData{{"/a", "/b"}, 3}, OwnedOutboard{}),
       "Complete { data: External([\"/a\", \"/b\"], 3), outboard: Owned }"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_short(c.state), c.short_form);

  EXPECT_EQ(debug(inl()), "Complete { data_location: Inline(()), outboard_location: Inline(()) }");
  EXPECT_EQ(debug(owned(3, OwnedOutboard{})), "Complete { data_location: Owned(3), outboard_location: Owned }");
  EXPECT_EQ(debug(S::partial(4)), "Partial { size: Some(4) }");
}

TEST(EntryStateForms, SplitKeepsTheInlineBytesApart) {
  const auto data = hashweave::Bytes::from_vector(Bytes(10, 1));
  const auto ob = hashweave::Bytes::from_vector(Bytes(64, 2));
  auto sp = split(EntryState::complete(InlineData<hashweave::Bytes>{data}, NotNeededOutboard{}));
  // Complete, Inline, NotNeeded: the ten data bytes leave no trace in the encoding, not even their
  // length.
  EXPECT_EQ(encoded(sp.stored), (Bytes{0x00, 0x00, 0x02}));
  ASSERT_TRUE(sp.inline_data.has_value());
  EXPECT_EQ(*sp.inline_data, data);
  EXPECT_FALSE(sp.inline_outboard.has_value());

  auto both = split(EntryState::complete(InlineData<hashweave::Bytes>{data}, InlineOutboard<hashweave::Bytes>{ob}));
  EXPECT_EQ(both.inline_outboard, ob);
  // Giving the same bytes back to with_inline must restore the state that was split.
  EXPECT_EQ(with_inline(both.stored, data, ob),
            EntryState::complete(InlineData<hashweave::Bytes>{data}, InlineOutboard<hashweave::Bytes>{ob}));

  auto partial = split(EntryState::partial(5));
  EXPECT_EQ(partial.stored, S::partial(5));
  EXPECT_FALSE(partial.inline_data || partial.inline_outboard);
}

TEST(EntryStateForms, RawOutboardSize) {
  // The pairs sit on both sides of a group boundary: 16384 still fits one group and 16385 needs a
  // second. 49152 is exactly three groups, giving 128, and one byte more starts a fourth, giving
  // 192.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 0}, {16384, 0}, {16385, 64}, {49152, 128}, {49153, 192}};
  for (auto [size, want] : cases) EXPECT_EQ(raw_outboard_size(size), want) << size;
}

}  // namespace
}  // namespace pemu::blobs::store::fs
