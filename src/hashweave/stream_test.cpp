// Tests of verified streams: the stream layout of the documented examples, encoder and decoder agreeing on
// every size and range, flips and cuts reported at the item that holds them, and damaged stored data.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <random>

#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"
#include "base/work_pool.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::B4;
using testing::chunks;

using testing::decode_async;
using testing::decode_sync;
using testing::Decoded;
using testing::encode_items;
using testing::join_leaves;
using testing::random_bytes;

// A stored blob: its data, outboard and the stream of some ranges.
struct Blob {
  std::vector<uint8_t> data;
  PreOrderMemOutboard outboard;
  explicit Blob(std::vector<uint8_t> d) : data(std::move(d)), outboard(PreOrderMemOutboard::create(data, B4)) {}
  std::vector<uint8_t> stream(const ChunkRanges& ranges) const {
    auto [bytes, error] = encode_ranges_to_vec(MemReader(data), outboard, ranges.ref());
    EXPECT_FALSE(error.has_value());
    return bytes;
  }
};

// The shape of a stream: a parent's node, or a leaf's offset and length.
struct Shape {
  bool parent;
  uint64_t value;  // node, or offset
  uint64_t len = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return s.parent ? os << "P" << s.value : os << "L" << s.value << "+" << s.len;
}
std::vector<Shape> shapes(const std::vector<WeaveContentItem>& items) {
  std::vector<Shape> out;
  for (const auto& i : items) {
    if (i.parent())
      out.push_back({true, i.parent()->node.value});
    else
      out.push_back({false, i.leaf()->offset, i.leaf()->data.size()});
  }
  return out;
}

TEST(Stream, DocumentedExamples) {
  struct Case {
    uint64_t size;
    ChunkRanges ranges;
    std::vector<Shape> want;
  };
  const Case cases[] = {
      {10240, ChunkRanges::all(), {{false, 0, 10240}}},
      {10240, chunks(2, 3), {{true, 7}, {true, 3}, {true, 1}, {true, 2}, {false, 2048, 1024}}},
      {24576, ChunkRanges::all(), {{true, 15}, {false, 0, 16384}, {false, 16384, 8192}}},
      {3000, chunks(5, 9), {{true, 1}, {false, 2048, 952}}},
  };
  for (const Case& c : cases) {
    Blob blob(random_bytes(c.size, c.size));
    std::vector<uint8_t> stream = blob.stream(c.ranges);
    Decoded d = decode_sync(blob.outboard.root, c.ranges, stream);
    EXPECT_FALSE(d.error.has_value()) << d.error->message();
    EXPECT_EQ(shapes(d.items), c.want) << c.size << " " << c.ranges.debug();
    EXPECT_EQ(join_leaves(encode_items(MemReader(blob.data), blob.outboard, c.ranges.ref())), join_leaves(d.items));
    uint64_t bytes = 8;
    for (const Shape& s : c.want) bytes += s.parent ? 64 : s.len;
    EXPECT_EQ(stream.size(), bytes);
    EXPECT_EQ(d.consumed, stream.size());
    EXPECT_EQ(base::endian::load_le<uint64_t>(stream.data()), c.size);
  }
}

// Random ranges over a blob of `size` bytes: a few closed ranges and sometimes an open one, past the end too.
ChunkRanges random_ranges(std::mt19937_64& rng, uint64_t size) {
  const uint64_t n = ChunkNum::chunks(size).value + 3;
  ChunkRanges r;
  for (int i = 0, k = static_cast<int>(rng() % 4); i < k; ++i) {
    uint64_t a = rng() % n;
    r |= chunks(a, a + 1 + rng() % 40);
  }
  if (rng() % 4 == 0) r |= ChunkRanges::from(ChunkNum(rng() % n));
  if (r.is_empty()) r = ChunkRanges::all();
  return r;
}

TEST(Stream, EncoderAndDecoderAgree) {
  std::vector<uint64_t> sizes = {0, 1, 1023, 1024, 16383, 16384, 16385, (1 << 20) + 1};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 12; ++i) sizes.push_back(rng() % (600 * 1024));
  for (uint64_t size : sizes) {
    Blob blob(random_bytes(size, size + 1));
    std::vector<ChunkRanges> ranges_list = {ChunkRanges::all(), chunks(0, 1), ChunkRanges::from(ChunkNum(1000000))};
    for (int i = 0; i < 6; ++i) ranges_list.push_back(random_ranges(rng, size));
    for (const ChunkRanges& ranges : ranges_list) {
      std::vector<EncodedItem> sent = encode_items(MemReader(blob.data), blob.outboard, ranges.ref());
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent.front(), EncodedItem{EncodedItem::Size{size}});
      EXPECT_EQ(sent.back(), EncodedItem{EncodedItem::End{}});
      std::vector<uint8_t> stream;
      for (const EncodedItem& e : sent) append_wire_bytes(stream, e);
      // Two blobs back to back: the first decoder stops exactly at the second size header.
      std::vector<uint8_t> two = stream;
      two.insert(two.end(), stream.begin(), stream.end());
      Decoded d = decode_sync(blob.outboard.root, ranges, two);
      ASSERT_FALSE(d.error.has_value()) << size << " " << ranges.debug() << " " << d.error->message();
      EXPECT_EQ(d.consumed, stream.size()) << size << " " << ranges.debug();
      // The asynchronous step, verifying the items at hand in batches, hands out the same items and also stops
      // at the second size header.
      Decoded a = decode_async(blob.outboard.root, ranges, two);
      ASSERT_FALSE(a.error.has_value()) << size << " " << ranges.debug() << " " << a.error->message();
      EXPECT_EQ(a.consumed, stream.size()) << size << " " << ranges.debug();
      EXPECT_EQ(a.items, d.items) << size << " " << ranges.debug();
      EXPECT_EQ(join_leaves(d.items), join_leaves(sent)) << size << " " << ranges.debug();
      // Every selected chunk inside the blob was handed out with its own bytes.
      for (const WeaveContentItem& item : d.items) {
        if (const Leaf* l = item.leaf()) {
          ASSERT_LE(l->offset + l->data.size(), size);
          EXPECT_TRUE(std::equal(l->data.span().begin(), l->data.span().end(), blob.data.begin() + l->offset));
        }
      }
      for (uint64_t c = 0; c < ChunkNum::chunks(size).value; c += 1 + c / 3) {
        if (!ranges.contains(ChunkNum(c))) continue;
        bool found = false;
        for (const WeaveContentItem& item : d.items)
          if (const Leaf* l = item.leaf()) found |= l->offset <= c * 1024 && c * 1024 < l->offset + l->data.size();
        EXPECT_TRUE(found) << "chunk " << c << " of " << size << " " << ranges.debug();
      }
    }
  }
}

// Where each item of a decoded stream lies in the stream's bytes, and the error a defect in it gives.
struct Span {
  size_t begin, end;
  DecodeError mismatch, missing;
};
std::vector<Span> item_spans(const std::vector<WeaveContentItem>& items) {
  std::vector<Span> out;
  size_t at = 8;
  for (const WeaveContentItem& i : items) {
    if (const ParentItem* p = i.parent()) {
      out.push_back({at, at + 64, DecodeError::parent_hash_mismatch(p->node), DecodeError::parent_not_found(p->node)});
      at += 64;
    } else {
      const ChunkNum c = ChunkNum::full_chunks(i.leaf()->offset);
      out.push_back(
          {at, at + i.leaf()->data.size(), DecodeError::leaf_hash_mismatch(c), DecodeError::leaf_not_found(c)});
      at += i.leaf()->data.size();
    }
  }
  return out;
}

TEST(Stream, EveryFlipIsTheMismatchOfItsItem) {
  for (auto [size, ranges] : {std::pair{uint64_t{70000}, ChunkRanges::all()}, std::pair{uint64_t{70000}, chunks(3, 20)},
                              std::pair{uint64_t{5000}, chunks(1, 2)}, std::pair{uint64_t{3000}, chunks(5, 9)}}) {
    Blob blob(random_bytes(size, 3));
    const std::vector<uint8_t> stream = blob.stream(ranges);
    const Decoded good = decode_sync(blob.outboard.root, ranges, stream);
    const std::vector<Span> spans = item_spans(good.items);
    for (size_t k = 0; k < spans.size(); ++k) {
      for (size_t at = spans[k].begin; at < spans[k].end; at += 1 + (spans[k].end - spans[k].begin) / 37) {
        std::vector<uint8_t> bad = stream;
        bad[at] ^= uint8_t{1} << (at % 8);
        // Item by item, and in batches of the items at hand: the same items before the same error.
        for (const Decoded& d :
             {decode_sync(blob.outboard.root, ranges, bad), decode_async(blob.outboard.root, ranges, bad)}) {
          ASSERT_TRUE(d.error.has_value()) << at;
          EXPECT_EQ(d.error->message(), spans[k].mismatch.message()) << size << " byte " << at;
          ASSERT_EQ(d.items.size(), k);
          EXPECT_TRUE(std::equal(d.items.begin(), d.items.end(), good.items.begin()));
        }
      }
    }
  }
}

TEST(Stream, EveryCutIsTheItemNotFound) {
  for (auto [size, ranges] : {std::pair{uint64_t{17000}, ChunkRanges::all()}, std::pair{uint64_t{17000}, chunks(1, 2)},
                              std::pair{uint64_t{40000}, chunks(17, 18)}}) {
    Blob blob(random_bytes(size, 4));
    const std::vector<uint8_t> stream = blob.stream(ranges);
    const Decoded good = decode_sync(blob.outboard.root, ranges, stream);
    const std::vector<Span> spans = item_spans(good.items);
    for (const Span& s : spans) {
      for (size_t cut = s.begin; cut < s.end; ++cut) {
        for (const Decoded& d : {decode_sync(blob.outboard.root, ranges, std::span(stream).first(cut)),
                                 decode_async(blob.outboard.root, ranges, std::span(stream).first(cut))}) {
          ASSERT_TRUE(d.error.has_value()) << cut;
          EXPECT_EQ(d.error->message(), s.missing.message()) << cut;
        }
      }
    }
    // A cut inside the size header fails before any item.
    Decoded header = decode_sync(blob.outboard.root, ranges, std::span(stream).first(5));
    EXPECT_TRUE(header.items.empty());
    EXPECT_TRUE(header.error.has_value());
  }
}

// The stream as a network delivers it: a piece at a time. What is at hand is the rest of the pieces that came;
// a read past them waits a turn of the executor and brings in as many more as it needs.
class DripReader final : public ExactReader {
 public:
  DripReader(std::span<const uint8_t> stream, size_t piece) : bytes_(Bytes::copy_from(stream)), piece_(piece) {}
  asio::awaitable<std::expected<Bytes, IoError>> read_exact(size_t n) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (held_ < pos_ + n && held_ < bytes_.size()) held_ = std::min(bytes_.size(), held_ + piece_);
    if (pos_ + n > held_) {
      pos_ = held_;
      co_return std::unexpected(IoError(IoError::UnexpectedEof, "failed to fill whole buffer"));
    }
    co_return take(n);
  }
  std::optional<Bytes> try_read_exact(size_t n) override {
    if (pos_ + n > held_) return std::nullopt;
    return take(n);
  }

 private:
  Bytes take(size_t n) {
    Bytes out = bytes_.slice(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes bytes_;
  size_t piece_;
  size_t held_ = 0;
  size_t pos_ = 0;
};

// The asynchronous step over a DripReader, past the size header, its batches hashed with `pool`; stops at the
// first error.
Decoded decode_drip(const Hash& root, const ChunkRanges& ranges, std::span<const uint8_t> stream, size_t piece,
                    base::WorkPool& pool) {
  Decoded out;
  auto run = [&]() -> asio::awaitable<void> {
    auto reader = std::make_unique<DripReader>(stream, piece);
    auto size = co_await read_size_header(*reader);
    if (!size) {
      out.error = DecodeError::io(size.error());
      co_return;
    }
    ResponseDecoder dec(root, ranges, WeaveTree(*size, BlockSize::standard()), std::move(reader));
    dec.hash_with(pool);
    for (;;) {
      auto item = co_await dec.next();
      if (!item) break;
      if (!*item) {
        out.error = item->error();
        if (co_await dec.next()) out.error = DecodeError::io(IoError(IoError::InvalidInput, "an item after the error"));
        break;
      }
      out.items.push_back(std::move(**item).take());
    }
  };
  asio::io_context io;
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return out;
}

TEST(Stream, PiecesAsTheyArriveGiveTheSameItemsAndTheSameFirstFailure) {
  // Large enough for many batches, whatever the pieces the stream arrives in; hashed on the decoder's thread (a
  // pool without helpers) and by three helpers, whatever this machine has.
  const uint64_t size = (5 << 18) + 3000;
  Blob blob(random_bytes(size, 11));
  base::WorkPool no_helpers(0), three(3);
  for (base::WorkPool* pool : {&no_helpers, &three}) {
    for (const ChunkRanges& ranges : {ChunkRanges::all(), chunks(40, 900)}) {
      const std::vector<uint8_t> stream = blob.stream(ranges);
      const Decoded good = decode_sync(blob.outboard.root, ranges, stream);
      ASSERT_FALSE(good.error.has_value());
      const std::vector<Span> spans = item_spans(good.items);
      std::vector<size_t> flips, cuts;
      for (size_t k = 1; k < spans.size(); k += 1 + spans.size() / 9) {
        flips.push_back(spans[k].begin + (spans[k].end - spans[k].begin) / 2);
        cuts.push_back(spans[k].begin + 1);
      }
      flips.push_back(stream.size() - 1);
      for (size_t piece : {size_t{7000}, size_t{128} << 10, stream.size()}) {
        SCOPED_TRACE(::testing::Message() << ranges.debug() << ", pieces of " << piece << ", " << pool->helpers()
                                          << " helpers");
        const Decoded all = decode_drip(blob.outboard.root, ranges, stream, piece, *pool);
        ASSERT_FALSE(all.error.has_value()) << all.error->message();
        EXPECT_EQ(all.items, good.items);
        for (size_t at : flips) {
          std::vector<uint8_t> bad = stream;
          bad[at] ^= 0x10;
          const Decoded want = decode_sync(blob.outboard.root, ranges, bad);
          const Decoded got = decode_drip(blob.outboard.root, ranges, bad, piece, *pool);
          ASSERT_TRUE(want.error.has_value() && got.error.has_value()) << at;
          EXPECT_EQ(got.error->message(), want.error->message()) << "byte " << at;
          EXPECT_EQ(got.items, want.items) << "byte " << at;
        }
        for (size_t cut : cuts) {
          const Decoded want = decode_sync(blob.outboard.root, ranges, std::span(stream).first(cut));
          const Decoded got = decode_drip(blob.outboard.root, ranges, std::span(stream).first(cut), piece, *pool);
          ASSERT_TRUE(want.error.has_value() && got.error.has_value()) << cut;
          EXPECT_EQ(got.error->message(), want.error->message()) << "cut at " << cut;
          EXPECT_EQ(got.items, want.items) << "cut at " << cut;
        }
      }
    }
  }
}

// A stream whose first `held` bytes have arrived and whose sender then goes silent: a read past them waits for
// good.
class StallReader final : public ExactReader {
 public:
  StallReader(std::span<const uint8_t> stream, size_t held) : bytes_(Bytes::copy_from(stream.first(held))) {}
  asio::awaitable<std::expected<Bytes, IoError>> read_exact(size_t n) override {
    if (auto ready = try_read_exact(n)) co_return std::move(*ready);
    waiting_ = true;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::unexpected(IoError(IoError::Other, "woken"));
  }
  std::optional<Bytes> try_read_exact(size_t n) override {
    if (pos_ + n > bytes_.size()) return std::nullopt;
    Bytes out = bytes_.slice(pos_, n);
    pos_ += n;
    return out;
  }
  bool waiting() const { return waiting_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  bool waiting_ = false;
};

TEST(Stream, WhatArrivedIsHandedOutWhileTheSenderIsSilent) {
  // Many batches' worth at hand when the sender stops: each verified item comes out before the decoder waits
  // for more, whether the silence falls inside an item or between two.
  const uint64_t size = (5 << 18) + 3000;
  Blob blob(random_bytes(size, 12));
  const ChunkRanges ranges = ChunkRanges::all();
  const std::vector<uint8_t> stream = blob.stream(ranges);
  const std::vector<Span> spans = item_spans(decode_sync(blob.outboard.root, ranges, stream).items);
  base::WorkPool three(3);
  for (size_t held : {size_t{8 + 64 + 5}, stream.size() / 2, spans[spans.size() / 2].end, stream.size() - 1}) {
    SCOPED_TRACE(::testing::Message() << held << " of " << stream.size() << " bytes arrived");
    const Decoded want = decode_sync(blob.outboard.root, ranges, std::span(stream).first(held));
    ASSERT_TRUE(want.error.has_value());
    std::vector<WeaveContentItem> got;
    bool ended = false;
    auto reader = std::make_unique<StallReader>(stream, held);
    StallReader& stalled = *reader;
    auto run = [&]() -> asio::awaitable<void> {
      auto header = co_await read_size_header(*reader);
      EXPECT_TRUE(header.has_value());
      if (!header) co_return;
      ResponseDecoder dec(blob.outboard.root, ranges, WeaveTree(*header, BlockSize::standard()), std::move(reader));
      dec.hash_with(three);
      while (auto item = co_await dec.next()) {
        if (!*item) break;
        got.push_back(std::move(**item).take());
      }
      ended = true;
    };
    asio::io_context io;
    asio::co_spawn(io, run(), asio::detached);
    while (io.poll() > 0) {
    }
    EXPECT_TRUE(stalled.waiting());
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, want.items);
  }
}

TEST(Stream, DamagedStoreEndsTheEncoderWithAnError) {
  const uint64_t size = 5 * 16384 + 100;
  Blob blob(random_bytes(size, 5));
  for (const ChunkRanges& ranges : {ChunkRanges::all(), chunks(33, 34)}) {
    std::vector<uint8_t> data = blob.data;
    data[2 * 16384 + 1500] ^= 4;  // in chunk 33, group 2
    std::vector<EncodedItem> sent = encode_items(MemReader(data), blob.outboard, ranges.ref());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), EncodedItem{EncodeError::leaf_hash_mismatch(ChunkNum(32))}) << ranges.debug();
    PreOrderMemOutboard bad = blob.outboard;
    bad.data[70] ^= 1;  // the second pair in pre-order, that of node 31 (groups 0 to 3)
    sent = encode_items(MemReader(blob.data), bad, ChunkRanges::all().ref());
    EXPECT_EQ(sent.back(), EncodedItem{EncodeError::parent_hash_mismatch(TreeNode(31))});
  }
  // Data shorter than the stored size: an I/O error.
  std::vector<EncodedItem> sent =
      encode_items(MemReader(std::span(blob.data).first(1000)), blob.outboard, ChunkRanges::all().ref());
  ASSERT_NE(std::get_if<EncodeError>(&sent.back().item), nullptr);
  EXPECT_EQ(std::get<EncodeError>(sent.back().item).kind(), EncodeErrorKind::Io);
}

TEST(Stream, EmptyRangesEndAtOnceWithoutReading) {
  Blob blob(random_bytes(50000, 6));
  std::vector<EncodedItem> sent = encode_items(MemReader(blob.data), blob.outboard, ChunkRangesRef{});
  EXPECT_EQ(sent, (std::vector<EncodedItem>{EncodedItem{EncodedItem::Size{50000}}, EncodedItem{EncodedItem::End{}}}));
  ResponseDecoder dec(blob.outboard.root, ChunkRanges::empty(), WeaveTree(50000, B4),
                      std::make_unique<BytesExactReader>(Bytes::copy_from(blob.data)));
  EXPECT_FALSE(dec.due().has_value());
  auto reader = dec.finish();
  EXPECT_EQ(static_cast<BytesExactReader&>(*reader).position(), 0u);
}

TEST(Stream, WrongRootIsTheFirstItemsMismatch) {
  Blob blob(random_bytes(40000, 8));
  Hash wrong = blob.outboard.root;
  wrong[0] ^= 1;
  Decoded d = decode_sync(wrong, ChunkRanges::all(), blob.stream(ChunkRanges::all()));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->message(), "ParentHashMismatch(TreeNode(31))");
  Blob small(random_bytes(100, 9));
  d = decode_sync(wrong, ChunkRanges::all(), small.stream(ChunkRanges::all()));
  EXPECT_EQ(d.error->message(), "LeafHashMismatch(0)");
  // A size header that lies: pairs along the left edge still verify (a pair does not name its node), but no
  // data does.
  std::vector<uint8_t> lying = blob.stream(ChunkRanges::all());
  base::endian::store_le<uint64_t>(lying.data(), UINT64_MAX);
  d = decode_sync(blob.outboard.root, ChunkRanges::all(), lying);
  ASSERT_TRUE(d.error.has_value());
  for (const WeaveContentItem& item : d.items) EXPECT_EQ(item.leaf(), nullptr);
}

TEST(Stream, VerifiedItemsCarryTheirRootAndSize) {
  Blob blob(random_bytes(20000, 10));
  std::vector<uint8_t> stream = blob.stream(ChunkRanges::all());
  ResponseDecoder dec(blob.outboard.root, ChunkRanges::all(), WeaveTree(20000, B4),
                      std::make_unique<BytesExactReader>(Bytes::copy_from(std::span(stream).subspan(8))));
  ASSERT_EQ(dec.due(), 64u);
  auto item = dec.feed(Bytes::copy_from(std::span(stream).subspan(8, 64)));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->root(), blob.outboard.root);
  EXPECT_EQ(item->size(), 20000u);
  // Bytes that are not the item due are refused.
  EXPECT_EQ(dec.due(), 16384u);
  auto wrong = dec.feed(Bytes::copy_from(std::span(stream).subspan(72, 10)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), DecodeErrorKind::Io);
  EXPECT_FALSE(dec.due().has_value());
}

TEST(Stream, LeavesAreSharedNotCopied) {
  Blob blob(random_bytes(40000, 11));
  Bytes stored = Bytes::copy_from(blob.data);
  std::vector<EncodedItem> sent = encode_items(SharedBytesReader(stored), blob.outboard, chunks(1, 40).ref());
  int leaves = 0;
  for (const EncodedItem& e : sent) {
    if (const Leaf* l = std::get_if<Leaf>(&e.item)) {
      EXPECT_EQ(l->data.data(), stored.data() + l->offset);
      ++leaves;
    }
  }
  EXPECT_GT(leaves, 2);
  Bytes stream = Bytes::copy_from(blob.stream(ChunkRanges::all()));
  auto reader = std::make_unique<BytesExactReader>(stream);
  BytesExactReader* r = reader.get();
  ASSERT_TRUE(r->read_exact_now(8).has_value());
  ResponseDecoder dec(blob.outboard.root, ChunkRanges::all(), WeaveTree(40000, B4), std::move(reader));
  while (auto n = dec.due()) {
    auto bytes = r->read_exact_now(*n);
    ASSERT_TRUE(bytes.has_value());
    auto item = dec.feed(std::move(*bytes));
    ASSERT_TRUE(item.has_value());
    if (const Leaf* l = item->item().leaf()) {
      EXPECT_EQ(l->data.data(), stream.data() + r->position() - l->data.size());
    }
  }
}

TEST(Stream, ReadsAtHandComeWithoutWaitingAndShortOnesConsumeNothing) {
  BytesExactReader r(Bytes::copy_from(std::vector<uint8_t>{1, 2, 3, 4, 5}));
  auto first = r.try_read_exact(3);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::vector<uint8_t>(first->span().begin(), first->span().end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(r.position(), 3u);
  // Two bytes are left: a read of three is not at hand, takes nothing, and the exact read gives the error.
  EXPECT_FALSE(r.try_read_exact(3).has_value());
  EXPECT_EQ(r.position(), 3u);
  auto short_read = r.read_exact_now(3);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace hashweave
