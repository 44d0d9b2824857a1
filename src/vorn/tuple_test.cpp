// Tuple types and the varint length prefix: layouts, sizes, type names, order against a model, separators,
// damaged bytes.
#include "vorn/tuple.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vorn/testing/test_values.hpp"

namespace vorn {
namespace {

using testing::str;
using A32 = ByteArray<32>;
using A64 = ByteArray<64>;
using U64Bytes = Tuple<U64, ByteString>;
using U8A32 = Tuple<U8, A32>;
using U64A32 = Tuple<U64, A32>;
using A32A32 = Tuple<A32, A32>;
using A32BytesA32 = Tuple<A32, ByteString, A32>;
using A32A32Bytes = Tuple<A32, A32, ByteString>;
using Wide = Tuple<U64, A64, A64, U64, A32>;

// Checks the length prefix, tuple layouts, type names, order, separators and failure handling.
// Expected bytes and sizes are written out by hand where a case is small; order and separators are
// also compared with std::tuple over random samples, and decoding is run on systematically damaged
// encodings. The helpers turn hex text and strings into byte inputs, and enc and encode_mixed
// produce whole encodings that the tests pass to the static functions of Tuple. Small element
// types with throwing or wrongly sized conversions play the part of faulty caller code.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Each byte takes three characters, two digits and a blank, so "FE 2C 01 " gives three bytes;
  // the blank after the last byte may be missing.
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// The result borrows the characters, so the string has to outlive its use.
Bytes sv(std::string_view s) { return as_byte_span(s); }
std::array<uint8_t, 32> filled32(uint8_t x) {
  std::array<uint8_t, 32> a;
  a.fill(x);
  return a;
}

TEST(VarintLen, Table) {
  struct Case {
    uint64_t length;
    std::string encoded;
  };
  // The lengths lie on both sides of each change of form: up to 253 the byte is the length, from
  // 254 FE and two little-endian bytes follow, from 65536 FF and four. So 300, which is 0x012C,
  // becomes FE 2C 01.
  const Case cases[] = {
      {0, "00 "},
      {253, "FD "},
      {254, "FE FE 00 "},
      {255, "FE FF 00 "},
      {300, "FE 2C 01 "},
      {65535, "FE FF FF "},
      {65536, "FF 00 00 01 00 "},
      {4294967295ull, "FF FF FF FF FF "},
  };
  for (const auto& c : cases) {
    // The AA already in the vector shows that encoding appends and leaves earlier bytes alone.
    std::vector<uint8_t> out{0xAA};
    ASSERT_TRUE(encode_varint_len(c.length, out).has_value());
    std::vector<uint8_t> want{0xAA};
    const auto h = hex(c.encoded);
    want.insert(want.end(), h.begin(), h.end());
    EXPECT_EQ(out, want) << c.length;
    EXPECT_EQ(varint_len_size(c.length), h.size());
    auto d = decode_varint_len(h);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->length, c.length);
    EXPECT_EQ(d->consumed, h.size());
  }
}

TEST(VarintLen, LongerFormsAreReadAndTooLongLengthsRefused) {
  // A length of 5 would fit in one byte; the decoder does not insist on the shortest form.
  auto three = decode_varint_len(hex("FE 05 00 "));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->length, 5u);
  EXPECT_EQ(three->consumed, 3u);
  // The trailing 77 is not part of the prefix, so `consumed` has to stop at 5.
  auto five = decode_varint_len(hex("FF 05 00 00 00 77 "));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->length, 5u);
  EXPECT_EQ(five->consumed, 5u);

  std::vector<uint8_t> out;
  // This is 2^32, one more than four bytes can hold. The vector must stay empty, so that a refused
  // length leaves no marker byte behind.
  auto r = encode_varint_len(4294967296ull, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::ValueTooLarge);
  EXPECT_TRUE(out.empty());

  // Each input ends too early: nothing at all, a marker alone, or a marker with fewer length bytes
  // than it calls for.
  for (const char* damaged : {"", "FE ", "FE 01 ", "FF ", "FF 01 02 03 "}) {
    auto d = decode_varint_len(hex(damaged));
    ASSERT_FALSE(d.has_value()) << damaged;
    EXPECT_EQ(d.error().kind(), StorageError::Corrupted);
  }
}

TEST(TupleTypes, NamesWidthsAndClassifications) {
  struct Case {
    TypeName name;
    Width width;
    std::string want;
    TypeClassification legacy;
  };
  using TC = TypeClassification;
  const Case cases[] = {
      {U64Bytes::type_name(), U64Bytes::fixed_width(), "(u64,&[u8])", TC::Internal2},
      {U8A32::type_name(), U8A32::fixed_width(), "(u8,[u8;32])", TC::Internal},
      {U64A32::type_name(), U64A32::fixed_width(), "(u64,[u8;32])", TC::Internal},
      {A32A32::type_name(), A32A32::fixed_width(), "([u8;32],[u8;32])", TC::Internal},
      {A32BytesA32::type_name(), A32BytesA32::fixed_width(), "([u8;32],&[u8],[u8;32])", TC::Internal2},
      {A32A32Bytes::type_name(), A32A32Bytes::fixed_width(), "([u8;32],[u8;32],&[u8])", TC::Internal2},
      {Wide::type_name(), Wide::fixed_width(), "(u64,[u8;64],[u8;64],u64,[u8;32])", TC::Internal},
  };
  // In the order of `cases`: 1 + 32 = 33, 8 + 32 = 40, 32 + 32 = 64 and 8 + 64 + 64 + 8 + 32 =
  // 176. One byte string among the elements is enough to leave the tuple without a fixed width.
  const Width widths[] = {std::nullopt, 33, 40, 64, std::nullopt, std::nullopt, 176};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.name.name, c.want);
    EXPECT_EQ(c.name.classification, TC::Internal3) << c.want;
    // The legacy class depends on the width alone: Internal when all elements are fixed, Internal2
    // otherwise.
    EXPECT_EQ(c.name.legacy_classification, c.legacy) << c.want;
    EXPECT_EQ(c.width, widths[i]) << c.want;
    // The stored name begins with its classification byte, which is 4 for Internal3.
    EXPECT_EQ(c.name.to_bytes()[0], 4);
  }
}

// A one-byte key whose name comes from TypeName::create, which is what makes a tuple containing it
// UserDefined. It defines no separator and no smallest encoding.
struct UserKey {
  using value_type = uint8_t;
  static Width fixed_width() { return 1; }
  static std::array<uint8_t, 1> as_bytes(uint8_t x) { return {x}; }
  static std::expected<uint8_t, StorageError> from_bytes(Bytes b) {
    if (b.size() != 1) return std::unexpected(StorageError::corrupted("bad"));
    return b[0];
  }
  static TypeName type_name() { return TypeName::create("UserKey"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
};

TEST(TupleTypes, LegacyNamesAndUserElements) {
  // Builds a stored type name by hand, classification byte first and then the text, to imitate
  // names written under other classes.
  auto stored = [](uint8_t c, std::string_view name) {
    std::vector<uint8_t> b{c};
    b.insert(b.end(), name.begin(), name.end());
    return *TypeName::from_bytes(b);
  };
  // A tuple accepts its present class and the one legacy class that fits its width. For the same
  // text, 3 therefore suits the pair with a byte string and 1 the all-fixed pair, but not the
  // other way round.
  EXPECT_TRUE(type_name_accepts(U64Bytes::type_name(), stored(3, "(u64,&[u8])")));
  EXPECT_TRUE(type_name_accepts(U64Bytes::type_name(), stored(4, "(u64,&[u8])")));
  EXPECT_FALSE(type_name_accepts(U64Bytes::type_name(), stored(1, "(u64,&[u8])")));
  EXPECT_TRUE(type_name_accepts(U8A32::type_name(), stored(1, "(u8,[u8;32])")));
  EXPECT_FALSE(type_name_accepts(U8A32::type_name(), stored(3, "(u8,[u8;32])")));
  EXPECT_FALSE(type_name_accepts(U8A32::type_name(), stored(2, "(u8,[u8;32])")));

  const TypeName user = Tuple<U64, UserKey>::type_name();
  EXPECT_EQ(user.name, "(u64,UserKey)");
  // One user-defined element decides the class of the whole tuple, while the legacy class still
  // follows the widths, here 8 + 1 and both fixed.
  EXPECT_EQ(user.classification, TypeClassification::UserDefined);
  EXPECT_EQ(user.legacy_classification, TypeClassification::Internal);
}

TEST(TupleLayouts, SizesAndBytes) {
  const auto n = filled32(0x11), a = filled32(0x22);
  const std::string s300(300, 'x');

  auto empty = A32BytesA32::as_bytes({n, Bytes{}, a});
  ASSERT_TRUE(empty.has_value());
  // Only the middle element needs a prefix: 1 + 32 + 0 + 32 = 65, which puts the second array at
  // offset 33.
  ASSERT_EQ(empty->size(), 65u);
  EXPECT_EQ((*empty)[0], 0x00);
  EXPECT_EQ((*empty)[1], 0x11);
  EXPECT_EQ((*empty)[33], 0x22);

  auto long_string = A32BytesA32::as_bytes({n, sv(s300), a});
  ASSERT_TRUE(long_string.has_value());
  // A length of 300 takes a three-byte prefix, so the size is 3 + 32 + 300 + 32 = 367 and the
  // elements start at 3, 35 and 335.
  ASSERT_EQ(long_string->size(), 367u);
  EXPECT_EQ(std::vector<uint8_t>(long_string->begin(), long_string->begin() + 3), hex("FE 2C 01 "));
  EXPECT_EQ((*long_string)[3], 0x11);
  EXPECT_EQ((*long_string)[35], 'x');
  EXPECT_EQ((*long_string)[335], 0x22);

  auto u64_bytes = U64Bytes::as_bytes({5, sv("ab")});
  ASSERT_TRUE(u64_bytes.has_value());
  // Neither element has a prefix: the u64 is fixed, in little-endian order, and the last element
  // runs to the end.
  EXPECT_EQ(*u64_bytes, hex("05 00 00 00 00 00 00 00 61 62 "));

  const std::array<uint8_t, 64> big{};
  auto wide = Wide::as_bytes({1, big, big, 2, n});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->size(), 176u);
  // The second u64 starts after 8 + 64 + 64 = 136 bytes, with its low byte first.
  EXPECT_EQ((*wide)[136], 2);
  auto u8a32 = U8A32::as_bytes({9, a});
  ASSERT_TRUE(u8a32.has_value());
  EXPECT_EQ(u8a32->size(), 33u);
  EXPECT_EQ((*u8a32)[0], 9);

  auto mid = A32A32Bytes::as_bytes({n, a, sv("tail")});
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->size(), 68u);  // no prefix: the last element runs to the end
  EXPECT_EQ(str(Bytes(*mid).subspan(64)), "tail");

  // Decoding borrows element slices and returns every element.
  auto back = A32BytesA32::from_bytes(*long_string);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<1>(*back).size(), 300u);
  // Equal pointers prove that the string was not copied; `back` is valid only as long as
  // `long_string` is.
  EXPECT_EQ(std::get<1>(*back).data(), long_string->data() + 35);
  EXPECT_EQ(std::get<2>(*back)[0], 0x22);
  auto wide_back = Wide::from_bytes(*wide);
  ASSERT_TRUE(wide_back.has_value());
  EXPECT_EQ(std::get<3>(*wide_back), 2u);
}

struct SeparatorCase {
  std::string what;
  std::vector<uint8_t> left, right;
  std::vector<uint8_t> want;
};

// Unwraps the result without a test, so it suits only values whose encoding succeeds.
template <class T>
std::vector<uint8_t> enc(const typename T::value_type& v) {
  return *T::as_bytes(v);
}

TEST(TupleSeparators, WorkedCases) {
  const auto N = filled32(0x4E), A = filled32(0x41), A1 = filled32(0x10), A2 = filled32(0x20), B = filled32(0x42);
  // In the "apple" case, "b" lies strictly between the two strings, and the array after it comes
  // from `right` because arrays have no smallest encoding. In the "key1" case nothing lies
  // between, so the candidate takes "key2" and then B, equals `right`, and is given up for `left`.
  const SeparatorCase cases[] = {
      {"shortest prefix in the last element", enc<A32A32Bytes>({N, A, sv("hello/world")}),
       enc<A32A32Bytes>({N, A, sv("hello/zzz")}), enc<A32A32Bytes>({N, A, sv("hello/z")})},
      {"middle element cannot be split; later ones smallest", enc<A32A32Bytes>({N, A1, sv("zzz")}),
       enc<A32A32Bytes>({N, A2, sv("a")}), enc<A32A32Bytes>({N, A2, Bytes{}})},
      {"candidate equals right", enc<A32BytesA32>({N, sv("key1"), A}), enc<A32BytesA32>({N, sv("key2"), B}),
       enc<A32BytesA32>({N, sv("key1"), A})},
      {"shorter string in the middle", enc<A32BytesA32>({N, sv("apple"), A}), enc<A32BytesA32>({N, sv("banana"), B}),
       enc<A32BytesA32>({N, sv("b"), B})},
      {"equal tuples", enc<A32BytesA32>({N, sv("same"), A}), enc<A32BytesA32>({N, sv("same"), A}),
       enc<A32BytesA32>({N, sv("same"), A})},
      {"fixed-width tuples keep left", enc<A32A32>({A1, A}), enc<A32A32>({A2, A}), enc<A32A32>({A1, A})},
  };
  // The sizes follow from the layouts: 32 + 32 + 7 = 71 for "hello/z", 32 + 32 + 0 = 64 with an
  // empty tail, and 1 + 32 + 1 + 32 = 66 for "b". The other three are the unchanged sizes of
  // `left`.
  const size_t sizes[] = {71, 64, 69, 66, 69, 64};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // The index picks the tuple type, so a new case has to go into the group of its type and these
    // bounds must move with it.
    KeyBytes s = i < 2 ? A32A32Bytes::separator(c.left, c.right)
                 : i < 5 ? A32BytesA32::separator(c.left, c.right)
                         : A32A32::separator(c.left, c.right);
    EXPECT_EQ(s.to_vec(), c.want);
    EXPECT_EQ(s.size(), sizes[i]);
  }
  EXPECT_EQ(enc<A32A32Bytes>({N, A, sv("hello/world")}).size(), 75u);
  EXPECT_EQ(enc<A32BytesA32>({N, sv("apple"), A}).size(), 70u);
}

// A random model: (byte string, u64, byte string, u8) against std::tuple's lexicographic order.
using Mixed = Tuple<ByteString, U64, ByteString, U8>;
using MixedModel = std::tuple<std::string, uint64_t, std::string, uint8_t>;

// Elements come from tiny ranges so that equal ones are frequent and the later elements often have
// to decide the order.
MixedModel random_mixed(std::mt19937_64& rng) {
  auto s = [&] {
    std::string out(rng() % 4, '\0');
    // std::string compares characters as unsigned, so FE sorts above the letters in the model as
    // it does in byte order.
    for (char& c : out) c = static_cast<char>("ab\xFE"[rng() % 3]);
    if (rng() % 16 == 0) out.assign(254 + rng() % 300, 'q');  // three-byte length prefixes
    return out;
  };
  // 256 is stored as 00 01 and so on, which plain byte order would put below 1; the model catches
  // a u64 that is compared that way.
  return {s(), rng() % 3 == 0 ? uint64_t{256} : rng() % 4, s(), static_cast<uint8_t>(rng() % 3)};
}

std::vector<uint8_t> encode_mixed(const MixedModel& m) {
  return *Mixed::as_bytes({sv(std::get<0>(m)), std::get<1>(m), sv(std::get<2>(m)), std::get<3>(m)});
}

TEST(TupleOrder, MatchesLexicographicModelAndSeparatorsFallBetween) {
  // The fixed seed gives the same samples on each run, so a failing index pair can be found again.
  std::mt19937_64 rng(2024);
  std::vector<MixedModel> samples;
  for (int i = 0; i < 250; ++i) samples.push_back(random_mixed(rng));
  std::vector<std::vector<uint8_t>> encoded;
  for (const auto& m : samples) encoded.push_back(encode_mixed(m));

  for (size_t i = 0; i < samples.size(); ++i) {
    auto back = Mixed::from_bytes(encoded[i]);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(str(std::get<0>(*back)), std::get<0>(samples[i]));
    EXPECT_EQ(std::get<1>(*back), std::get<1>(samples[i]));
    EXPECT_EQ(str(std::get<2>(*back)), std::get<2>(samples[i]));
    EXPECT_EQ(std::get<3>(*back), std::get<3>(samples[i]));
    // All ordered pairs are tried, each sample with itself included, so equality and both
    // directions are covered.
    for (size_t j = 0; j < samples.size(); ++j) {
      const auto model = samples[i] <=> samples[j];
      ASSERT_EQ(Mixed::compare(encoded[i], encoded[j]), model) << i << " " << j;
      // A separator is defined only for a left key below the right one.
      if (model != std::strong_ordering::less) continue;
      const KeyBytes s = Mixed::separator(encoded[i], encoded[j]);
      // Three rules hold for each separator: left <= s < right, it is no longer than `left`, and
      // it decodes as a tuple in its own right.
      ASSERT_NE(Mixed::compare(s.bytes(), encoded[i]), std::strong_ordering::less);
      ASSERT_EQ(Mixed::compare(s.bytes(), encoded[j]), std::strong_ordering::less);
      ASSERT_LE(s.size(), encoded[i].size());
      ASSERT_TRUE(Mixed::from_bytes(s.bytes()).has_value());
    }
  }
}

TEST(TupleOrder, PrefixBytesTakeNoPart) {
  const auto N = filled32(1), A = filled32(2);
  // A 253-byte string (1-byte prefix FD) sorts before a 254-byte one (prefix FE FE 00) with the same content start,
  // and "b" (prefix 01) after a long "a..." string (prefix FE ..).
  const std::string s253(253, 'a'), s254(254, 'a'), s300(300, 'a');
  const auto x = enc<A32BytesA32>({N, sv(s253), A}), y = enc<A32BytesA32>({N, sv(s254), A});
  const auto z = enc<A32BytesA32>({N, sv(s300), A}), w = enc<A32BytesA32>({N, sv("b"), A});
  // The first array is the same in all four keys, so the strings decide.
  EXPECT_EQ(A32BytesA32::compare(x, y), std::strong_ordering::less);
  EXPECT_EQ(A32BytesA32::compare(z, w), std::strong_ordering::less);
  EXPECT_EQ(compare_bytes(z, w), std::strong_ordering::greater);  // the prefix bytes alone would say otherwise
  // u64 elements order numerically.
  EXPECT_EQ(U64A32::compare(enc<U64A32>({1, A}), enc<U64A32>({256, N})), std::strong_ordering::less);
}

TEST(TupleDecoding, DamagedBytesAreCorruptedNeverOverread) {
  const auto N = filled32(7);
  const std::array<uint8_t, 64> zeros{};
  const std::string s300(300, 's');
  const std::vector<std::vector<uint8_t>> originals = {
      enc<A32BytesA32>({N, sv("key"), N}), enc<A32BytesA32>({N, sv(s300), N}),
      encode_mixed({"abc", 77, std::string(400, 'z'), 2}), enc<Wide>({1, zeros, zeros, 2, N}), enc<U8A32>({3, N})};
  // An undamaged encoding as the partner, so that compare and separator also meet pairs of which
  // just one side splits.
  const auto reference = enc<A32BytesA32>({N, sv("key"), N});
  size_t refused = 0;
  // Feeds the same bytes to four decoders, whatever type they came from. The results of compare
  // and separator are dropped, since damaged keys have no expected order and only the reads
  // matter.
  auto probe = [&](const std::vector<uint8_t>& bytes) {
    // Heap copies of exactly the damaged length, so that AddressSanitizer sees any read past the end.
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const Bytes b(copy.get(), bytes.size());
    // A successful decode passes too: a flipped bit inside an element's content can still give a
    // well-formed tuple.
    auto refused_as_corrupted = [](const auto& r) {
      return r.has_value() || r.error().kind() == StorageErrorKind::Corrupted;
    };
    EXPECT_TRUE(refused_as_corrupted(A32BytesA32::from_bytes(b)));
    EXPECT_TRUE(refused_as_corrupted(Mixed::from_bytes(b)));
    EXPECT_TRUE(refused_as_corrupted(Wide::from_bytes(b)));
    EXPECT_TRUE(refused_as_corrupted(U8A32::from_bytes(b)));
    // Adds one when this decoder refuses; the check after the loops makes sure that the damage was
    // noticed at least once.
    refused += !A32BytesA32::from_bytes(b).has_value();
    (void)A32BytesA32::compare(b, reference);
    (void)Mixed::compare(reference, b);
    (void)A32BytesA32::separator(b, reference);
    (void)Mixed::separator(b, reference);
  };
  for (const auto& original : originals) {
    // Cuts the encoding at each length from zero to one byte short.
    for (size_t len = 0; len < original.size(); ++len) probe({original.begin(), original.begin() + len});
    // Flips the lowest bit, the highest bit or all bits of each byte in turn. On the prefix 03 of
    // "key" the last mask gives FC, a length of 252 that runs past the end.
    for (size_t i = 0; i < original.size(); ++i)
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        auto flipped = original;
        flipped[i] ^= mask;
        probe(flipped);
      }
  }
  EXPECT_GT(refused, 0u);
  // Specific cases: a prefix longer than the tuple, a prefix cut short, a fixed tuple of the wrong size.
  auto too_long = A32BytesA32::from_bytes(hex("FE FF 00 01 02 03 "));
  // The prefix reads as 255, but the split already stops at the first array, which needs 32 bytes
  // where three are left.
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), StorageError::Corrupted);
  // FF calls for four length bytes and just one follows.
  EXPECT_FALSE(A32BytesA32::from_bytes(hex("FF 01 ")).has_value());
  auto short_fixed = U64A32::from_bytes(std::vector<uint8_t>(39, 0));
  ASSERT_FALSE(short_fixed.has_value());
  // The total width is compared before any splitting, so the message can name the tuple and both
  // sizes; 39 is one short of 8 + 32.
  EXPECT_EQ(short_fixed.error().corrupted_text(), "Expected 40 bytes for tuple (u64,[u8;32]), found 39");
}

// Both conversions throw instead of returning an error, as a caller's type might.
struct ThrowingElement {
  using value_type = int;
  static Width fixed_width() { return std::nullopt; }
  static Bytes as_bytes(int) { throw std::runtime_error("element refused"); }
  static std::expected<int, StorageError> from_bytes(Bytes) { throw std::runtime_error("element unreadable"); }
  static TypeName type_name() { return TypeName::create("ThrowingElement"); }
};

// Declares a width of 4 but encodes to three bytes.
struct LyingWidth {
  using value_type = int;
  static Width fixed_width() { return 4; }
  static std::array<uint8_t, 3> as_bytes(int) { return {1, 2, 3}; }
  static std::expected<int, StorageError> from_bytes(Bytes) { return 0; }
  static TypeName type_name() { return TypeName::create("LyingWidth"); }
};

TEST(TupleEncoding, CallerElementFailuresAreErrors) {
  using T = Tuple<ThrowingElement, U64>;
  auto e = T::as_bytes({1, 2});
  ASSERT_FALSE(e.has_value());
  // The exception must come back as an error value that names the operation and keeps the thrown
  // text.
  EXPECT_EQ(e.error().to_string(), "Storage backend error: encoding a value failed: element refused");
  // The prefix 00 gives the first element no bytes and the u64 the other eight, so the split
  // succeeds and the failure comes from the element itself.
  auto d = T::from_bytes(hex("00 01 02 03 04 05 06 07 08 "));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_string(), "Storage backend error: decoding a value failed: element unreadable");

  // Let through, the three bytes would put the u8 at offset 3, while a reader going by the
  // declared width looks for it at 4.
  auto lying = Tuple<LyingWidth, U8>::as_bytes({0, 1});
  ASSERT_FALSE(lying.has_value());
  EXPECT_EQ(lying.error().kind(), StorageError::Corrupted);
}

TEST(TupleHelpers, SplitSerializeAndElementTypes) {
  const Width widths[] = {std::nullopt, 2, std::nullopt};
  const std::vector<uint8_t> e0{1, 2, 3}, e1{9, 9}, e2(300, 5), e3{};
  const Bytes parts[] = {e0, e1, e2, e3};
  // Three widths are enough for four elements because the last one never gets a prefix.
  auto out = serialize_tuple_elements_variable(parts, std::span(widths, 3));
  ASSERT_TRUE(out.has_value());
  // The prefixes are one byte for length 3 and three bytes for length 300; the elements add 3, 2,
  // 300 and 0.
  EXPECT_EQ(out->size(), 1 + 3 + 3 + 2 + 300 + 0u);
  auto split = split_elements(widths, *out);
  ASSERT_TRUE(split.has_value());
  // The empty last element still counts.
  ASSERT_EQ(split->count, 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::ranges::equal((*split)[i], parts[i])) << i;
  EXPECT_EQ(serialize_tuple_elements_fixed(std::span(parts, 2)), (std::vector<uint8_t>{1, 2, 3, 9, 9}));

  const ElementType bytes = ElementType::of<ByteString>();
  const ElementType array = ElementType::of<A32>();
  // The smallest byte string is the empty one. The array type has no smallest encoding, so its
  // argument comes back as it is, even at two bytes.
  EXPECT_EQ(bytes.smallest_or(sv("zz")).size(), 0u);
  EXPECT_EQ(str(array.smallest_or(sv("zz"))), "zz");
  EXPECT_EQ(str(bytes.between(sv("apple"), sv("banana"))->bytes()), "b");
  EXPECT_FALSE(bytes.between(sv("key1"), sv("key2")).has_value());

  const ElementType types[] = {bytes, bytes};
  // Nine bytes in all: the prefix 5, "apple", and "zzz" as the last element.
  const std::string left = std::string(1, '\x05') + "applezzz";
  // Encodes to two bytes, the prefix 1 and 'b', which is well below nine.
  const Bytes cand[] = {sv("b"), sv("")};
  auto shorter = encode_if_shorter(types, cand, sv(left));
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(*shorter, (std::vector<uint8_t>{1, 'b'}));
  // One prefix byte and eight letters make nine, the same as `left`, and a tie is refused.
  const Bytes long_cand[] = {sv("bbbbbbbb"), sv("")};
  EXPECT_FALSE(encode_if_shorter(types, long_cand, sv(left)).has_value());
}

}  // namespace
}  // namespace vorn
