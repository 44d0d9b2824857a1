// Tests of the secret containers.
#include "base/secret.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// Checks what the secret containers promise: storage that starts zeroed, copies that stand alone,
// equality by content and length, and wiping of bytes that fall out of use. Wiping and buffer
// reuse do not show in the contents, so several tests compare data() pointers or read past the
// current size. Each test builds its own values and none depends on another.
TEST(SecretArray, CopiesCompareAndZeroFill) {
  SecretArray<4> a;
  EXPECT_EQ(std::count(a.bytes().begin(), a.bytes().end(), 0), 4);
  std::array<uint8_t, 4> raw = {1, 2, 3, 4};
  SecretArray<4> b(raw);
  SecretArray<4> c = b;
  EXPECT_TRUE(b == c);
  EXPECT_FALSE(a == b);
  c.mutable_bytes()[3] = 9;
  EXPECT_FALSE(b == c);
  // The write to c must not show in b: a copy has storage of its own.
  EXPECT_EQ(b.bytes()[3], 4);
  a = b;
  EXPECT_TRUE(a == b);
  static_assert(SecretArray<4>::size() == 4);
}

TEST(SecretVec, ResizeKeepsContentsAndWipesTheCutPart) {
  std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6};
  SecretVec v(raw);
  EXPECT_EQ(v.size(), 6u);
  v.resize(3);
  EXPECT_EQ(v.size(), 3u);
  // The bytes past the new end (still inside the capacity) were wiped.
  EXPECT_EQ(v.data()[0], 1);
  // Index 3 held 4 and index 5 held 6 before the cut.
  EXPECT_EQ(v.data()[3], 0);
  EXPECT_EQ(v.data()[5], 0);
  // Growing from 3 to 100 must keep bytes 0 to 2 and zero the rest; the last byte of each part is
  // checked.
  v.resize(100);
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v.bytes()[2], 3);
  EXPECT_EQ(v.bytes()[99], 0);
}

TEST(SecretVec, MovesAndCopies) {
  std::vector<uint8_t> raw = {7, 8, 9};
  SecretVec a(raw);
  SecretVec b = a;
  EXPECT_TRUE(a == b);
  SecretVec c = std::move(a);
  EXPECT_TRUE(c == b);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from SecretVec is empty
  // Starts at 2 bytes, then takes 3 and later 1, so assignment has to change the length both ways.
  SecretVec d(2);
  d = c;
  EXPECT_TRUE(d == c);
  d = SecretVec(std::vector<uint8_t>{1});
  EXPECT_EQ(d.size(), 1u);
  SecretVec e(std::vector<uint8_t>{7, 8});
  EXPECT_FALSE(e == c);  // different lengths never compare equal
}

TEST(SecretVec, AdoptTakesTheBuffer) {
  std::vector<uint8_t> raw = {4, 5, 6};
  // Taken before the move: the same address afterwards proves that no second copy of the secret
  // was made.
  const uint8_t* where = raw.data();
  auto s = SecretVec::adopt(std::move(raw));
  EXPECT_EQ(s.data(), where);
  EXPECT_EQ(s.size(), 3u);
}

TEST(SecureZero, ZeroesAndConstantTimeEquality) {
  std::array<uint8_t, 8> a = {1, 2, 3, 4, 5, 6, 7, 8};
  secure_zero(a);
  EXPECT_EQ(std::count(a.begin(), a.end(), 0), 8);
  secure_zero(std::span<uint8_t>());  // empty is fine
  std::array<uint8_t, 3> x = {1, 2, 3}, y = {1, 2, 3}, z = {1, 2, 4};
  EXPECT_TRUE(ct_equal(x, y));
  EXPECT_FALSE(ct_equal(x, z));
  // The two bytes both sides share are equal, so only the length can tell them apart.
  EXPECT_FALSE(ct_equal(x, std::span<const uint8_t>(y).first(2)));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(SecretVec, AppendWithinAndBeyondTheReservedRoom) {
  SecretVec v;
  v.reserve(4);
  const uint8_t* where = v.data();
  v.append(std::array<uint8_t, 3>{1, 2, 3});
  // 3 + 1 bytes exactly fill the 4 reserved.
  v.append(std::array<uint8_t, 1>{4});
  EXPECT_EQ(v.data(), where);  // within the room nothing moved
  v.append(std::array<uint8_t, 2>{5, 6});
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_GE(v.capacity(), 6u);
}

TEST(SecretString, HoldsTextAndComparesWithPlainText) {
  SecretString a(std::string_view("DC-0123"));
  EXPECT_EQ(a.view(), "DC-0123");
  EXPECT_EQ(a.size(), 7u);
  EXPECT_TRUE(a == std::string_view("DC-0123"));
  EXPECT_FALSE(a == std::string_view("DC-0124"));
  EXPECT_FALSE(a == std::string_view("DC-012"));
  SecretString b(SecretVec(std::vector<uint8_t>{'D', 'C', '-', '0', '1', '2', '3'}));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(SecretString().empty());
}

TEST(SecureClear, WipesTheWholeBufferAndEmpties) {
  std::string s(100, 'x');
  // Leaves old x characters in the buffer beyond the new end, which clearing by size alone would
  // miss.
  s.resize(10);
  const char* buf = s.data();
  const size_t cap = s.capacity();
  secure_clear(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), buf);  // the same buffer, now all zeros
  EXPECT_EQ(std::count(buf, buf + cap, 0), static_cast<long>(cap));
}

}  // namespace
}  // namespace base
