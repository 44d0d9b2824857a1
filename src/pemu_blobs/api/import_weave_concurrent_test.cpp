// Tests of reading a pushed verified response into the store: the size header, cut and corrupted streams, and
// which error wins when the store and the pump both fail.
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;
namespace fs = store::fs;
using blobs::testing::chunks;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;

// The wire form of a blob's response for `ranges` (its size header first), and where each leaf's data starts.
struct Wire {
  std::vector<uint8_t> bytes;
  std::vector<size_t> leaf_starts;
};
Wire wire(const TestBlob& blob, const ChunkRanges& ranges) {
  Wire w;
  hashweave::MemReader r(blob.data);
  hashweave::traverse_ranges_validated(r, blob.outboard, ranges.ref(), [&](hashweave::EncodedItem item) {
    if (std::holds_alternative<hashweave::Leaf>(item.item)) w.leaf_starts.push_back(w.bytes.size());
    hashweave::append_wire_bytes(w.bytes, item);
    return true;
  });
  return w;
}

std::unique_ptr<hashweave::ExactReader> reader_of(std::vector<uint8_t> bytes) {
  return std::make_unique<hashweave::BytesExactReader>(hashweave::Bytes::from_vector(std::move(bytes)));
}

// A store that counts the commands it gets and answers an import with `answer`, after dropping its items.
struct FakeImportStore {
  std::shared_ptr<std::atomic<int>> commands = std::make_shared<std::atomic<int>>(0);
  std::optional<Store> store;
  FakeImportStore(async::Runtime& rt, std::optional<Error> answer) {
    auto ends = async::channel<fs::Command>(4);
    store.emplace(std::move(ends.first));
    rt.handle().spawn(serve(std::move(ends.second), commands, std::move(answer)));
  }
  static asio::awaitable<void> serve(async::Receiver<fs::Command> rx, std::shared_ptr<std::atomic<int>> n,
                                     std::optional<Error> answer) {
    for (;;) {
      auto c = co_await rx.recv();
      if (!c) break;
      n->fetch_add(1);
      if (auto* i = std::get_if<fs::cmd::ImportWeave>(&*c)) {
        i->rx.reset();  // stops receiving: the pump's next send fails with a broken pipe
        if (answer) i->tx.send(std::unexpected(*answer));
        else i->tx.send(fs::ImportWeaveResult{});
      }
    }
  }
};

TEST(ImportWeaveReader, SizeHeaderCases) {
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(3000, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    Hash hash;
    std::optional<std::string> error;  // none: the reader comes back after the 8 bytes
  };
  std::vector<uint8_t> zero(8, 0);
  std::vector<uint8_t> zero_and_more = zero;
  zero_and_more.push_back(0x55);
  const std::vector<Case> cases = {
      {"size 0, the empty blob", zero_and_more, Hash::empty(), std::nullopt},
      {"size 0, another hash", zero, blob.hash, "invalid size for hash"},
      {"cut after 5 bytes", std::vector<uint8_t>(5, 1), blob.hash, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImportStore fake(*rt, std::nullopt);
    Blobs blobs(*fake.store);
    auto r = rt->block_on(blobs.import_weave_reader(c.hash, ChunkRanges::all(), reader_of(c.input)));
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(dynamic_cast<hashweave::BytesExactReader&>(**r).position(), 8u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), RequestErrorKind::Inner);
      if (!c.error->empty()) {
        EXPECT_EQ(r.error().to_error().io_error().message(), *c.error);
      }
    }
    EXPECT_EQ(fake.commands->load(), 0);  // the store was never asked
  }
}

TEST(ImportWeaveReader, TheStoresErrorWinsOverThePumpsBrokenPipe) {
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(100000, 2);
  FakeImportStore fake(*rt, Error::io(IoKind::InvalidData, "invalid size"));
  Blobs blobs(*fake.store);
  auto r = rt->block_on(blobs.import_weave_reader(blob.hash, ChunkRanges::all(), reader_of(wire(blob, ChunkRanges::all()).bytes)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RequestErrorKind::Inner);
  EXPECT_EQ(r.error().to_error().io_error().message(), "invalid size");
}

TEST(ImportWeaveReader, OnTheRealStore) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  auto fs_store = fs::FsStore::load_blocking(dir.path());
  ASSERT_TRUE(fs_store.has_value());
  Blobs blobs(fs_store->store());
  // A whole blob arrives and the reader stands after the response.
  const auto whole = TestBlob::make(40000, 3);
  auto bytes = wire(whole, ChunkRanges::all()).bytes;
  bytes.push_back(0xAA);
  auto r = rt->block_on(blobs.import_weave_reader(whole.hash, ChunkRanges::all(), reader_of(bytes)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(dynamic_cast<hashweave::BytesExactReader&>(**r).position(), bytes.size() - 1);
  EXPECT_TRUE(*rt->block_on(blobs.has(whole.hash)));

  // The third leaf does not verify: the call fails and the first two leaves are stored.
  const auto blob = TestBlob::make(100000, 4);
  auto w = wire(blob, ChunkRanges::all());
  ASSERT_GE(w.leaf_starts.size(), 3u);
  w.bytes[w.leaf_starts[2] + 10] ^= 0x01;
  auto bad = rt->block_on(blobs.import_weave_reader(blob.hash, ChunkRanges::all(), reader_of(w.bytes)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), RequestErrorKind::Inner);
  auto bitfield = rt->block_on(blobs.observe_with_opts({blob.hash}).first());
  ASSERT_TRUE(bitfield.has_value());
  EXPECT_EQ(bitfield->ranges(), chunks(0, 32));
}

}  // namespace
}  // namespace pemu::blobs::api
