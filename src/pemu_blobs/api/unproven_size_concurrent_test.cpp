// A verified stream whose size header no chunk has proven yet: its leaves verify (the tree has the same shape
// along their path under the wrong size) and are kept, but the store never takes that size as the blob's. The
// blob stays partial without a known size, across a reopening, until the real last chunk arrives.
#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/endian.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;
using blobs::testing::chunks;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;

// The blob's response for `ranges` under the size header `header`.
std::unique_ptr<hashweave::ExactReader> response(const TestBlob& blob, const ChunkRanges& ranges, uint64_t header) {
  hashweave::MemReader r(blob.data);
  auto [bytes, error] = hashweave::encode_ranges_to_vec(r, blob.outboard, ranges.ref());
  EXPECT_FALSE(error.has_value());
  base::endian::store_le<uint64_t>(bytes.data(), header);
  return std::make_unique<hashweave::BytesExactReader>(hashweave::Bytes::from_vector(std::move(bytes)));
}

proto::BlobStatus status_of(async::Runtime& rt, const Store& store, const Hash& hash) {
  auto s = rt.block_on(store.blob_status(proto::BlobStatusRequest{hash}));
  EXPECT_TRUE(s.has_value());
  return s ? *s : proto::BlobStatus{};
}

TEST(UnprovenSize, LeavesUnderAnUnprovenSizeAreKeptButTheSizeStaysUnknown) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  // 69 chunks; under a header of 66,000 bytes (65 chunks) the root splits at chunk 64 too, so chunks 0 to 5
  // verify under either size.
  const auto blob = TestBlob::make(70000, 3);
  const ChunkRanges first = chunks(0, 6);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto fs = store::fs::FsStore::load_blocking(dir.path());
    ASSERT_TRUE(fs.has_value());
    Blobs blobs(fs->store());
    if (round == 0) {
      auto imported = rt->block_on(blobs.import_weave_reader(blob.hash, first, response(blob, first, 66000)));
      ASSERT_TRUE(imported.has_value()) << imported.error().message();
    }
    // Kept, but with no size: only the blob's last chunk proves one.
    EXPECT_EQ(status_of(*rt, fs->store(), blob.hash), proto::BlobStatus{proto::BlobStatus::Partial{std::nullopt}});
    auto seen = rt->block_on(blobs.observe_with_opts({blob.hash}).first());
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->is_validated());
    EXPECT_EQ(seen->ranges(), first);
    // A range reaching past the unproven size is not answered as if the blob ended there.
    auto past = blobs.export_ranges_with_opts({blob.hash, {65000, 67000}});
    bool failed = false, data = false;
    for (;;) {
      auto item = rt->block_on(past.next());
      if (!item) break;
      failed = failed || std::holds_alternative<proto::ExportRangesItem::Failed>(item->item);
      data = data || std::holds_alternative<hashweave::Leaf>(item->item);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(data);
    ASSERT_TRUE(rt->block_on(fs->shutdown()).has_value());
  }
  // The real last chunk proves the real size.
  auto fs = store::fs::FsStore::load_blocking(dir.path());
  ASSERT_TRUE(fs.has_value());
  Blobs blobs(fs->store());
  const ChunkRanges last = chunks(68, 69);
  auto imported = rt->block_on(blobs.import_weave_reader(blob.hash, last, response(blob, last, 70000)));
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(status_of(*rt, fs->store(), blob.hash), proto::BlobStatus{proto::BlobStatus::Partial{70000}});
  ASSERT_TRUE(rt->block_on(fs->shutdown()).has_value());
}

}  // namespace
}  // namespace pemu::blobs::api
