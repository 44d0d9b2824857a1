// Author heads: the encoding newest first, equal timestamps, the size limit, decoding and news.
#include "pemu_docs/heads/author_heads.hpp"

#include <gtest/gtest.h>

namespace pemu::docs::heads {
namespace {

// Checks the author heads against byte lists built by hand, so a change of the wire layout shows
// up even when encoding and decoding still agree with each other. The two helpers make an author
// from one repeated byte and the matching encoded pair. The tests then cover order, shared
// timestamps, the size limit, truncated input and the news count.
AuthorId author(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return AuthorId(a);
}

// The timestamp must stay below 128, where its varint is the single byte written here.
std::vector<uint8_t> pair_bytes(uint8_t ts, uint8_t a) {
  std::vector<uint8_t> out{ts};
  out.insert(out.end(), 32, a);
  return out;
}

TEST(AuthorHeads, EncodesNewestFirst) {
  AuthorHeads h;
  h.insert(author(0xa5), 5);
  h.insert(author(0xa9), 9);
  std::vector<uint8_t> want{2};
  for (auto p : {pair_bytes(9, 0xa9), pair_bytes(5, 0xa5)}) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(h.encode(), want);
  auto back = AuthorHeads::decode(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(AuthorHeads, EqualTimestampsKeepTheGreaterAuthor) {
  AuthorHeads h;
  // The greater author goes in first, so a rule of last insertion wins would fail here.
  h.insert(author(0x07), 4);
  h.insert(author(0x03), 4);
  std::vector<uint8_t> want{1};
  auto p = pair_bytes(4, 0x07);
  want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(h.encode(), want);
}

TEST(AuthorHeads, LimitKeepsTheNewestPairsThatFit) {
  AuthorHeads h;
  for (uint8_t i = 1; i <= 4; ++i) h.insert(author(i), 10 * i);
  const auto all = h.encode();
  ASSERT_TRUE(all);
  struct Case {
    size_t limit;
    size_t pairs;
  };
  // Each pair is 1 + 32 bytes, the count one byte.
  for (const Case& c : {Case{0, 0}, Case{32, 0}, Case{33, 0}, Case{34, 1}, Case{66, 1}, Case{67, 2}, Case{133, 4},
                        Case{1000, 4}}) {
    auto got = h.encode(c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], c.pairs) << c.limit;
    EXPECT_EQ(got->size(), 1 + 33 * c.pairs) << c.limit;
    // Byte 0 is the count and differs between limits, so the comparison starts after it.
    EXPECT_TRUE(std::equal(got->begin() + 1, got->end(), all->begin() + 1)) << "newest first, limit " << c.limit;
  }
}

TEST(AuthorHeads, DecodeKeepsTheLargerTimeAndRefusesTruncation) {
  std::vector<uint8_t> bytes{2};
  for (auto p : {pair_bytes(3, 0x11), pair_bytes(8, 0x11)}) bytes.insert(bytes.end(), p.begin(), p.end());
  bytes.push_back(0xff);  // ignored
  auto h = AuthorHeads::decode(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 1u);
  EXPECT_EQ(h->get(author(0x11)), 8u);
  // The ignored last byte is left out of the cuts: the list itself takes 1 + 2 * 33 = 67 bytes,
  // and the longest cut is 66.
  for (size_t cut = 0; cut < bytes.size() - 1; ++cut)
    EXPECT_FALSE(AuthorHeads::decode(std::span(bytes).first(cut))) << cut;
}

TEST(AuthorHeads, HasNewsFor) {
  AuthorHeads empty, ours, theirs;
  ours.insert(author(1), 5);
  theirs.insert(author(1), 7);
  theirs.insert(author(2), 1);
  EXPECT_EQ(empty.has_news_for(ours), std::nullopt);
  // Author 1 is newer here (7 against 5) and author 2 is absent there, which makes two.
  EXPECT_EQ(theirs.has_news_for(ours), 2u);
  EXPECT_EQ(ours.has_news_for(theirs), std::nullopt);
  EXPECT_EQ(ours.has_news_for(empty), 1u);
}

}  // namespace
}  // namespace pemu::docs::heads
