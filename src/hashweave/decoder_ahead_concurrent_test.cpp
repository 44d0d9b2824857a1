// Tests of the decoder verifying ahead on a run time: whatever the batch size and however the bytes arrive, the
// items, the first failure and the bytes taken from the reader are those of the plain step; large batches are
// hashed on the blocking pool; a decoder dropped with batches still being hashed leaves nothing behind.
#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/endian.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::B4;
using testing::chunks;
using testing::decode_sync;
using testing::Decoded;
using testing::random_bytes;

// Hands out the stream's bytes only through read_exact, each read after a trip through the executor's queue, so
// that reading and hashing interleave as they do over a network.
class YieldingReader final : public ExactReader {
 public:
  explicit YieldingReader(Bytes bytes) : inner_(std::move(bytes)) {}
  asio::awaitable<std::expected<Bytes, IoError>> read_exact(size_t n) override {
    co_await base::async::testing::yield_now();
    co_return inner_.read_exact_now(n);
  }
  std::optional<Bytes> try_read_exact(size_t) override { return std::nullopt; }
  size_t position() const { return inner_.position(); }

 private:
  BytesExactReader inner_;
};

enum class Arrival { AtHand, Yielding };

// Decodes one blob's stream with the asynchronous step, verifying ahead in batches of `batch` (0: not at all).
asio::awaitable<Decoded> decode_async(const Hash& root, const ChunkRanges& ranges, std::vector<uint8_t> stream,
                                      size_t batch, Arrival arrival) {
  Decoded out;
  Bytes bytes = Bytes::from_vector(std::move(stream));
  if (bytes.size() < 8) {
    out.error = DecodeError::io(IoError(IoError::UnexpectedEof, ""));
    co_return out;
  }
  const uint64_t size = base::endian::load_le<uint64_t>(bytes.data());
  Bytes body = bytes.slice(8, bytes.size() - 8);
  std::unique_ptr<ExactReader> reader;
  if (arrival == Arrival::AtHand)
    reader = std::make_unique<BytesExactReader>(body);
  else
    reader = std::make_unique<YieldingReader>(body);
  ResponseDecoder dec(root, ranges, WeaveTree(size, B4), std::move(reader));
  dec.verify_ahead(batch);
  for (;;) {
    auto step = co_await dec.next();
    if (!step) break;
    if (!*step) {
      out.error = step->error();
      // Nothing comes after the first failure.
      auto after = co_await dec.next();
      EXPECT_FALSE(after.has_value()) << out.error->message();
      break;
    }
    out.items.push_back(std::move(**step).take());
  }
  if (!out.error) {
    std::unique_ptr<ExactReader> back = dec.finish();
    out.consumed = 8 + (arrival == Arrival::AtHand ? static_cast<BytesExactReader&>(*back).position()
                                                   : static_cast<YieldingReader&>(*back).position());
  }
  co_return out;
}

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

void expect_same(const Decoded& got, const Decoded& want, const std::string& what) {
  EXPECT_EQ(got.items.size(), want.items.size()) << what;
  EXPECT_TRUE(got.items == want.items) << what;
  ASSERT_EQ(got.error.has_value(), want.error.has_value()) << what;
  if (want.error) {
    EXPECT_EQ(got.error->message(), want.error->message()) << what;
  } else {
    EXPECT_EQ(got.consumed, want.consumed) << what;
  }
}

constexpr size_t kBatches[] = {0, 1, 16384, 64 * 1024, 256 * 1024};
constexpr Arrival kArrivals[] = {Arrival::AtHand, Arrival::Yielding};

TEST(DecoderAhead, ItemsAndBytesReadAreThoseOfThePlainStep) {
  auto rt = base::async::testing::make_runtime();
  struct Case {
    uint64_t size;
    ChunkRanges ranges;
  };
  const Case cases[] = {
      {100, ChunkRanges::all()},     {16384, ChunkRanges::all()},         {70000, ChunkRanges::all()},
      {70000, chunks(3, 20)},        {(1 << 20) + 3, ChunkRanges::all()}, {(1 << 20) + 3, chunks(100, 700)},
      {3 << 20, ChunkRanges::all()}, {3 << 20, ChunkRanges::empty()},
  };
  for (const Case& c : cases) {
    Blob blob(random_bytes(c.size, c.size));
    const std::vector<uint8_t> stream = blob.stream(c.ranges);
    const Decoded want = decode_sync(blob.outboard.root, c.ranges, stream);
    ASSERT_FALSE(want.error.has_value());
    for (size_t batch : kBatches) {
      for (Arrival arrival : kArrivals) {
        const Decoded got = rt->block_on(decode_async(blob.outboard.root, c.ranges, stream, batch, arrival));
        expect_same(got, want,
                    "size " + std::to_string(c.size) + " ranges " + c.ranges.debug() + " batch " +
                        std::to_string(batch) + " arrival " + std::to_string(static_cast<int>(arrival)));
      }
    }
  }
}

// A flipped byte in any item, early or late in a batch: the items before it, then its mismatch, whether the
// batch was hashed in place or on the pool.
TEST(DecoderAhead, AFlipEndsTheBlobAfterTheItemsBeforeIt) {
  auto rt = base::async::testing::make_runtime();
  Blob blob(random_bytes((2 << 20) + 5000, 21));
  const std::vector<uint8_t> stream = blob.stream(ChunkRanges::all());
  const Decoded good = decode_sync(blob.outboard.root, ChunkRanges::all(), stream);
  // Offsets in the stream: the first pair, the first data, data in the middle of a batch, a pair deep in the
  // stream, the last data's last byte.
  const size_t flips[] = {8, 8 + 64 * 11 + 10, stream.size() / 2 + 7, stream.size() / 2 + 70000, stream.size() - 1};
  for (size_t at : flips) {
    std::vector<uint8_t> bad = stream;
    bad[at] ^= 0x10;
    const Decoded want = decode_sync(blob.outboard.root, ChunkRanges::all(), bad);
    ASSERT_TRUE(want.error.has_value()) << at;
    ASSERT_LT(want.items.size(), good.items.size()) << at;
    for (size_t batch : kBatches) {
      for (Arrival arrival : kArrivals) {
        const Decoded got = rt->block_on(decode_async(blob.outboard.root, ChunkRanges::all(), bad, batch, arrival));
        expect_same(got, want, "flip at " + std::to_string(at) + " batch " + std::to_string(batch));
      }
    }
  }
}

// A stream cut at an item's start, inside an item or inside the last one: the items before the cut, then that
// item's not found.
TEST(DecoderAhead, ACutEndsTheBlobAfterTheItemsBeforeIt) {
  auto rt = base::async::testing::make_runtime();
  Blob blob(random_bytes((1 << 20) + 3, 22));
  const std::vector<uint8_t> stream = blob.stream(ChunkRanges::all());
  const size_t cuts[] = {8, 8 + 64, 8 + 64 * 6 + 100, stream.size() / 2, stream.size() / 2 + 1, stream.size() - 1};
  for (size_t cut : cuts) {
    std::vector<uint8_t> shorter(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const Decoded want = decode_sync(blob.outboard.root, ChunkRanges::all(), shorter);
    ASSERT_TRUE(want.error.has_value()) << cut;
    for (size_t batch : kBatches) {
      for (Arrival arrival : kArrivals) {
        const Decoded got = rt->block_on(decode_async(blob.outboard.root, ChunkRanges::all(), shorter, batch, arrival));
        expect_same(got, want, "cut at " + std::to_string(cut) + " batch " + std::to_string(batch));
      }
    }
  }
}

// Batches of much data go to the blocking pool (which starts its threads on demand); small ones do not.
TEST(DecoderAhead, LargeBatchesAreHashedOnThePool) {
  Blob blob(random_bytes(1 << 20, 23));
  const std::vector<uint8_t> stream = blob.stream(ChunkRanges::all());
  for (auto [batch, pooled] : {std::pair{size_t{16384}, false}, std::pair{size_t{256 * 1024}, true}}) {
    auto rt = base::async::testing::make_runtime();
    ASSERT_EQ(rt->blocking_threads(), 0u);
    const Decoded got =
        rt->block_on(decode_async(blob.outboard.root, ChunkRanges::all(), stream, batch, Arrival::Yielding));
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(rt->blocking_threads() > 0, pooled) << batch;
  }
}

// A decoder dropped after its first item, with batches still being hashed: the run time shuts down cleanly and
// nothing it held is touched afterwards (the sanitizers watch).
TEST(DecoderAhead, DroppedWithBatchesInFlight) {
  auto rt = base::async::testing::make_runtime();
  Blob blob(random_bytes(4 << 20, 24));
  const std::vector<uint8_t> stream = blob.stream(ChunkRanges::all());
  for (int round = 0; round < 10; ++round) {
    auto go = [&]() -> asio::awaitable<bool> {
      Bytes body = Bytes::copy_from(std::span(stream).subspan(8));
      ResponseDecoder dec(blob.outboard.root, ChunkRanges::all(), WeaveTree(4 << 20, B4),
                          std::make_unique<BytesExactReader>(body));
      dec.verify_ahead(128 * 1024);
      auto first = co_await dec.next();
      co_return first.has_value() && first->has_value();
    };
    EXPECT_TRUE(rt->block_on(go()));
  }
  rt->shutdown();
}

}  // namespace
}  // namespace hashweave
