// Tests of the stream's item and error types: display texts, I/O conversions and serialised forms.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "hashweave/stream.hpp"
#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

// Each row pairs a decode error with its display text and with the kind and text of the I/O error
// it converts to. The two texts differ for the mismatches, which convert to a level and block, or
// a byte offset.
TEST(StreamErrors, TextsAndIoConversions) {
  struct Case {
    DecodeError error;
    std::string text;
    IoErrorKind io_kind;
    std::string io_text;
  };
  // Block is the node plus one and offset is the chunk times 1024: node 11 gives block 12, chunk 5
  // gives 5120.
  const Case cases[] = {
      {DecodeError::parent_not_found(TreeNode(7)), "ParentNotFound(TreeNode(7))", IoErrorKind::UnexpectedEof,
       "ParentNotFound(TreeNode(7))"},
      {DecodeError::leaf_not_found(ChunkNum(3)), "LeafNotFound(3)", IoErrorKind::UnexpectedEof, "LeafNotFound(3)"},
      {DecodeError::parent_hash_mismatch(TreeNode(11)), "ParentHashMismatch(TreeNode(11))", IoErrorKind::InvalidData,
       "parent hash mismatch (level 2, block 12)"},
      {DecodeError::leaf_hash_mismatch(ChunkNum(5)), "LeafHashMismatch(5)", IoErrorKind::InvalidData,
       "leaf hash mismatch (offset 5120)"},
      {DecodeError::io(IoError(IoError::BrokenPipe)), "Io(broken pipe)", IoErrorKind::BrokenPipe, "broken pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    IoError io = c.error.to_io_error();
    EXPECT_EQ(io.kind(), c.io_kind) << c.text;
    EXPECT_EQ(io.message(), c.io_text);
  }
  // Only an end of stream becomes "not found".
  EXPECT_EQ(DecodeError::maybe_parent_not_found(IoError(IoError::UnexpectedEof), TreeNode(1)).kind(),
            DecodeErrorKind::ParentNotFound);
  EXPECT_EQ(DecodeError::maybe_leaf_not_found(IoError(IoError::UnexpectedEof), ChunkNum(1)).kind(),
            DecodeErrorKind::LeafNotFound);
  // A refused read is not an end of stream, so the error keeps kind Io and the chunk number passed
  // in does not show up as "not found".
  DecodeError other = DecodeError::maybe_leaf_not_found(IoError(IoError::PermissionDenied), ChunkNum(1));
  EXPECT_EQ(other.kind(), DecodeErrorKind::Io);
  ASSERT_NE(other.cause(), nullptr);
  EXPECT_EQ(other.cause()->message(), "permission denied");
  EXPECT_EQ(EncodeError::size_mismatch().message(), "SizeMismatch");
  EXPECT_EQ(EncodeError::leaf_write(ChunkNum(9)).message(), "LeafWrite(9)");
  // An encoder mismatch converts to the same wording as the decoder's: node 1 is block 2.
  EXPECT_EQ(EncodeError::parent_hash_mismatch(TreeNode(1)).to_io_error().message(),
            "parent hash mismatch (level 1, block 2)");
}

TEST(StreamErrors, SerialisedForms) {
  struct Case {
    EncodeError error;
    std::vector<uint8_t> bytes;
  };
  // The first byte is the enumerator's position, so reordering EncodeErrorKind would change the
  // serialised form. Node 300 needs two varint bytes: its low seven bits, 0x2c, with the
  // continuation bit give 0xac, then 300 >> 7 = 2.
  const Case cases[] = {
      {EncodeError::parent_hash_mismatch(TreeNode(300)), {0, 0xac, 0x02}},
      {EncodeError::leaf_hash_mismatch(ChunkNum(1)), {1, 1}},
      {EncodeError::parent_write(TreeNode(0)), {2, 0}},
      {EncodeError::leaf_write(ChunkNum(2)), {3, 2}},
      {EncodeError::size_mismatch(), {4}},
      {EncodeError::io(IoError(IoError::NotFound, "gone")), {5, 4, 'g', 'o', 'n', 'e'}},
  };
  for (const Case& c : cases) {
    base::codec::Writer w;
    c.error.encode(w);
    EXPECT_EQ(w.buf(), c.bytes) << c.error.message();
    base::codec::Reader r(c.bytes);
    auto back = EncodeError::decode(r);
    ASSERT_TRUE(back.has_value());
    // For the Io row this equality compares message texts and not I/O kinds, so NotFound going in
    // and Other coming out still match; the kind is checked separately below.
    EXPECT_EQ(*back, c.error);
    EXPECT_TRUE(r.empty());
  }
  // An I/O error comes back as kind other with its text.
  std::vector<uint8_t> io = cases[5].bytes;
  // Index 5 is the Io row of the table; a row inserted before it would shift this.
  base::codec::Reader r(io);
  EXPECT_EQ(EncodeError::decode(r)->io_error()->kind(), IoErrorKind::Other);
  // In turn: an index past the last variant, 5; a parent mismatch with no node after it; a text
  // that claims nine bytes where one follows.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{6}, std::vector<uint8_t>{0}, std::vector<uint8_t>{5, 9, 'x'}}) {
    base::codec::Reader br(bad);
    EXPECT_FALSE(EncodeError::decode(br).has_value());
  }

  // The halves get different fills so that swapped left and right hashes would change the expected
  // bytes.
  Hash l{}, rh{};
  l.fill(0x11);
  rh.fill(0x22);
  WeaveContentItem parent{ParentItem{TreeNode(5), {l, rh}}};
  base::codec::Writer w;
  parent.encode(w);
  std::vector<uint8_t> want = {0, 2, 5};
  want.insert(want.end(), 32, 0x11);
  want.insert(want.end(), 32, 0x22);
  EXPECT_EQ(w.buf(), want);
  WeaveContentItem leaf{Leaf{1024, Bytes::copy_from(std::vector<uint8_t>{1, 2, 3})}};
  base::codec::Writer lw;
  leaf.encode(lw);
  // Offset 1024 is 8 << 7, so its varint is 0x80 (seven zero bits and the continuation bit), then
  // 0x08; the 3 after it is the data length.
  EXPECT_EQ(lw.buf(), (std::vector<uint8_t>{1, 0x80, 0x08, 3, 1, 2, 3}));
  for (const WeaveContentItem& item : {parent, leaf}) {
    base::codec::Writer iw;
    item.encode(iw);
    base::codec::Reader ir(iw.buf());
    EXPECT_EQ(WeaveContentItem::decode(ir).value(), item);
  }
  // The encoder's items: variant index, then the same payloads.
  const EncodedItem encoded[] = {EncodedItem{EncodedItem::Size{70000}}, EncodedItem{*parent.parent()},
                                 EncodedItem{*leaf.leaf()}, EncodedItem{EncodeError::leaf_hash_mismatch(ChunkNum(4))},
                                 EncodedItem{EncodedItem::End{}}};
  for (size_t i = 0; i < std::size(encoded); ++i) {
    base::codec::Writer ew;
    encoded[i].encode(ew);
    // The array lists the items in the order of the variant's alternatives, so the position i is
    // also the expected index byte.
    EXPECT_EQ(ew.buf()[0], i);
    base::codec::Reader er(ew.buf());
    EXPECT_EQ(EncodedItem::decode(er).value(), encoded[i]);
    EXPECT_TRUE(er.empty());
  }
  // A leaf whose length runs past the input, a parent that is not a pair.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{1, 0, 0xff, 0xff, 0x03, 1}, std::vector<uint8_t>{0, 3, 5}}) {
    // The leaf's length bytes ff ff 03 decode to 127 + (127 << 7) + (3 << 14) = 65535, with a
    // single byte behind them; the parent has count 3 instead of 2.
    base::codec::Reader br(bad);
    EXPECT_FALSE(WeaveContentItem::decode(br).has_value());
  }
}

// The asynchronous step over the in-memory pipe: two blobs back to back, the reader handed back between them.
TEST(StreamAsync, TwoBlobsOnOneReader) {
  // 30000 bytes exceed one 16384-byte group, so the first stream has a parent and two leaves; 700
  // bytes fit in a lone leaf.
  std::vector<uint8_t> a = testing::random_bytes(30000, 1), b = testing::random_bytes(700, 2);
  PreOrderMemOutboard oa = PreOrderMemOutboard::create(a, BlockSize::standard());
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(b, BlockSize::standard());
  std::vector<uint8_t> stream = encode_ranges_to_vec(MemReader(a), oa, ChunkRanges::all().ref()).first;
  std::vector<uint8_t> second = encode_ranges_to_vec(MemReader(b), ob, ChunkRanges::all().ref()).first;
  stream.insert(stream.end(), second.begin(), second.end());

  asio::io_context io;
  std::vector<uint64_t> sizes;
  std::vector<std::vector<uint8_t>> blobs;
  bool finished = false;
  // The coroutine uses the captures through this closure, so run and the locals it refers to must
  // outlive io.run().
  auto run = [&]() -> asio::awaitable<void> {
    std::unique_ptr<ExactReader> reader = std::make_unique<BytesExactReader>(Bytes::copy_from(stream));
    for (const Hash& root : {oa.root, ob.root}) {
      auto size = co_await read_size_header(*reader);
      EXPECT_TRUE(size.has_value());
      sizes.push_back(*size);
      // The decoder takes ownership of the reader, which stays null here until finish() returns
      // it; the size must be read first because the tree is built from it.
      ResponseDecoder dec(root, ChunkRanges::all(), WeaveTree(*size, BlockSize::standard()), std::move(reader));
      std::vector<uint8_t> got;
      // The outer optional is empty once the blob is complete; the inner expected holds an item or
      // the error.
      while (auto item = co_await dec.next()) {
        EXPECT_TRUE(item->has_value());
        // EXPECT does not stop the coroutine, and ASSERT cannot be used in one because it expands
        // to a plain return, so the loop leaves by hand before the item is dereferenced.
        if (!item->has_value()) break;
        if (const Leaf* l = (*item)->item().leaf()) got.insert(got.end(), l->data.span().begin(), l->data.span().end());
      }
      blobs.push_back(std::move(got));
      reader = dec.finish();
    }
    EXPECT_FALSE((co_await reader->read_exact(1)).has_value());  // nothing after the second blob
    finished = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  // A detached coroutine's exception is dropped silently, so this flag is what shows that the body
  // ran to its end.
  EXPECT_TRUE(finished);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{30000, 700}));
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0], a);
  EXPECT_EQ(blobs[1], b);
}

}  // namespace
}  // namespace hashweave
