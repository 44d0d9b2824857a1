// The page layer's view of the engine's types gives the same order, separators and widths.
#include "vorn/btree_types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn/tuple.hpp"

namespace vorn {
namespace {

using Path = Tuple<ByteArray<32>, ByteArray<32>, ByteString>;
// These fail at compile time if an adapter stops meeting the page layer's concepts, for
// fixed-width, variable-width and tuple types alike.
static_assert(tree_store::BtreeKey<AsBtreeKey<U64>>);
static_assert(tree_store::BtreeKey<AsBtreeKey<Str>>);
static_assert(tree_store::BtreeKey<AsBtreeKey<Path>>);
static_assert(tree_store::BtreeValue<AsBtreeValue<Tuple<U64, ByteString>>>);

TEST(BtreeTypes, SameSeparatorsBorrowedOrBuilt) {
  std::array<uint8_t, 32> n{}, a{};
  a.fill(1);
  const auto left = *Path::as_bytes({n, a, as_byte_span("hello/world")});
  const auto right = *Path::as_bytes({n, a, as_byte_span("hello/zzz")});
  const auto built = AsBtreeKey<Path>::separator(left, right);
  EXPECT_TRUE(built.is_owned());
  // Both keys share the first 64 bytes, the two 32-byte arrays. The strings first differ at index
  // 6, 'w' against 'z', so seven bytes of the right one are enough to separate them.
  EXPECT_EQ(std::string(built.bytes().begin() + 64, built.bytes().end()), "hello/z");
  EXPECT_EQ(AsBtreeKey<Path>::compare(built.bytes(), right), std::strong_ordering::less);

  const std::string l = "apple", r = "banana";
  const auto borrowed = AsBtreeKey<ByteString>::separator(as_byte_span(l), as_byte_span(r));
  // The separator here is the single byte "b", a prefix of the right key that already sorts after
  // "apple". It points into r instead of owning a copy, so r must outlive it.
  EXPECT_FALSE(borrowed.is_owned());
  EXPECT_EQ(borrowed.bytes().data(), as_byte_span(r).data());
  EXPECT_EQ(borrowed.size(), 1u);
  EXPECT_EQ(AsBtreeKey<U64>::fixed_width(), Width(8));
  EXPECT_EQ(AsBtreeValue<ByteString>::fixed_width(), std::nullopt);
}

}  // namespace
}  // namespace vorn
