// Tests of the blob content hash value type.
#include "pemu_blobs/hash.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace pemu::blobs {
namespace {

// Pins down the hash type's text, byte and ordering behaviour. The tests share one input of 32
// bytes, i * 9 cut to 8 bits, so the bytes differ and a swapped or dropped one shows: byte 28 is
// 0xfc and byte 29 wraps from 261 to 0x05.
std::array<uint8_t, 32> counting() {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 9);
  return a;
}

TEST(Hash, TextForms) {
  EXPECT_EQ(Hash().to_hex(), std::string(64, '0'));
  Hash h(counting());
  EXPECT_EQ(h.to_hex(), "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17");
  EXPECT_EQ(h.fmt_short(), h.to_hex().substr(0, 10));
  std::ostringstream os;
  os << h;
  EXPECT_EQ(os.str(), h.to_hex());
  EXPECT_EQ(Hash::empty().to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hash, CompactFormIsRawBytes) {
  Hash h(counting());
  base::codec::Writer w;
  h.encode(w);
  auto bytes = w.take();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), h.bytes().begin()));
  base::codec::Reader r(bytes);
  auto back = Hash::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(r.empty());

  // One byte short of a hash has to fail with an error, not give a partly filled value.
  base::codec::Reader shorter(std::span<const uint8_t>(bytes).first(31));
  auto fail = Hash::decode(shorter);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), base::codec::CodecError::UnexpectedEnd);
}

TEST(Hash, OrderIsBytewiseFirstByteFirst) {
  std::array<uint8_t, 32> a{}, b{};
  a[0] = 1;
  b[31] = 0xff;
  // b has only its last byte set, to 0xff, yet sorts first because a already wins at byte 0.
  EXPECT_LT(Hash(b), Hash(a));
  std::map<Hash, int> m{{Hash(a), 1}, {Hash(b), 2}};
  EXPECT_EQ(m.begin()->second, 2);
}

}  // namespace
}  // namespace pemu::blobs
