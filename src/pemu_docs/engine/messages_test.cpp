// The gossip message's bytes, the sync report's room, and the live actor's message replies.
#include "pemu_docs/engine/messages.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::engine {
namespace {

namespace codec = base::codec;

SignedEntry messages_test_entry() {
  return testing::make_entry_bytes(testing::namespace_from_seed(5), testing::author_from_seed(6), {'p', 'u', 't'},
                                   1'700'000'000'000'000, "hello");
}

// The bytes run from 0xa0 to 0xbf, all different, so a shifted, swapped or missing hash byte shows
// up in a comparison.
Hash messages_test_hash() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  return Hash::from_bytes(b);
}

TEST(OpCodec, Bytes) {
  const Hash h = messages_test_hash();
  const NamespaceId ns(std::array<uint8_t, 32>{0x11, 0x22});
  const SignedEntry entry = messages_test_entry();
  // The expected Put comes from the entry's own encoder, so its case checks the leading index byte
  // and the round trip, not the layout inside the entry.
  std::vector<uint8_t> entry_form;
  {
    codec::Writer w(entry_form);
    entry.encode(w);
  }
  std::vector<uint8_t> ready{1};
  ready.insert(ready.end(), h.bytes().begin(), h.bytes().end());
  std::vector<uint8_t> empty_report{2};
  empty_report.insert(empty_report.end(), ns.as_bytes().begin(), ns.as_bytes().end());
  // Empty heads still carry their length, one zero byte, which gives 1 + 32 + 1 = 34 bytes.
  empty_report.push_back(0);
  std::vector<uint8_t> put{0};
  put.insert(put.end(), entry_form.begin(), entry_form.end());
  struct Case {
    const char* name;
    Op op;
    std::vector<uint8_t> bytes;
    size_t size;
  };
  const Case cases[] = {
      {"ContentReady", op::ContentReady{h}, ready, 33},
      {"empty SyncReport", op::Report{SyncReport{ns, {}}}, empty_report, 34},
      {"Put is the entry's own form", op::Put{entry}, put, 1 + entry_form.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode(c.op);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(bytes.size(), c.size);
    auto back = decode_op(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.op);
    // Bytes after a whole Op are ignored.
    auto longer = bytes;
    longer.insert(longer.end(), {9, 9, 9});
    auto again = decode_op(longer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c.op);
  }
  // encode_put writes index 0 as a literal instead of asking the variant, so this fails if Put
  // ever moves from first place in Op.
  EXPECT_EQ(encode_put(entry), put);
  // Sized exactly up front, for short and long keys and large varints alike.
  for (size_t key_len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{200}, size_t{20'000}}) {
    SignedEntry e = entry;
    // The key follows 64 bytes of namespace and author, so key lengths 63 and 64 make identifiers
    // of 127 and 128 bytes, either side of the step from a one-byte to a two-byte length varint.
    // The signatures are left as they were, since these entries are only encoded.
    e.entry.id = RecordIdentifier::make(e.namespace_id(), e.author(), std::vector<uint8_t>(key_len, 'k'));
    e.entry.record.len = key_len * 1'000'003;
    // The remainder keeps the shift below 64, where it is defined: 63 sets the top bit, 64 wraps
    // to a shift of 0 and 200 gives 8.
    e.entry.record.timestamp = uint64_t{1} << (key_len % 64);
    const auto bytes = encode_put(e);
    // If put_size counted too little the buffer would grow, and if too much it would keep spare
    // room; either normally leaves capacity and size apart.
    EXPECT_EQ(bytes.capacity(), bytes.size()) << key_len;
    EXPECT_EQ(bytes, encode(op::Put{e})) << key_len;
  }
  // A report with heads: 33 bytes, the length's varint, the heads.
  const std::vector<uint8_t> heads(200, 7);
  // 200 is above 127, so its length takes two varint bytes.
  EXPECT_EQ(encode(op::Report{SyncReport{ns, heads}}).size(), 33u + 2u + 200u);
}

TEST(OpCodec, Refused) {
  const Hash h = messages_test_hash();
  std::vector<uint8_t> cut_hash{1};
  cut_hash.insert(cut_hash.end(), h.bytes().begin(), h.bytes().begin() + 31);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The padded 0x83 0x00 reads as 3 and fails as an unknown variant, while a fifth byte of 0x10 is
  // 16, over the limit of 15, and fails inside the varint.
  const Case cases[] = {
      {"empty", {}},
      {"index 3", {3}},
      {"index 3, padded", {0x83, 0x00}},
      {"fifth varint byte above 15", {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"fifth varint byte with its high bit", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"varint cut", {0x80}},
      {"cut inside the hash", cut_hash},
      {"report without heads length", std::vector<uint8_t>(33, 2)},
      {"report heads longer than the message", [] {
         std::vector<uint8_t> b(33, 0);
         // Index 2 and 32 zero namespace bytes are followed by a heads length of 5 with a single
         // byte behind it.
         b[0] = 2;
         b.push_back(5);
         b.push_back(1);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_op(c.bytes).has_value());
  }
  // Index 0 written in five bytes with a fifth byte of 0 is still index 0 (a Put must follow).
  std::vector<uint8_t> padded{0x81, 0x80, 0x80, 0x80, 0x00};
  // 0x81 gives the value 1 and a continuation bit, and the remaining four bytes add nothing, so
  // the index is 1 and the 32 hash bytes complete a ContentReady.
  padded.insert(padded.end(), h.bytes().begin(), h.bytes().end());
  auto ok = decode_op(padded);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<op::ContentReady>(*ok).hash, h);
}

TEST(SyncReport, HeadsFitTheGossipContentBudget) {
  EXPECT_EQ(sync_report_heads_limit(kGossipContentBudget), kSyncReportHeadsLimit);
  for (size_t budget : {kGossipContentBudget, size_t{167}, size_t{200}, size_t{455}}) {
    const size_t n = sync_report_heads_limit(budget);
    // The limit must be tight: n fits and n + 1 does not. For a budget of 167 the search starts at
    // 133, needs 33 + 2 + 133 = 168, and steps down to 132, which fills 167 exactly.
    EXPECT_LE(33 + codec::varint_size(n) + n, budget);
    EXPECT_GT(33 + codec::varint_size(n + 1) + n + 1, budget);
  }
  // Heads of many authors, encoded within the limit, make a report the gossip layer accepts; encoded within
  // the whole frame limit (4,096) they would not fit.
  heads::AuthorHeads many;
  for (uint32_t i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> a{};
    // Copying the counter into the id makes each author distinct, so no head replaces another; the
    // 200 ids alone come to 6,400 bytes, more than either limit used below.
    std::memcpy(a.data(), &i, sizeof i);
    many.insert(AuthorId(a), 1'700'000'000'000'000 + i);
  }
  const NamespaceId ns(std::array<uint8_t, 32>{3});
  auto limited = many.encode(kSyncReportHeadsLimit);
  ASSERT_TRUE(limited.has_value());
  EXPECT_LE(encode(op::Report{SyncReport{ns, *limited}}).size(), kGossipContentBudget);
  auto at_frame_limit = many.encode(4096);
  ASSERT_TRUE(at_frame_limit.has_value());
  // This holds only while the encoded heads exceed 4,020 bytes, so there must be enough authors to
  // nearly fill 4,096.
  EXPECT_GT(encode(op::Report{SyncReport{ns, *at_frame_limit}}).size(), kGossipContentBudget);
}

TEST(ToLiveActor, ADroppedRequestClosesItsReply) {
  auto [tx, rx] = base::async::oneshot<net::AcceptOutcome>();
  {
    // The message owns the reply sender, so leaving this scope destroys both, and the receiver
    // must then see Closed instead of waiting for an answer.
    ToLiveActor m = to_live::AcceptSyncRequest{NamespaceId{}, pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{1}).public_key(), std::move(tx)};
    EXPECT_EQ(display(m), "AcceptSyncRequest");
  }
  auto got = rx.try_recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), base::async::ChannelErrorKind::Closed);
}

}  // namespace
}  // namespace pemu::docs::engine
