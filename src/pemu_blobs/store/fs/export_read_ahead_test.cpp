// Tests of the export's read-ahead reader: what it returns is the source's bytes whatever the pattern of reads,
// and a sequential reader reads the source once per block.
#include "pemu_blobs/store/fs/export_read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::store::fs {
namespace {

// A source over bytes that counts its reads and can fail them from an offset on.
class CountingSource final : public hashweave::ReadAt {
 public:
  explicit CountingSource(std::vector<uint8_t> data, uint64_t fail_from = UINT64_MAX)
      : data_(std::move(data)), fail_from_(fail_from) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    ++reads;
    if (offset + buf.size() > fail_from_) return std::unexpected(hashweave::IoError(hashweave::IoError::Other, "bad"));
    return hashweave::MemReader(data_).read_at(offset, buf);
  }
  mutable std::atomic<int> reads{0};

 private:
  std::vector<uint8_t> data_;
  uint64_t fail_from_;
};

TEST(ReadAheadReader, GivesTheSourcesBytesForAnyPatternOfReads) {
  const auto data = blobs::testing::test_bytes(10000, 7);
  struct Read {
    uint64_t offset;
    size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  const std::vector<Case> cases = {
      {"sequential pieces", {{0, 1000}, {1000, 1000}, {2000, 1500}, {3500, 500}}},
      {"across a block's end", {{0, 100}, {4000, 200}, {4090, 20}}},
      {"backwards and far", {{9000, 500}, {100, 50}, {5000, 4096}, {0, 1}}},
      {"longer than a block", {{10, 9000}, {5, 9995}}},
      {"up to the last byte", {{9999, 1}, {9000, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadReader r(std::make_shared<CountingSource>(data), 4096);
    for (const auto& read : c.reads) {
      const auto want = std::span(data).subspan(static_cast<size_t>(read.offset), read.len);
      auto bytes = r.read_bytes_at(read.offset, read.len);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(std::ranges::equal(bytes->span(), want));
      std::vector<uint8_t> buf(read.len);
      auto exact = r.read_exact_at(read.offset, buf);
      ASSERT_TRUE(exact.has_value());
      EXPECT_TRUE(std::ranges::equal(*exact, want));
    }
  }
}

TEST(ReadAheadReader, EndsAndFailuresAreTheSources) {
  const auto data = blobs::testing::test_bytes(5000, 8);
  ReadAheadReader r(std::make_shared<CountingSource>(data), 4096);
  std::vector<uint8_t> buf(100);
  auto at_end = r.read_at(5000, buf);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(*at_end, 0u);
  auto tail = r.read_at(4950, buf);  // what is left, not more
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, 50u);
  auto past = r.read_bytes_at(4990, 20);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), hashweave::IoError::UnexpectedEof);
  // A failing source fails the read, and a later read inside the old block does not see a broken block.
  ReadAheadReader failing(std::make_shared<CountingSource>(data, 3000), 1024);
  ASSERT_TRUE(failing.read_bytes_at(0, 100).has_value());
  auto bad = failing.read_bytes_at(2500, 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad");
  auto again = failing.read_bytes_at(50, 50);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::ranges::equal(again->span(), std::span(data).subspan(50, 50)));
}

TEST(ReadAheadReader, ASequentialReaderReadsTheSourceOncePerBlock) {
  const auto data = blobs::testing::test_bytes(64 * 1024, 9);
  auto source = std::make_shared<CountingSource>(data);
  ReadAheadReader r(source, 16 * 1024);
  for (uint64_t at = 0; at < data.size(); at += 1024) ASSERT_TRUE(r.read_bytes_at(at, 1024).has_value());
  EXPECT_EQ(source->reads.load(), 4);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
