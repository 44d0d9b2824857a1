// Key and value types: stored type names, encodings, orders against a model, separators, damaged bytes.
#include "vorn/types.hpp"

#include "vorn/panicking.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/testing/test_values.hpp"

namespace vorn {
namespace {

using testing::str;
// Exercises the type layer by comparing its results with literal expectations, with the language's
// own comparisons as a model, and with the rules separators must keep. Most tests walk a table of
// cases or generate samples from a fixed seed, so a failure repeats on the next run. The two small
// helpers here build byte vectors from text and from a classification byte plus a name. Later
// tests cover insert limits, exceptions thrown by a caller's type, unwinding detection and key
// ownership, and the closing assertions are settled at compile time.
std::vector<uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> cat(uint8_t first, std::string_view rest) {
  std::vector<uint8_t> out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The stored byte is the classification plus 1, so Internal is written as 1, UserDefined as 2,
// Internal2 as 3 and Internal3 as 4. These bytes are a storage format: changing an expectation
// here means that names already stored no longer match.
TEST(TypeNames, StoredFormsOfBuiltIns) {
  struct Case {
    TypeName name;
    std::vector<uint8_t> stored;
  };
  const Case cases[] = {
      {U64::type_name(), {0x01, 0x75, 0x36, 0x34}},
      {U8::type_name(), cat(1, "u8")},
      {I32::type_name(), cat(1, "i32")},
      {Bool::type_name(), cat(1, "bool")},
      {ByteString::type_name(), cat(1, "&[u8]")},
      {Str::type_name(), cat(1, "&str")},
      {Unit::type_name(), cat(1, "()")},
      {ByteArray<32>::type_name(), cat(4, "[u8;32]")},
      {ByteArray<64>::type_name(), cat(4, "[u8;64]")},
      {TypeName::create("pemu_blobs::Hash"), cat(2, "pemu_blobs::Hash")},
      {TypeName::internal2("(x)"), cat(3, "(x)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.name);
    EXPECT_EQ(c.name.to_bytes(), c.stored);
    auto back = TypeName::from_bytes(c.stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.name);
    // Equality ignores the legacy classification, so the comparison above cannot notice one; it
    // needs its own check.
    EXPECT_FALSE(back->legacy_classification.has_value());
  }
  EXPECT_EQ(ByteArray<32>::type_name().legacy_classification, TypeClassification::Internal);
  EXPECT_FALSE(U64::type_name().legacy_classification.has_value());
}

// ByteArray<32> asks for Internal3 with Internal as its legacy classification. Stored byte 1
// decodes to Internal and matches through the legacy path, byte 4 matches directly, and bytes 2
// and 3 match neither. The name must be equal in both paths, which is why "[u8;64]" and "U64" are
// refused.
TEST(TypeNames, LegacyAcceptance) {
  struct Case {
    TypeName wanted;
    std::vector<uint8_t> stored;
    bool accepted;
  };
  const Case cases[] = {
      {ByteArray<32>::type_name(), cat(1, "[u8;32]"), true},   // earlier revision's classification
      {ByteArray<32>::type_name(), cat(2, "[u8;32]"), false},
      {ByteArray<32>::type_name(), cat(4, "[u8;32]"), true},
      {ByteArray<32>::type_name(), cat(4, "[u8;64]"), false},
      {ByteArray<32>::type_name(), cat(3, "[u8;32]"), false},
      {U64::type_name(), cat(1, "u64"), true},
      {U64::type_name(), cat(4, "u64"), false},  // integers have no legacy classification
      {U64::type_name(), cat(1, "U64"), false},
      {TypeName::create("Tag"), cat(2, "Tag"), true},
      {TypeName::create("Tag"), cat(1, "Tag"), false},
  };
  for (const auto& c : cases) {
    auto stored = TypeName::from_bytes(c.stored);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(type_name_accepts(c.wanted, *stored), c.accepted) << c.wanted.name << " vs " << stored->name;
  }
}

TEST(TypeNames, EqualityIgnoresLegacyClassification) {
  TypeName a = TypeName::internal("x");
  TypeName b = a;
  b.legacy_classification = TypeClassification::Internal2;
  EXPECT_EQ(a, b);
  EXPECT_NE(TypeName::internal("x"), TypeName::create("x"));
  EXPECT_NE(TypeName::internal("x"), TypeName::internal("y"));
  EXPECT_FALSE(a.matches_legacy(TypeName::internal("x")));  // no legacy classification: never a legacy match
}

// The empty form must be refused before its first byte is read. Classification bytes 0 and 5 sit
// just outside the accepted range of 1 to 4, and the remaining forms have a good classification
// byte but a malformed name.
TEST(TypeNames, DamagedStoredFormsAreCorrupted) {
  const std::vector<uint8_t> cases[] = {
      {},
      {0x00, 'u', '8'},
      {0x05, 'u', '8'},
      {0xFF},
      {0x01, 0xC3},              // cut two-byte character
      {0x01, 0xC0, 0x80},        // overlong
      {0x01, 0xED, 0xA0, 0x80},  // surrogate
      {0x02, 0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto r = TypeName::from_bytes(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
  }
  // A classification byte alone is well formed: the name after it is empty, and empty text is
  // valid UTF-8.
  auto empty_name = TypeName::from_bytes(std::vector<uint8_t>{0x01});
  ASSERT_TRUE(empty_name.has_value());
  EXPECT_EQ(empty_name->name, "");
}

// F4 8F BF BF is U+10FFFF, the highest code point allowed. The refused rows cover a lone
// continuation byte, characters cut short, an overlong form, a five-byte lead and a lead followed
// by an ordinary byte. A literal passed to `v` ends at its first NUL, so a case containing a zero
// byte has to be written as a byte list instead.
TEST(Utf8, Validation) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {v(""), true},
      {v("plain"), true},
      {v("a\xC3\xA9z"), true},
      {v("\xE2\x82\xAC"), true},
      {v("\xF0\x9F\x98\x80"), true},
      {v("\xF4\x8F\xBF\xBF"), true},
      {v("\x80"), false},
      {v("\xC3"), false},
      {v("\xE2\x82"), false},
      {v("\xE0\x80\x80"), false},
      {v("\xF8\x88\x80\x80\x80"), false},
      {v("\xC3\x28"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << str(c.bytes);
}

// Checks an integer type against the built-in <=> on the decoded values. The fixed samples hold
// the extremes and the values around zero; for unsigned types Int(-1) is the maximum again, which
// is a harmless duplicate.
template <class T>
void check_integer_model(uint64_t seed) {
  using Int = typename T::value_type;
  std::mt19937_64 rng(seed);
  std::vector<Int> samples = {std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), Int(0), Int(1),
                              Int(-1)};
  // The cast keeps the low bits of each 64-bit draw, so narrow types get samples from their whole
  // range.
  for (int i = 0; i < 400; ++i) samples.push_back(static_cast<Int>(rng()));
  for (Int a : samples) {
    const auto ea = T::as_bytes(a);
    ASSERT_EQ(ea.size(), *T::fixed_width());
    auto back = T::from_bytes(ea);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, a);
  }
  for (size_t i = 0; i + 1 < samples.size(); ++i) {
    // Each sample meets its neighbour and its mirror image from the other end of the list. With
    // 405 samples, index 0 is paired with 1 and 404, while index 202 is its own mirror and so
    // tests equality. The first pair is minimum against maximum, which a signed type gets wrong if
    // its top bit is compared as unsigned.
    for (size_t j : {i + 1, samples.size() - 1 - i}) {
      const Int a = samples[i], b = samples[j];
      const auto ea = T::as_bytes(a), eb = T::as_bytes(b);
      // Unary plus promotes 8-bit values to int, so a failure prints numbers and not characters.
      ASSERT_EQ(T::compare(ea, eb), a <=> b) << +a << " vs " << +b;
    }
  }
}

TEST(IntegerTypes, RoundTripAndOrderMatchTheModel) {
  check_integer_model<U8>(1);
  check_integer_model<U16>(2);
  check_integer_model<U32>(3);
  check_integer_model<U64>(4);
  check_integer_model<I8>(5);
  check_integer_model<I16>(6);
  check_integer_model<I32>(7);
  check_integer_model<I64>(8);
}

// In little-endian form 256 is 00 01 and 1 is 01 00, followed by zeros. A bytewise comparison
// decides on the first byte and puts 256 before 1, so integer keys must be loaded before they are
// compared.
TEST(IntegerTypes, U64OrdersNumericallyNotBytewise) {
  const std::array<uint8_t, 8> one{1, 0, 0, 0, 0, 0, 0, 0};
  const std::array<uint8_t, 8> two_fifty_six{0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(U64::as_bytes(256), two_fifty_six);
  EXPECT_EQ(U64::compare(two_fifty_six, one), std::strong_ordering::greater);
  EXPECT_EQ(compare_bytes(two_fifty_six, one), std::strong_ordering::less);
}

// One byte short, one byte long and empty input must all be refused by the length check before any
// load of eight bytes takes place.
TEST(IntegerTypes, WrongWidthsAreCorruptedAndNeverOverread) {
  const std::vector<uint8_t> seven(7, 0xAB), nine(9, 0xAB);
  for (Bytes b : {Bytes(seven), Bytes(nine), Bytes{}}) {
    auto r = U64::from_bytes(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
    EXPECT_EQ(r.error().corrupted_text(), "Expected 8 bytes for u64, found " + std::to_string(b.size()));
  }
  EXPECT_FALSE(U8::from_bytes(Bytes{}).has_value());
  // Compare never reads past short encodings.
  EXPECT_EQ(U64::compare(seven, U64::as_bytes(0)), std::strong_ordering::greater);
  // Neither side is loaded as an integer when one has the wrong width; the bytewise fallback puts
  // the empty encoding before eight zero bytes.
  EXPECT_EQ(U64::compare(Bytes{}, U64::as_bytes(0)), std::strong_ordering::less);
}

TEST(ScalarTypes, BoolAndUnit) {
  EXPECT_EQ(Bool::as_bytes(true)[0], 1);
  EXPECT_EQ(*Bool::from_bytes(Bool::as_bytes(false)), false);
  EXPECT_EQ(*Bool::from_bytes(Bool::as_bytes(true)), true);
  EXPECT_EQ(Bool::compare(Bool::as_bytes(false), Bool::as_bytes(true)), std::strong_ordering::less);
  EXPECT_EQ(Bool::from_bytes(v("\x02")).error().kind(), StorageError::Corrupted);
  // The first byte is a valid true, so only the length check can refuse this input.
  EXPECT_FALSE(Bool::from_bytes(std::vector<uint8_t>{1, 0}).has_value());

  EXPECT_EQ(Unit::fixed_width(), Width(0));
  EXPECT_TRUE(Unit::as_bytes({}).empty());
  EXPECT_TRUE(Unit::from_bytes({}).has_value());
  EXPECT_EQ(Unit::from_bytes(v("x")).error().kind(), StorageError::Corrupted);
}

// The random strings have 0 to 5 bytes drawn from four values, so shared prefixes and equal pairs
// are common. The bytes 00 and FF are among them to catch a comparison that stops at NUL or treats
// bytes as signed.
TEST(ByteStrings, OrderAgainstTheModel) {
  std::mt19937_64 rng(11);
  std::vector<std::string> samples = {"", "a", "ab", "abc", "b", std::string("\x00", 1), "\xFF", "zz"};
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 6, '\0');
    for (char& c : s) c = static_cast<char>("ab\x00\xFF"[rng() % 4]);
    samples.push_back(s);
  }
  for (const auto& a : samples)
    for (const auto& b : samples) {
      // std::string compares chars as unsigned through char_traits<char>::compare (memcmp).
      const auto model = a.compare(b) <=> 0;
      ASSERT_EQ(ByteString::compare(as_byte_span(a), as_byte_span(b)), model);
      // Some samples are not valid UTF-8. Str::compare does not validate, so it must still give
      // the bytewise order for them.
      ASSERT_EQ(Str::compare(as_byte_span(a), as_byte_span(b)), model);
    }
  const std::string ordered[] = {"", "ab", "abc", "b"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_EQ(ByteString::compare(as_byte_span(ordered[i]), as_byte_span(ordered[i + 1])), std::strong_ordering::less);
  EXPECT_EQ(ByteString::min_encoded_key()->size(), 0u);
  // The decoded view points into the temporary vector, which lives until the end of this full
  // expression; keeping the view beyond it would leave it dangling.
  EXPECT_EQ(str(*ByteString::from_bytes(v("raw"))), "raw");
}

// The expected separator is the prefix of right through the first differing byte, provided it is
// shorter than both sides; otherwise it is left. For "abcd" and "abzz" the difference is at index
// 2, giving "abz". For "aaaa" and "b" the prefix would equal right, which breaks s < right, so
// left is kept.
TEST(ByteStrings, Separators) {
  struct Case {
    std::string left, right, want;
  };
  const Case cases[] = {
      {"apple", "banana", "b"},
      {"abcd", "abzz", "abz"},
      {"abc", "abd", "abc"},  // the prefix would be as long as left
      {"ab", "abc", "ab"},    // left is a prefix of right
      {"", "abc", ""},
      {"abcx", "abcy", "abcx"},  // differ only in the last byte
      {"a", "b", "a"},
      {"aaaa", "b", "aaaa"},  // one-byte prefix "b" is as long as right
      {"aaaa", "bc", "b"},
  };
  for (const auto& c : cases) {
    const KeyBytes s = ByteString::separator(as_byte_span(c.left), as_byte_span(c.right));
    EXPECT_EQ(str(s.bytes()), c.want) << c.left << " | " << c.right;
    // Checks the contract left <= s < right apart from the exact text, so a wrong expectation in
    // the table cannot hide a separator that is out of range.
    EXPECT_NE(ByteString::compare(s.bytes(), as_byte_span(c.left)), std::strong_ordering::less);
    EXPECT_EQ(ByteString::compare(s.bytes(), as_byte_span(c.right)), std::strong_ordering::less);
  }
}

// The cut moves on to the end of the character that holds the first differing byte, and the length
// conditions apply to that longer prefix. For "abcd" and a right side starting with E2 82 AC, the
// three-byte character is shorter than left and is used; against "abc" it is no shorter, so left
// stays.
TEST(Strings, SeparatorsKeepWholeCharacters) {
  struct Case {
    std::string left, right, want;
  };
  const Case cases[] = {
      {"aaaa", "a\xC3\xA9z", "a\xC3\xA9"},  // byte-string rule would cut after C3
      {"apple", "banana", "b"},
      {"aa", "a\xC3\xA9", "aa"},            // prefix would reach the end of right
      {"abcd", "\xE2\x82\xACxyz", "\xE2\x82\xAC"},
      {"abc", "\xE2\x82\xACxyz", "abc"},  // the whole character is as long as left
      {"ab", "\xE2\x82\xAC", "ab"},
  };
  for (const auto& c : cases) {
    const KeyBytes s = Str::separator(as_byte_span(c.left), as_byte_span(c.right));
    EXPECT_EQ(str(s.bytes()), c.want) << c.left << " | " << c.right;
    // In the first case a cut after C3 would still satisfy both order checks below, so only this
    // check would catch the split character.
    EXPECT_TRUE(is_valid_utf8(s.bytes()));
    EXPECT_NE(Str::compare(s.bytes(), as_byte_span(c.left)), std::strong_ordering::less);
    EXPECT_EQ(Str::compare(s.bytes(), as_byte_span(c.right)), std::strong_ordering::less);
  }
  EXPECT_EQ(*Str::from_bytes(v("h\xC3\xA9")), "h\xC3\xA9");
  EXPECT_EQ(Str::from_bytes(v("h\xC3")).error().kind(), StorageError::Corrupted);
}

// The arrays differ only in their last byte, so a comparison that stops early would call them
// equal.
TEST(ByteArrays, RoundTripOrderAndWidth) {
  std::array<uint8_t, 32> a{}, b{};
  b[31] = 1;
  EXPECT_EQ(ByteArray<32>::fixed_width(), Width(32));
  auto back = ByteArray<32>::from_bytes(ByteArray<32>::as_bytes(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data(), a.data());  // a view, not a copy
  EXPECT_EQ(ByteArray<32>::compare(a, b), std::strong_ordering::less);
  EXPECT_EQ(ByteArray<32>::from_bytes(Bytes(a).first(31)).error().kind(), StorageError::Corrupted);
  EXPECT_EQ(separator_of<ByteArray<32>>(a, b).bytes().data(), a.data());  // default: left
  // Neither ByteArray nor Integer declares min_encoded_key, so the helper falls back to reporting
  // none.
  EXPECT_FALSE(min_encoded_key_of<ByteArray<32>>().has_value());
  EXPECT_FALSE(min_encoded_key_of<U64>().has_value());
}

// The word-at-a-time comparison of wider arrays against the bytewise order, with near-equal pairs so that every
// word position decides some cases; encodings of another width fall back to the bytewise order.
template <size_t N>
void check_array_order(std::mt19937_64& rng) {
  for (int i = 0; i < 3000; ++i) {
    std::array<uint8_t, N> a{}, b{};
    // About a quarter of the bytes have the top bit set, which exposes signed comparisons; the
    // others are 0 to 2.
    for (auto& x : a) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | rng() : rng() % 3);
    b = a;
    // In about a quarter of the rounds the arrays stay equal. Otherwise one random position is
    // redrawn, so the result depends on that byte alone.
    if (rng() % 4 != 0) b[rng() % N] = static_cast<uint8_t>(rng());
    ASSERT_EQ(ByteArray<N>::compare(a, b), a <=> b) << N;
    ASSERT_EQ(ByteArray<N>::compare(a, b), compare_bytes(a, b)) << N;
    // Dropping the last byte of `a` gives the sides different widths, which must select the
    // bytewise fallback and not read N bytes from the shorter span.
    ASSERT_EQ(ByteArray<N>::compare(Bytes(a).first(N - 1), b), compare_bytes(Bytes(a).first(N - 1), b)) << N;
  }
}

// Length 13 is not a multiple of eight, so it also covers the bytes left over after whole words.
// The calls share one generator: reordering them changes the data each length sees.
TEST(FixedTypes, WordWiseArrayOrderIsBytewise) {
  std::mt19937_64 rng(9);
  check_array_order<8>(rng);
  check_array_order<13>(rng);
  check_array_order<16>(rng);
  check_array_order<32>(rng);
}

TEST(FixedTypes, ExhaustiveOrderOfBoolAndSmallArrays) {
  for (bool a : {false, true})
    for (bool b : {false, true}) EXPECT_EQ(Bool::compare(Bool::as_bytes(a), Bool::as_bytes(b)), a <=> b);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 3> a{}, b{};
    for (auto& x : a) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
    // Each byte of `b` has an even chance of being copied from `a`, so the second and third bytes
    // often decide the order.
    for (size_t k = 0; k < 3; ++k) b[k] = rng() % 2 ? a[k] : static_cast<uint8_t>(rng());
    ASSERT_EQ(ByteArray<3>::compare(a, b), a <=> b);
    auto back = ByteArray<3>::from_bytes(ByteArray<3>::as_bytes(a));
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(std::ranges::equal(*back, a));
  }
  EXPECT_EQ(Unit::compare({}, {}), std::strong_ordering::equal);
}

// Only lengths are passed, so the limits are tested without allocating gigabytes. 3221225472 +
// 805306368 is 4026531840, exactly the pair limit, and one byte more is refused with the sum as
// the reported size. When both parts are too long, the value's length must be the one reported.
TEST(InsertLimits, CheckedValueFirstThenKeyThenPair) {
  // Written out as a number, so that a change to MAX_VALUE_LENGTH fails here and does not silently
  // move the expectations with it.
  constexpr uint64_t G3 = 3221225472ull;
  struct Case {
    uint64_t key, value;
    std::optional<uint64_t> refused;
  };
  const Case cases[] = {
      {10, G3, std::nullopt},
      {10, G3 + 1, G3 + 1},
      {G3 + 1, 10, G3 + 1},
      {G3 + 2, G3 + 1, G3 + 1},  // the value is reported before the key
      {G3, 805306368, std::nullopt},  // pair exactly 3.75 GiB
      {G3, 805306369, 4026531841ull},
      {G3, G3, 2 * G3},
  };
  for (const auto& c : cases) {
    auto r = check_insert_sizes(c.key, c.value);
    if (!c.refused) {
      EXPECT_TRUE(r.has_value()) << c.key << " " << c.value;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::ValueTooLarge);
    EXPECT_EQ(r.error().size(), *c.refused);
  }
}

// A caller-supplied type whose operations throw, as a faulty component type might.
struct Throwing {
  using value_type = int;
  static Width fixed_width() { return 4; }
  static std::array<uint8_t, 4> as_bytes(int x) {
    if (x < 0) throw std::runtime_error("negative");
    return {uint8_t(x), 0, 0, 0};
  }
  static std::expected<int, StorageError> from_bytes(Bytes) { throw std::runtime_error("cannot decode"); }
  static TypeName type_name() { return TypeName::create("Throwing"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
};
// The concept checks signatures only, so a type whose operations throw still qualifies; separator
// and min_encoded_key are optional.
static_assert(Key<Throwing>);

// The expected message is built in layers: the Backend prefix, the name of the operation, then the
// text of the exception.
TEST(CallerTypes, ExceptionsBecomeErrors) {
  auto bad = try_as_bytes<Throwing>(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageError::Backend);
  EXPECT_EQ(bad.error().to_string(), "Storage backend error: encoding a value failed: negative");
  auto good = try_as_bytes<Throwing>(7);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)[0], 7);

  // The value is encoded first, so its exception ends the insert before the key is encoded. In the
  // next call the value succeeds and the key throws, which covers the other branch.
  auto pair = encode_for_insert<U64, Throwing>(1, -5);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().kind(), StorageError::Backend);
  auto key_fails = encode_for_insert<Throwing, ByteString>(-5, Bytes{});
  ASSERT_FALSE(key_fails.has_value());
  // Str::as_bytes returns a std::expected and U64::as_bytes a plain array; the pair must hold the
  // unwrapped encoding of both.
  auto ok = encode_for_insert<Str, U64>("k", 9);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(str(ok->first), "k");
  EXPECT_EQ(ok->second, U64::as_bytes(9));
}

// Writes through a pointer because the object is already destroyed when the test reads the answer.
struct RecordsPanicking {
  bool* seen;
  ~RecordsPanicking() { *seen = panicking(); }
};

// The local object is destroyed during unwinding, before the handler body runs, so its destructor
// sees true while the handler itself sees false. `normal` starts as true so that the last check
// passes only if the destructor really wrote false.
TEST(Panicking, TrueOnlyWhileUnwinding) {
  EXPECT_FALSE(panicking());
  bool during_unwind = false;
  try {
    RecordsPanicking r{&during_unwind};
    throw std::runtime_error("x");
  } catch (const std::exception&) {
    EXPECT_FALSE(panicking());
  }
  EXPECT_TRUE(during_unwind);
  bool normal = true;
  { RecordsPanicking r{&normal}; }
  EXPECT_FALSE(normal);
}

// Equal data pointers show that borrowing does not copy, so `data` must outlive `b`. The owned key
// has its own storage, and into_vec is called on an rvalue, after which `o` is not used again.
TEST(KeyBytesTest, BorrowedAndOwned) {
  const std::vector<uint8_t> data{1, 2, 3};
  auto b = KeyBytes::borrowed(data);
  EXPECT_FALSE(b.is_owned());
  EXPECT_EQ(b.bytes().data(), data.data());
  auto o = b.to_owned();
  EXPECT_TRUE(o.is_owned());
  EXPECT_NE(o.bytes().data(), data.data());
  EXPECT_EQ(std::move(o).into_vec(), data);
}

// A changed signature in one of these types fails here by name and not deep inside a template that
// uses it.
static_assert(Key<U64> && Key<U8> && Key<I64> && Key<Bool> && Key<ByteString> && Key<Str> && Key<Unit> &&
              Key<ByteArray<32>>);
static_assert(Value<U64> && Value<Str>);

}  // namespace
}  // namespace vorn
