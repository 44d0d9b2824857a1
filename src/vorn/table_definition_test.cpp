// Stored table definitions: the worked example, round trips, the checks made at open, damaged bytes.
#include "vorn/table_definition.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/tuple.hpp"

namespace vorn {
namespace {

using page_store_number = tree_store::page_store::PageNumber;

// A stand-in with the shape of the allocator-state system table's key.
struct AllocatorStateKeyShape {
  using value_type = std::span<const uint8_t, 5>;
  // A fixed width of 5 makes the encoder write flag 1 followed by 05 00 00 00.
  static Width fixed_width() { return 5; }
  static Bytes as_bytes(value_type v) { return v; }
  static std::expected<value_type, StorageError> from_bytes(Bytes b) {
    // The size must be tested before first<5>(), which requires at least five bytes.
    if (b.size() != 5) return std::unexpected(StorageError::corrupted("width"));
    return b.first<5>();
  }
  static TypeName type_name() { return TypeName::internal("vorn::AllocatorStateKey"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Goes through from_parts so that tests can store alignments other than 1, which create cannot
// produce. The fields must fit their 32-bit limits, because the result is dereferenced.
InternalTableDefinition parts(TableKind kind, std::optional<BtreeHeader> root, uint64_t length, Width kw, Width vw,
                              uint64_t ka, uint64_t va, TypeName k, TypeName v) {
  auto d = InternalTableDefinition::from_parts(kind, root, length, kw, vw, ka, va, std::move(k), std::move(v));
  EXPECT_TRUE(d.has_value());
  return *d;
}

// The total is 64 fixed bytes, 24 for the key name (one classification byte and 23 characters) and
// 6 for the value name (one and 5).
TEST(TableDefinition, AllocatorStateWorkedExampleIs94Bytes) {
  auto def = InternalTableDefinition::create<AllocatorStateKeyShape, ByteString>(TableKind::Normal, std::nullopt, 0);
  ASSERT_TRUE(def.has_value());
  // The groups follow the stored order: kind, length, root flag, empty header, key width, value
  // width, both alignments, key name length, then the two names. 0x18 is 24, which counts the key
  // name's classification byte.
  const std::vector<uint8_t> want = concat({
      {0x03},
      std::vector<uint8_t>(8, 0),
      {0x00},
      std::vector<uint8_t>(32, 0),
      {0x01, 0x05, 0x00, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00},
      {0x18, 0x00, 0x00, 0x00},
      {0x01},
      text("vorn::AllocatorStateKey"),
      {0x01},
      text("&[u8]"),
  });
  // Checks the handwritten bytes themselves, so a slip in the table above shows up here and not as
  // an encoder mismatch.
  ASSERT_EQ(want.size(), 94u);
  EXPECT_EQ(def->as_bytes(), want);
  // Decoding starts from the handwritten bytes, not from the encoder's output, so matching
  // mistakes in both directions cannot cancel out.
  auto back = InternalTableDefinition::from_bytes(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *def);
  EXPECT_FALSE(back->root().has_value());
  EXPECT_EQ(back->key_width(), Width(5));
  EXPECT_EQ(back->value_width(), std::nullopt);
  EXPECT_TRUE((back->check_match<AllocatorStateKeyShape, ByteString>(TableKind::Normal, "allocator_state")));
}

TEST(TableDefinition, RoundTrips) {
  using PN = page_store_number;
  // The values push header fields to their extremes, including all-ones checksums and lengths, so
  // that a field cut short or shifted in the encoding would not survive the round trip.
  const BtreeHeader roots[] = {
      {PN{0xFFFFF, 0xFFFFF, 0}, ~tree_store::page_store::u128{0}, UINT64_MAX},
      {PN{0xFFFFF, 0xFFFFF >> 5, 5}, 12345, 7},
      {PN{0xFFFFF, 0, 20}, 1, 0},
      {PN{0xFFFFF, 0xFFFFF >> 31, 31}, 0, 1},  // largest stored order
      {PN{3, 17, 0}, tree_store::page_store::u128{0xDEADBEEF} << 64, 42},
  };
  std::vector<InternalTableDefinition> defs;
  // The definition's length repeats the header's length. The first root makes it UINT64_MAX, which
  // is allowed because the entry count has a 64-bit field and is not held to MAX_FIELD.
  for (const auto& r : roots)
    defs.push_back(parts(TableKind::Normal, r, r.length, 8, std::nullopt, 1, 1, U64::type_name(), Str::type_name()));
  defs.push_back(parts(TableKind::Multimap, roots[1], 99, std::nullopt, 40, 1, 1, ByteString::type_name(),
                       Tuple<U64, ByteArray<32>>::type_name()));
  // Widths of 0 must come back as present, not absent. Alignments 8 and 2 must survive too:
  // decoding keeps them, and only the check at open refuses them.
  defs.push_back(parts(TableKind::Normal, std::nullopt, 0, 0, 0, 8, 2, Unit::type_name(), TypeName::create("")));
  defs.push_back(*InternalTableDefinition::create<Tuple<ByteArray<32>, ByteString, ByteArray<32>>,
                                                  Tuple<U64, ByteString>>(TableKind::Normal, std::nullopt, 0));
  for (const auto& d : defs) {
    const auto bytes = d.as_bytes();
    EXPECT_EQ(bytes.size(), 64 + d.key_type().to_bytes().size() + d.value_type().to_bytes().size());
    auto back = InternalTableDefinition::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Both directions are compared. The bytes match exactly here because they came from as_bytes,
    // which writes flags as 0 or 1 and zeros for absent fields.
    EXPECT_EQ(*back, d);
    EXPECT_EQ(back->as_bytes(), bytes);
  }
  // The smallest well-formed definition: two empty names.
  const auto smallest = defs[6].as_bytes();
  // Entry 6 is the one with the Unit key and the empty value name: 64 fixed bytes, 3 for "()" with
  // its classification byte and 1 for the empty name, 68 in all.
  EXPECT_EQ(smallest.size(), 66u - 0 + 2);  // "()" is two bytes of name
  auto tiny = parts(TableKind::Normal, std::nullopt, 0, 0, 0, 1, 1, TypeName::create(""), TypeName::create(""));
  // Two empty names leave one classification byte each, so this is exactly the minimum from_bytes
  // accepts; one byte less is rejected as too short.
  EXPECT_EQ(tiny.as_bytes().size(), 66u);
  EXPECT_TRUE(InternalTableDefinition::from_bytes(tiny.as_bytes()).has_value());
}

TEST(TableDefinition, EmptyTableAndFlagBytes) {
  auto def = *InternalTableDefinition::create<U64, Str>(TableKind::Normal, std::nullopt, 0);
  auto bytes = def.as_bytes();
  // Bytes 1 to 8 are the length, 9 is the root flag and 10 to 41 are the header, so all of them
  // are zero for an empty table.
  for (size_t i = 1; i <= 41; ++i) EXPECT_EQ(bytes[i], 0) << i;
  auto back = *InternalTableDefinition::from_bytes(bytes);
  EXPECT_FALSE(back.root().has_value());
  EXPECT_EQ(back.length(), 0u);

  // Any non-zero flag byte reads as present.
  bytes[9] = 7;
  // Byte 47 is the value width flag. Str has no fixed width, so the four bytes after it are still
  // zero and the width reads back as present with value 0. In the same way the root becomes a
  // header decoded from zeros.
  bytes[47] = 0x80;
  auto flagged = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(flagged.has_value());
  EXPECT_TRUE(flagged->root().has_value());
  EXPECT_EQ(flagged->value_width(), Width(0));

  // Kind byte 4 is a multimap table; root and length written back by the table tree survive.
  def.set_root(BtreeHeader{page_store_number{1, 2, 0}, 3, 4});
  def.set_length(4);
  auto multimap_bytes = def.as_bytes();
  // Only the kind byte changes, which shows that the root and length decode the same way for both
  // kinds.
  multimap_bytes[0] = 4;
  auto mm = InternalTableDefinition::from_bytes(multimap_bytes);
  ASSERT_TRUE(mm.has_value());
  EXPECT_EQ(mm->kind(), TableKind::Multimap);
  EXPECT_EQ(mm->root(), def.root());
  EXPECT_EQ(mm->length(), 4u);
}

// One row of the check table: `check` runs check_match for a fixed pair of types, an empty `want`
// means the check must succeed, and `message` is compared only when an error is expected.
struct MatchCase {
  std::string what;
  InternalTableDefinition stored;
  TableKind asked;
  std::function<std::expected<void, TableError>(const InternalTableDefinition&, TableKind)> check;
  std::optional<TableErrorKind> want;
  std::string message;
};

TEST(TableDefinition, CheckMatchOrderAndMessages) {
  const auto u64_str = *InternalTableDefinition::create<U64, Str>(TableKind::Normal, std::nullopt, 0);
  const auto multimap = *InternalTableDefinition::create<U64, Str>(TableKind::Multimap, std::nullopt, 0);
  // The arguments serve only to name the types K and V; their values are unused. The returned
  // lambda captures nothing and so fits the std::function member of MatchCase.
  auto as = [](auto k, auto v) {
    using K = decltype(k);
    using V = decltype(v);
    return [](const InternalTableDefinition& d, TableKind kind) { return d.check_match<K, V>(kind, "t"); };
  };
  // The name is built from raw stored bytes to get the old spelling. Widths 32 and 8 equal those
  // of ByteArray<32> and U64, so whether this row passes rests on the name being accepted.
  const auto legacy_array = parts(TableKind::Normal, std::nullopt, 0, 32, 8, 1, 1,
                                  *TypeName::from_bytes(concat({{1}, text("[u8;32]")})), U64::type_name());
  // Several rows are wrong in two ways at once to pin the order of checks: the multimap row also
  // has different types, and the key alignment row asks for types whose names differ as well. Only
  // the earlier failure may be reported.
  const MatchCase cases[] = {
      {"same types", u64_str, TableKind::Normal, as(U64{}, Str{}), std::nullopt, ""},
      {"multimap opened as normal, types differ too", multimap, TableKind::Normal, as(ByteString{}, U8{}),
       TableErrorKind::TableIsMultimap, "t is a multimap table"},
      {"normal opened as multimap", u64_str, TableKind::Multimap, as(U64{}, Str{}), TableErrorKind::TableIsNotMultimap,
       "t is not a multimap table"},
      {"key alignment before names",
       parts(TableKind::Normal, std::nullopt, 0, 8, std::nullopt, 8, 1, U64::type_name(), Str::type_name()),
       TableKind::Normal, as(ByteString{}, U8{}), TableErrorKind::TypeDefinitionChanged,
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)"},
      {"value alignment",
       parts(TableKind::Normal, std::nullopt, 0, 8, std::nullopt, 1, 2, U64::type_name(), Str::type_name()),
       TableKind::Normal, as(U64{}, Str{}), TableErrorKind::TypeDefinitionChanged,
       "Current definition of &str does not match stored definition (width=None, alignment=2)"},
      {"key type differs: the stored names are reported", u64_str, TableKind::Normal, as(I64{}, Str{}),
       TableErrorKind::TableTypeMismatch, "t has key type u64 and value type &str"},
      {"value type differs", u64_str, TableKind::Normal, as(U64{}, ByteString{}), TableErrorKind::TableTypeMismatch,
       "t has key type u64 and value type &str"},
      {"stored key width with a variable type of the same name",
       parts(TableKind::Normal, std::nullopt, 0, 8, std::nullopt, 1, 1, ByteString::type_name(), Str::type_name()),
       TableKind::Normal, as(ByteString{}, Str{}), TableErrorKind::TypeDefinitionChanged,
       "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
      {"value width differs",
       parts(TableKind::Normal, std::nullopt, 0, 8, 4, 1, 1, U64::type_name(), Str::type_name()), TableKind::Normal,
       as(U64{}, Str{}), TableErrorKind::TypeDefinitionChanged,
       "Current definition of &str does not match stored definition (width=Some(4), alignment=1)"},
      {"legacy array name accepted", legacy_array, TableKind::Normal, as(ByteArray<32>{}, U64{}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The encoded form is kept to show that a check, passed or failed, leaves the stored
    // definition as it was.
    const auto before = c.stored.as_bytes();
    auto r = c.check(c.stored, c.asked);
    EXPECT_EQ(c.stored.as_bytes(), before);
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.want);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The untyped check alone.
  EXPECT_TRUE(u64_str.check_match_untyped(TableKind::Normal, "t").has_value());
  EXPECT_EQ(multimap.check_match_untyped(TableKind::Normal, "t").error().kind(), TableErrorKind::TableIsMultimap);
}

// Only type_name throws, so a failure can come from nowhere else in the type.
struct ThrowingName {
  using value_type = int;
  static Width fixed_width() { return 1; }
  static std::array<uint8_t, 1> as_bytes(int) { return {0}; }
  static std::expected<int, StorageError> from_bytes(Bytes) { return 0; }
  static TypeName type_name() { throw std::runtime_error("no name today"); }
};

struct HugeWidth {
  using value_type = int;
  // 2^32 is one more than MAX_FIELD, the smallest width that does not fit.
  static Width fixed_width() { return uint64_t{1} << 32; }
  static std::array<uint8_t, 1> as_bytes(int) { return {0}; }
  static std::expected<int, StorageError> from_bytes(Bytes) { return 0; }
  static TypeName type_name() { return TypeName::create("Huge"); }
};

TEST(TableDefinition, CallerTypeFailuresAndOversizedFieldsAreErrors) {
  // The exception must not escape create. type_facts turns it into a storage error whose text
  // joins the operation's description and the exception's message.
  auto created = InternalTableDefinition::create<ThrowingName, U64>(TableKind::Normal, std::nullopt, 0);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), TableErrorKind::Storage);
  EXPECT_EQ(created.error().to_string(), "Storage backend error: describing a table's types failed: no name today");

  const auto def = *InternalTableDefinition::create<U64, U64>(TableKind::Normal, std::nullopt, 0);
  // Kind and alignments match here, so check_match_untyped passes and the type's own failure is
  // what comes back. With the wrong kind, the kind error would win.
  auto checked = def.check_match<U64, ThrowingName>(TableKind::Normal, "t");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), TableErrorKind::Storage);

  auto huge = InternalTableDefinition::create<HugeWidth, U64>(TableKind::Normal, std::nullopt, 0);
  ASSERT_FALSE(huge.has_value());
  // storage() returns a pointer, so it has to be tested before the next line follows it.
  ASSERT_NE(huge.error().storage(), nullptr);
  EXPECT_EQ(huge.error().storage()->kind(), StorageError::ValueTooLarge);
  // An oversized alignment can only be tried through from_parts, because create always passes 1.
  EXPECT_FALSE(InternalTableDefinition::from_parts(TableKind::Normal, std::nullopt, 0, 1, 1, uint64_t{1} << 32, 1,
                                                   U64::type_name(), U64::type_name())
                   .has_value());
}

TEST(TableDefinition, MalformedBytesAreCorrupted) {
  // This is 73 bytes: 64 fixed, 4 for "u64" and 5 for "&str", each with its classification byte.
  // The offsets used in the cases below depend on these sizes.
  const auto good = InternalTableDefinition::create<U64, Str>(TableKind::Normal, std::nullopt, 0)->as_bytes();
  // Overwrites bytes in a copy and never grows it, so `at` plus the patch size must stay within
  // `good`.
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
  };
  const std::vector<uint8_t> name_len_zero = with(60, {0, 0, 0, 0});
  // The key name length becomes 9, all the name bytes there are, which leaves none for the value
  // name. This is the first length past the valid range.
  const std::vector<uint8_t> name_len_all = with(60, {static_cast<uint8_t>(good.size() - 64), 0, 0, 0});
  // Tests that a length of 0xFFFFFFFF is refused by comparison before it is used to slice the
  // names.
  const std::vector<uint8_t> name_len_huge = with(60, {0xFF, 0xFF, 0xFF, 0xFF});
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  // Offset 64 is the key name's classification byte, and 64 + 4 is the value name's, right after
  // the four bytes of "u64". The last case appends a lone UTF-8 lead byte, which joins the value
  // name because that name runs to the end.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 63)},
      {"fixed part only", std::vector<uint8_t>(good.begin(), good.begin() + 64)},
      {"kind 0", with(0, {0})},
      {"legacy kind 1", with(0, {1})},
      {"legacy kind 2", with(0, {2})},
      {"kind 5", with(0, {5})},
      {"key name length 0", name_len_zero},
      {"key name runs to the end, no value name", name_len_all},
      {"key name length past the end", name_len_huge},
      {"key name classification 0", with(64, {0})},
      {"value name classification 9", with(64 + 4, {9})},
      {"value name not UTF-8", concat({good, {0xC3}})},
  };
  for (const auto& c : cases) {
    auto r = InternalTableDefinition::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Corrupted) << c.what;
  }
}

TEST(TableDefinition, TruncationAndByteFlipSweepsNeverCrash) {
  const std::vector<std::vector<uint8_t>> originals = {
      InternalTableDefinition::create<AllocatorStateKeyShape, ByteString>(TableKind::Normal, std::nullopt, 0)
          ->as_bytes(),
      parts(TableKind::Multimap, BtreeHeader{page_store_number{9, 8, 2}, 77, 5}, 12, std::nullopt, 40, 1, 1,
            Str::type_name(), Tuple<U64, ByteArray<32>>::type_name())
          .as_bytes(),
  };
  // The counters guard against a sweep that proves nothing: by the end, some inputs must have been
  // rejected and some parsed.
  size_t corrupted = 0, parsed = 0;
  auto probe = [&](const std::vector<uint8_t>& bytes, size_t key_name_end) {
    auto copy = std::make_unique<uint8_t[]>(bytes.size());  // exact size, so overreads are caught
    std::copy(bytes.begin(), bytes.end(), copy.get());
    auto r = InternalTableDefinition::from_bytes(Bytes(copy.get(), bytes.size()));
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
      ++corrupted;
      return;
    }
    ++parsed;
    // This holds only if from_bytes refused every input that had no bytes left for the value name.
    EXPECT_GT(bytes.size(), key_name_end);  // a value name of at least one byte follows the key name
    // Definitions are compared here, not bytes. A flag flipped from 0 to 0x40 parses as present
    // but is written back as 1, so the bytes may differ while the meaning stays the same.
    auto again = InternalTableDefinition::from_bytes(r->as_bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  };
  for (const auto& original : originals) {
    // Reading only the low byte of the length is enough, as both key names are shorter than 256
    // bytes. The first original gives 64 + 24 = 88.
    const size_t key_name_end = 64 + original[60];
    for (size_t len = 0; len < original.size(); ++len) {
      std::vector<uint8_t> cut(original.begin(), original.begin() + len);
      // A cut at key_name_end itself still has to fail: for the first original, 88 bytes hold the
      // whole key name but no classification byte for the value name.
      if (len <= key_name_end) {
        auto r = InternalTableDefinition::from_bytes(cut);
        ASSERT_FALSE(r.has_value()) << len;
        EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
      }
      // For a short cut the function passes its own length as the limit, so EXPECT_GT in probe
      // would fail if such a cut ever parsed.
      probe(cut, len <= key_name_end ? len : key_name_end);
    }
    // Each byte is damaged alone, with single-bit masks and with all bits inverted. Damage to an
    // alignment still parses, since from_bytes accepts any value there, while damage to the kind
    // byte is rejected.
    for (size_t i = 0; i < original.size(); ++i)
      for (uint8_t mask : {0x01, 0x02, 0x40, 0x80, 0xFF}) {
        auto flipped = original;
        flipped[i] ^= mask;
        // The end of the key name is worked out again from the flipped bytes, because the flip may
        // have hit the length at byte 60. A flip in the length's higher bytes needs no care: in
        // the first original it gives at least 24 + 256 against 30 name bytes, and is rejected.
        probe(flipped, 64 + flipped[60]);
      }
  }
  EXPECT_GT(corrupted, 0u);
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace vorn
