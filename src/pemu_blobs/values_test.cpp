// Tests of the blob identifiers beside Hash (formats, hash-and-format pairs, hash sequences) and of tag names
// and temporary tags.
#include <gtest/gtest.h>

#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/hashseq.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs {
namespace {

// Compares the text and byte forms of hashes, hash-and-format pairs, hash sequences and tags with
// expected values built here, and decodes bytes back to the value they came from. Hashes are made
// of one byte repeated 32 times, so an expected encoding can be written as a fill. The temporary
// tag test records releases in a shared Counter, and its scopes must close before the count is
// read, because a release happens on destruction.
Hash filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return Hash(a);
}

TEST(BlobIdentifiers, TextForms) {
  const Hash h = filled(0xab);
  const std::string hex(32 * 2, 'a');
  EXPECT_EQ(Hash().debug(), "Hash(" + std::string(64, '0') + ")");
  EXPECT_EQ(h.fmt_short(), h.to_hex().substr(0, 10));
  EXPECT_EQ(HashAndFormat::raw(h).to_string(), h.to_hex());
  EXPECT_EQ(HashAndFormat::hash_seq(h).to_string(), "s" + h.to_hex());
  // One format letter plus 64 hex digits; the raw form has no prefix, so the two forms already
  // differ in length.
  EXPECT_EQ(HashAndFormat::hash_seq(h).to_string().size(), 65u);
  EXPECT_EQ(HashAndFormat::raw(h).debug(), "(" + h.to_hex() + ", Raw)");
  EXPECT_EQ(HashAndFormat::hash_seq(h).debug(), "(" + h.to_hex() + ", HashSeq)");
  EXPECT_EQ(debug(BlobFormat::HashSeq), "HashSeq");
}

TEST(BlobIdentifiers, SerialisedForms) {
  const Hash h = filled(7);
  base::codec::Writer w;
  HashAndFormat::hash_seq(h).encode(w);
  // The hash comes first and the format number last: 32 bytes of 7, then 1 for HashSeq, 33 bytes
  // in total.
  std::vector<uint8_t> want(32, 7);
  want.push_back(1);
  EXPECT_EQ(w.buf(), want);
  uint8_t fixed[33];
  ASSERT_TRUE(HashAndFormat::hash_seq(h).encode_into(fixed));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), fixed));
  // One byte short of the 33 needed, so encode_into must report failure.
  uint8_t small[32];
  EXPECT_FALSE(HashAndFormat::raw(h).encode_into(small));
  base::codec::Reader r(want);
  EXPECT_EQ(HashAndFormat::decode(r).value(), HashAndFormat::hash_seq(h));
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<BlobFormat> want;
  };
  // The format is a varint, seven bits per byte, low bits first. Padded forms are accepted: 0x81
  // 0x80 0x80 0x80 0x00 is still 1. Refused are unknown values such as 2, input ending on a
  // continuation byte, a fifth byte of 0x10 (bit 32), and a sixth byte even where the value would
  // be 0.
  const Case cases[] = {{{0}, BlobFormat::Raw},
                        {{1}, BlobFormat::HashSeq},
                        {{0x80, 0x00}, BlobFormat::Raw},
                        {{0x81, 0x80, 0x80, 0x80, 0x00}, BlobFormat::HashSeq},
                        {{2}, std::nullopt},
                        {{0x80}, std::nullopt},
                        {{}, std::nullopt},
                        {{0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},
                        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt}};
  for (const Case& c : cases) {
    base::codec::Reader cr(c.bytes);
    auto f = decode_blob_format(cr);
    EXPECT_EQ(f.has_value(), c.want.has_value());
    if (f && c.want) {
      EXPECT_EQ(*f, *c.want);
    }
  }
  // One byte less than a hash, so decoding fails before any format is read.
  std::vector<uint8_t> short_hash(31, 0);
  base::codec::Reader sr(short_hash);
  EXPECT_FALSE(HashAndFormat::decode(sr).has_value());
}

TEST(HashSeq, Elements) {
  EXPECT_TRUE(HashSeq::try_from(hashweave::Bytes()).value().empty());
  // 33 is not a multiple of the 32-byte hash size.
  EXPECT_EQ(HashSeq::try_from(hashweave::Bytes::copy_from(std::vector<uint8_t>(33))).error(), "invalid hash sequence");
  std::vector<uint8_t> two(32, 1);
  two.insert(two.end(), 32, 2);
  hashweave::Bytes bytes = hashweave::Bytes::copy_from(two);
  HashSeq seq = HashSeq::try_from(bytes).value();
  EXPECT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq.get(1), filled(2));
  EXPECT_EQ(seq.get(2), std::nullopt);
  auto it = seq.iter();
  EXPECT_EQ(it.next(), filled(1));
  EXPECT_EQ(it.next(), filled(2));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(seq.bytes().data(), bytes.data());  // shared, not copied
}

TEST(Tag, Forms) {
  struct Case {
    Tag tag;
    std::string display, debug;
    std::vector<uint8_t> encoded;
  };
  const uint8_t ff00[] = {0xff, 0x00};
  // The encoding is a length followed by the raw bytes. Display quotes text without escaping it
  // and falls back to hex for ff00, which is not valid UTF-8; debug escapes instead.
  const Case cases[] = {
      {Tag("dc/file/x"), "\"dc/file/x\"", "Tag(b\"dc/file/x\")", {9, 'd', 'c', '/', 'f', 'i', 'l', 'e', '/', 'x'}},
      {Tag::from_bytes(ff00), "ff00", "Tag(b\"\\xff\\x00\")", {2, 0xff, 0x00}},
      {Tag(), "\"\"", "Tag(b\"\")", {0}},
      {Tag("a\"b\n"), "\"a\"b\n\"", "Tag(b\"a\\\"b\\n\")", {4, 'a', '"', 'b', '\n'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tag.to_string(), c.display);
    EXPECT_EQ(c.tag.debug(), c.debug);
    base::codec::Writer w;
    c.tag.encode(w);
    EXPECT_EQ(w.buf(), c.encoded);
    base::codec::Reader r(c.encoded);
    EXPECT_EQ(Tag::decode(r).value(), c.tag);
  }
  EXPECT_LT(Tag("a"), Tag("ab"));
  // The prefix promises five bytes but only one follows.
  std::vector<uint8_t> lying = {5, 'a'};
  base::codec::Reader r(lying);
  EXPECT_FALSE(Tag::decode(r).has_value());
}

struct Counter : TagDrop {
  std::vector<HashAndFormat> dropped;
  void on_drop(const HashAndFormat& v) override { dropped.push_back(v); }
};

TEST(TempTag, ReleasesOnceUnlessLeaked) {
  auto counter = std::make_shared<Counter>();
  const HashAndFormat v = HashAndFormat::raw(filled(3));
  {
    TempTag t(v, counter);
    // Both objects end with this scope, yet one release is expected: the moved-from tag must stay
    // silent.
    TempTag moved = std::move(t);
    EXPECT_EQ(moved.debug(), "TempTag { inner: " + v.debug() + " }");
  }
  EXPECT_EQ(counter->dropped, std::vector<HashAndFormat>{v});
  {
    TempTag t(v, counter);
    t.leak();
  }
  EXPECT_EQ(counter->dropped.size(), 1u);
  // The link does not keep its target alive; a tag outliving it releases nothing.
  TempTag orphan(v, counter);
  // Expiry after the reset shows that the orphan tag holds no owning pointer.
  std::weak_ptr<Counter> weak = counter;
  counter.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace pemu::blobs
