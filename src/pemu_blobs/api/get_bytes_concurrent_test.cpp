// Tests of whole-blob and reader reads of blobs large enough that the store's export hashes blocks on several
// threads and get_bytes faults its result in beside the copy or reuses a result let go: the bytes come back
// exactly, a result still held is never written, and a byte changed on disk is never handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/api/result_buffers.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;

asio::awaitable<std::optional<Hash>> add(Blobs blobs, std::vector<uint8_t> data) {
  auto progress = blobs.add_bytes(hashweave::Bytes::from_vector(std::move(data)));
  auto op = std::move(progress).with_named_tag("large");
  auto added = co_await std::move(op);
  if (!added) co_return std::nullopt;
  co_return added->hash;
}

// Reads the whole blob in reads of `room` bytes; the error of the first failed read, if any.
asio::awaitable<std::expected<std::vector<uint8_t>, IoError>> read_all(Blobs blobs, Hash hash, size_t room) {
  auto reader = blobs.reader_with_opts({hash});
  std::vector<uint8_t> out, buf(room);
  for (;;) {
    ReadBuf rb{buf, 0};
    auto r = co_await reader.read(rb);
    if (!r) co_return std::unexpected(r.error());
    if (rb.filled == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rb.filled));
  }
  co_return out;
}

class LargeBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
  }
  void TearDown() override {
    if (fs_) {
      EXPECT_TRUE(rt_->block_on(fs_->shutdown()).has_value());
    }
  }
  Blobs blobs() { return Blobs(fs_->store()); }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }

  blobs::testing::TempDir dir_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  std::optional<store::fs::FsStore> fs_;
};

TEST_F(LargeBlobs, GetBytesAndTheReaderGiveEveryByteBack) {
  for (size_t size : {(size_t{4} << 20) + 1, (size_t{9} << 20) + 16385}) {
    SCOPED_TRACE(size);
    const auto data = blobs::testing::test_bytes(size, size);
    auto hash = run(add(blobs(), data));
    ASSERT_TRUE(hash.has_value());
    auto got = run(blobs().get_bytes(*hash));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), data.begin(), data.end()));
    auto read = run(read_all(blobs(), *hash, 65552));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(*read == data);
  }
}

std::filesystem::path largest_file(const std::filesystem::path& dir);

// Results of large reads reuse the memory of results let go before: a result still held is never written, a
// smaller blob read into a larger spare buffer has exactly its own bytes, and a failed read leaves held results
// alone.
TEST_F(LargeBlobs, ResultsLetGoAreReusedAndResultsHeldAreNeverTouched) {
  const auto big = blobs::testing::test_bytes((size_t{9} << 20) + 5, 1);
  const auto small = blobs::testing::test_bytes((size_t{5} << 20) + 3, 2);
  auto big_hash = run(add(blobs(), big));
  auto small_hash = run(add(blobs(), small));
  ASSERT_TRUE(big_hash && small_hash);
  std::array<uint8_t, Hash::kSize> unknown{};
  unknown.fill(0x5a);
  const Hash missing(unknown);
  // A blob that fails half way: a byte changed on disk in its fifth MiB.
  const auto broken = blobs::testing::test_bytes((size_t{10} << 20) + 9, 3);
  auto broken_hash = run(add(blobs(), broken));
  ASSERT_TRUE(broken_hash.has_value());
  {
    std::fstream f(largest_file(dir_.path()), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff{4} << 20);
    const char changed = static_cast<char>(broken[size_t{4} << 20] ^ 1);
    f.write(&changed, 1);
  }
  // Hold one result of each blob in turn while the other is read, then let go and read again.
  struct Step {
    const Hash* hash;
    const std::vector<uint8_t>* want;  // null: the read fails
  };
  const Step steps[] = {{&*big_hash, &big},      {&*small_hash, &small}, {&*big_hash, &big},
                        {&missing, nullptr},     {&*small_hash, &small}, {&*broken_hash, nullptr},
                        {&*small_hash, &small},  {&*big_hash, &big},     {&*broken_hash, nullptr},
                        {&*big_hash, &big},      {&*small_hash, &small}};
  std::optional<hashweave::Bytes> held;
  const std::vector<uint8_t>* held_want = nullptr;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto got = run(blobs().get_bytes(*steps[i].hash));
    if (held) {
      EXPECT_TRUE(std::ranges::equal(held->span(), *held_want)) << "a held result changed";
    }
    if (!steps[i].want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(std::ranges::equal(got->span(), *steps[i].want));
    // Every other result is held across the next read; the rest are let go at once.
    if (i % 2 == 0) {
      held = std::move(*got);
      held_want = steps[i].want;
    } else {
      held.reset();
    }
  }
  held.reset();
  EXPECT_EQ(ResultBuffers::whole_blob_reads().spare(), 1u) << "the last large result let go is kept";
}

// The largest file under the store's folder: the data file of the one blob large enough to be kept in a file.
std::filesystem::path largest_file(const std::filesystem::path& dir) {
  std::filesystem::path best;
  uintmax_t best_size = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.file_size() > best_size) {
      best = e.path();
      best_size = e.file_size();
    }
  }
  return best;
}

TEST_F(LargeBlobs, AByteChangedOnDiskIsNeverHandedOut) {
  constexpr size_t kSize = (size_t{6} << 20) + 100;
  constexpr size_t kFlip = (size_t{3} << 20) + 12345;  // in a block that is hashed in parts
  const auto data = blobs::testing::test_bytes(kSize, 77);
  auto hash = run(add(blobs(), data));
  ASSERT_TRUE(hash.has_value());
  const auto file = largest_file(dir_.path());
  ASSERT_EQ(std::filesystem::file_size(file), kSize);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kFlip));
    const char changed = static_cast<char>(data[kFlip] ^ 0x40);
    f.write(&changed, 1);
  }
  auto got = run(blobs().get_bytes(*hash));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ExportWeaveErrorKind::ExportWeaveInner);
  // The reader hands out the bytes before the changed chunk group, then fails, and never anything after it.
  auto reader = blobs().reader_with_opts({*hash});
  std::vector<uint8_t> out, buf(65552);
  std::optional<IoError> failed;
  for (int i = 0; i < 1000 && !failed; ++i) {
    ReadBuf rb{buf, 0};
    auto r = run(reader.read(rb));
    if (!r) {
      failed = r.error();
      EXPECT_EQ(rb.filled, 0u);
      break;
    }
    ASSERT_GT(rb.filled, 0u) << "the blob ended early";
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rb.filled));
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_LE(out.size(), kFlip / 16384 * 16384);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

}  // namespace
}  // namespace pemu::blobs::api
