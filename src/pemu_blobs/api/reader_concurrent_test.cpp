// Tests of the blob reader's read-ahead window: sequential reads against the blob, seeks, a window that reaches
// past what a partial blob holds, a blob that grows or is deleted under the reader, and (on a small fake that
// records what is asked of it, or where only a misbehaving store shows it) the windows asked for and a window
// that fails after giving bytes.
#include "pemu_blobs/api/reader.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/store_import.hpp"

namespace pemu::blobs::api {
namespace {

namespace async = base::async;
namespace fs = store::fs;
using blobs::testing::chunks;
using blobs::testing::import_verified;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;

// What one read did: the bytes it appended, or its error text.
struct Step {
  std::vector<uint8_t> bytes;
  std::optional<std::string> error;
};

Step read_once(async::Runtime& rt, BlobReader& reader, size_t room) {
  std::vector<uint8_t> buf(room + 3, 0xEE);
  ReadBuf rb{buf, 3};  // bytes before the read's own stay the caller's
  auto r = rt.block_on(reader.read(rb));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 3, [](uint8_t b) { return b == 0xEE; }));
  if (!r) {
    EXPECT_EQ(rb.filled, 3u);
    return Step{{}, std::string(r.error().message())};
  }
  return Step{std::vector<uint8_t>(buf.begin() + 3, buf.begin() + static_cast<ptrdiff_t>(rb.filled)), std::nullopt};
}

class ReaderWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
  }
  Blobs blobs() { return Blobs(fs_->store()); }
  void add(const TestBlob& b, ChunkRanges ranges = ChunkRanges::all()) {
    ASSERT_TRUE(rt_->block_on(import_verified(fs_->store(), b, std::move(ranges))));
  }
  // Reads from the reader's position to the end in reads of the given rooms (cycled); fails the test on an error.
  std::vector<uint8_t> read_to_end(BlobReader& reader, std::vector<size_t> rooms) {
    std::vector<uint8_t> out;
    for (size_t i = 0;; ++i) {
      auto step = read_once(*rt_, reader, rooms[i % rooms.size()]);
      EXPECT_FALSE(step.error) << *step.error;
      if (step.error || step.bytes.empty()) break;
      out.insert(out.end(), step.bytes.begin(), step.bytes.end());
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  std::optional<fs::FsStore> fs_;
};

TEST_F(ReaderWindow, SequentialReadsOfAnySizeGiveTheBlobAndOpenAWindow) {
  // Past two windows (the first reaches 1 MiB past the room, the next 2 MiB), ending in a short chunk.
  const auto b = TestBlob::make((size_t{4} << 20) + 3333, 21);
  add(b);
  struct Case {
    const char* name;
    std::vector<size_t> rooms;
  };
  for (const auto& c : std::vector<Case>{{"segments", {65552}},
                                         {"odd sizes", {1, 1000, 4097, 65552, 333333}},
                                         {"larger than a window", {3u << 20}}}) {
    SCOPED_TRACE(c.name);
    auto reader = blobs().reader_with_opts({b.hash});
    std::vector<uint8_t> got;
    for (size_t i = 0; i < 3; ++i) {
      auto step = read_once(*rt_, reader, c.rooms[i % c.rooms.size()]);
      ASSERT_FALSE(step.error) << *step.error;
      got.insert(got.end(), step.bytes.begin(), step.bytes.end());
    }
    // The third read of a sequential reader opened a window that outlasts it.
    EXPECT_TRUE(reader.reading_ahead());
    auto rest = read_to_end(reader, c.rooms);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.size(), b.size());
    EXPECT_TRUE(got == b.data);
    EXPECT_EQ(reader.position(), b.size());
    // At the end: nothing, and again nothing.
    EXPECT_TRUE(read_once(*rt_, reader, 100).bytes.empty());
    EXPECT_TRUE(read_once(*rt_, reader, 100).bytes.empty());
  }
}

// A client that holds streams open without reading does not hold up the store's shutdown: a reader with its
// read-ahead window open, a verified export and a byte-range export whose reply channels are full, a listing
// that is not read and a batch left open are told that the store is closing. Each stream then ends with an
// error after what was queued, never as if it were whole. An export to a path finishes and its last item waits
// for the reader without holding the store up.
TEST_F(ReaderWindow, ShutdownEndsWindowsExportsListingsAndBatchesThatNobodyReads) {
  const auto big = TestBlob::make(3 << 20, 21);
  add(big);
  for (int i = 0; i < 3; ++i) add(TestBlob::make(2000 + i, 30 + i));
  auto reader = blobs().reader_with_opts({big.hash});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(read_once(*rt_, reader, 5000).error);
  ASSERT_TRUE(reader.reading_ahead());
  const Store store = fs_->store();
  auto weave = rt_->block_on(store.export_weave(proto::ExportWeaveRequest{big.hash, ChunkRanges::all()}, 1));
  ASSERT_TRUE(weave.has_value());
  auto pieces = rt_->block_on(store.export_ranges(proto::ExportRangesRequest{big.hash, {0, big.size()}}, 1));
  ASSERT_TRUE(pieces.has_value());
  auto listing = rt_->block_on(store.list(1));
  ASSERT_TRUE(listing.has_value());
  auto batch = rt_->block_on(store.batch());
  ASSERT_TRUE(batch.has_value());
  const auto target = dir_.path() / "exported";
  auto copy = rt_->block_on(store.export_path(proto::ExportPathRequest{big.hash, proto::ExportMode::Copy, target}, 1));
  ASSERT_TRUE(copy.has_value());

  auto down = rt_->block_on(store.shutdown());
  EXPECT_TRUE(down.has_value()) << down.error().to_error().to_string();

  auto last = [&](auto& rx) {
    std::optional<std::decay_t<decltype(*rt_->block_on(rx.recv()))>> out;
    while (auto item = rt_->block_on(rx.recv())) out = std::move(*item);
    return out;
  };
  auto weave_end = last(*weave);
  ASSERT_TRUE(weave_end.has_value());
  EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(weave_end->item));
  auto pieces_end = last(*pieces);
  ASSERT_TRUE(pieces_end.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::ExportRangesItem::Failed>(pieces_end->item));
  auto listing_end = last(*listing);
  ASSERT_TRUE(listing_end.has_value());
  ASSERT_FALSE(listing_end->has_value());
  EXPECT_EQ(listing_end->error().io_error().message(), "store is shutting down");
  EXPECT_TRUE(batch->updates.is_closed());
  // The export to a path ran to its end; its last word came after the shutdown.
  auto copy_end = last(*copy);
  ASSERT_TRUE(copy_end.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::ExportProgressItem::Done>(copy_end->item));
  EXPECT_EQ(std::filesystem::file_size(target), big.size());
  // The reader takes what its window holds, then fails: it never reaches the blob's end.
  std::optional<std::string> error;
  while (!error && reader.position() < big.size()) error = read_once(*rt_, reader, 65536).error;
  EXPECT_TRUE(error.has_value());
  EXPECT_LT(reader.position(), big.size());
}

TEST_F(ReaderWindow, SeeksDropTheWindowAndReadFromTheNewPosition) {
  const auto b = TestBlob::make(3u << 20, 22);
  add(b);
  auto reader = blobs().reader_with_opts({b.hash});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(read_once(*rt_, reader, 5000).error);
  ASSERT_TRUE(reader.reading_ahead());
  struct Case {
    const char* name;
    uint64_t to;
  };
  for (const auto& c : std::vector<Case>{{"back to the start", 0},
                                         {"forward past the window", (2u << 20) + 17},
                                         {"back into the middle of a chunk", 1500},
                                         {"to the last byte", b.size() - 1}}) {
    SCOPED_TRACE(c.name);
    reader.seek(c.to);
    EXPECT_FALSE(reader.reading_ahead());
    EXPECT_EQ(reader.position(), c.to);
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; ++i) {
      auto step = read_once(*rt_, reader, 7000);
      ASSERT_FALSE(step.error) << *step.error;
      if (step.bytes.empty()) break;
      got.insert(got.end(), step.bytes.begin(), step.bytes.end());
    }
    const size_t want = std::min<size_t>(got.size(), b.size() - c.to);
    ASSERT_GT(got.size(), 0u);
    EXPECT_EQ(got.size(), want);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), b.data.begin() + static_cast<ptrdiff_t>(c.to)));
  }
  // At or past the end: nothing, and no failure.
  for (uint64_t to : {uint64_t{b.size()}, uint64_t{b.size()} + 10000}) {
    reader.seek(to);
    auto step = read_once(*rt_, reader, 100);
    EXPECT_FALSE(step.error);
    EXPECT_TRUE(step.bytes.empty());
  }
}

TEST_F(ReaderWindow, AWindowPastWhatIsStoredFallsBackToTheRoomAndTheBlobCanGrow) {
  // Chunks 0..64 (64 KiB) and 128 to the end (196) are stored; 64..128 are missing.
  const auto b = TestBlob::make(200000, 23);
  add(b, chunks(0, 64));
  add(b, chunks(128, 196));
  auto reader = blobs().reader_with_opts({b.hash});
  std::vector<uint8_t> got;
  // In small reads up to the gap: windows reach into it and are retried as the room alone.
  while (got.size() < 65536) {
    auto step = read_once(*rt_, reader, std::min<size_t>(3000, 65536 - got.size()));
    ASSERT_FALSE(step.error) << *step.error;
    ASSERT_FALSE(step.bytes.empty());
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), b.data.begin()));
  // At the gap: the store's failure, the position kept, not poisoned; twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto step = read_once(*rt_, reader, 3000);
    ASSERT_TRUE(step.error);
    EXPECT_EQ(*step.error, "Error reading data: Error::Io");
    EXPECT_EQ(reader.position(), 65536u);
    EXPECT_FALSE(reader.poisoned());
  }
  // The missing chunks arrive: the reader goes on from where it stood.
  add(b, chunks(64, 128));
  auto rest = read_to_end(reader, {3000, 65552});
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == b.data);
}

TEST_F(ReaderWindow, ABlobDeletedUnderTheReaderNeverEndsShortOrWrong) {
  const auto b = TestBlob::make(6u << 20, 24);
  add(b);
  auto reader = blobs().reader_with_opts({b.hash});
  std::vector<uint8_t> got;
  for (int i = 0; i < 4; ++i) {
    auto step = read_once(*rt_, reader, 65552);
    ASSERT_FALSE(step.error) << *step.error;
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
  }
  ASSERT_TRUE(reader.reading_ahead());
  ASSERT_TRUE(rt_->block_on(fs_->store().clear_protected()).has_value());
  ASSERT_TRUE(rt_->block_on(blobs().delete_blobs({b.hash})).has_value());
  ASSERT_FALSE(*rt_->block_on(blobs().has(b.hash)));
  // What the open window still gives is the blob's; after that a failure, never an early end.
  std::optional<std::string> error;
  for (;;) {
    auto step = read_once(*rt_, reader, 65552);
    if (step.error) {
      error = step.error;
      break;
    }
    if (step.bytes.empty()) break;
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
  }
  ASSERT_LE(got.size(), b.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), b.data.begin()));
  if (got.size() < b.size()) {
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Error reading data: Error::Io");
    EXPECT_EQ(reader.position(), got.size());
  }
}

// ---- a fake store for what the real one does not do ----

// Answers ExportRanges from `data` the way the store does (pieces of at most 1,024 bytes, then the end), except
// that an export asking for more than `fail_over` bytes fails after `fail_after` of them (or, when `silent`, just
// ends there, as a store cut short would). Records every request.
class RangesFake {
 public:
  RangesFake(async::Runtime& rt, std::vector<uint8_t> data, uint64_t fail_over, uint64_t fail_after,
             bool silent = false) {
    auto ends = async::channel<fs::Command>(8);
    store_.emplace(std::move(ends.first));
    rt.handle().spawn(serve(std::move(ends.second), std::move(data), fail_over, fail_after, silent, log_));
  }
  Blobs blobs() const { return Blobs(*store_); }
  std::vector<std::vector<uint64_t>> requests() const {
    std::lock_guard l(log_->mu);
    return log_->requests;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::vector<uint64_t>> requests;  // guarded by mu
  };
  static asio::awaitable<void> serve(async::Receiver<fs::Command> rx, std::vector<uint8_t> data, uint64_t fail_over,
                                     uint64_t fail_after, bool silent, std::shared_ptr<Log> log) {
    for (;;) {
      auto c = co_await rx.recv();
      if (!c) break;
      auto* e = std::get_if<fs::cmd::ExportRanges>(&*c);
      if (!e) continue;
      const std::vector<uint64_t> ranges = e->request.ranges;
      {
        std::lock_guard l(log->mu);
        log->requests.push_back(ranges);
      }
      if (ranges.empty()) continue;
      const uint64_t start = std::min<uint64_t>(ranges[0], data.size());
      const uint64_t end = std::min<uint64_t>(ranges.size() > 1 ? ranges[1] : data.size(), data.size());
      const bool failing = ranges.size() > 1 && ranges[1] - ranges[0] > fail_over;
      const uint64_t stop = failing ? std::min(end, start + fail_after) : end;
      for (uint64_t at = start; at < stop; at += 1024) {
        const uint64_t n = std::min<uint64_t>(1024, stop - at);
        proto::ExportRangesItem item{hashweave::Leaf{
            at, hashweave::Bytes::copy_from(std::span(data).subspan(static_cast<size_t>(at), static_cast<size_t>(n)))}};
        auto sent = co_await e->tx.send(std::move(item));
        if (!sent) break;
      }
      if (failing && !silent) {
        proto::ExportRangesItem failed{proto::ExportRangesItem::Failed{Error::io(IoKind::Other, "read failed")}};
        (void)co_await e->tx.send(std::move(failed));
      } else if (!failing && start >= end) {
        proto::ExportRangesItem empty{hashweave::Leaf{start, hashweave::Bytes()}};
        (void)co_await e->tx.send(std::move(empty));
      }
    }
  }
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::optional<Store> store_;
};

TEST(ReaderWindowFake, AWindowThatFailsAfterBytesKeepsThemAndNothingRepeats) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes(3u << 20, 25);
  // Every window fails 10,000 bytes in; exports of a room alone (at most 4,000 bytes here) do not.
  RangesFake fake(*rt, data, 4000, 10000);
  auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
  std::vector<uint8_t> got;
  size_t reads = 0;
  while (got.size() < 200000) {
    auto step = read_once(*rt, reader, 4000);
    ASSERT_FALSE(step.error) << *step.error;
    ASSERT_FALSE(step.bytes.empty());
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
    ++reads;
  }
  // Every byte once, in order: nothing repeated after a window failed, nothing skipped.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_EQ(reader.position(), got.size());
  // Windows were asked for (more than the room), and each request started where the bytes so far ended.
  const auto requests = fake.requests();
  bool any_window = false;
  for (const auto& r : requests) {
    ASSERT_EQ(r.size(), 2u);
    if (r[1] - r[0] > 4000) any_window = true;
  }
  EXPECT_TRUE(any_window);
  EXPECT_LT(requests.size(), reads + 1);
}

TEST(ReaderWindowFake, ASequentialReaderKeepsOneExportToTheBlobsEnd) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes((3u << 20) + 777, 27);
  RangesFake fake(*rt, data, UINT64_MAX, 0);
  auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
  std::vector<uint8_t> got;
  for (;;) {
    auto step = read_once(*rt, reader, 65552);
    ASSERT_FALSE(step.error) << *step.error;
    if (step.bytes.empty()) break;
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
  }
  EXPECT_TRUE(got == data);
  // Two reads of the room alone (each may return early with what was ready), then one window from the third
  // read's position to the end carried every later read.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], (std::vector<uint64_t>{0, 65552}));
  EXPECT_EQ(requests[1][1] - requests[1][0], 65552u);
  // The window starts on the chunk boundary at or before the third read's position.
  EXPECT_EQ(requests[2][0] % 1024, 0u);
  EXPECT_GT(requests[2][0] + 1024, requests[1][0]);
  EXPECT_LE(requests[2][0], requests[1][1]);
  EXPECT_EQ(requests[2][1], UINT64_MAX);
  // What follows is only the ask at the end: from the chunk boundary, then from the end itself, which the store
  // answers as past the end.
  for (size_t i = 3; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i][0] == data.size() / 1024 * 1024 || requests[i][0] == data.size()) << requests[i][0];
}

TEST(ReaderWindowFake, AfterAWindowFailsWindowsAreBoundedUntilASeek) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes(1u << 20, 28);
  // Every window fails 10,000 bytes in; exports of a room alone (4,000 bytes here) do not.
  RangesFake fake(*rt, data, 4000, 10000);
  auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
  auto read_some = [&](size_t reads, uint64_t from) {
    std::vector<uint8_t> got;
    for (size_t i = 0; i < reads; ++i) {
      auto step = read_once(*rt, reader, 4000);
      ASSERT_FALSE(step.error) << *step.error;
      ASSERT_FALSE(step.bytes.empty());
      got.insert(got.end(), step.bytes.begin(), step.bytes.end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<ptrdiff_t>(from)));
  };
  read_some(40, 0);
  auto requests = fake.requests();
  // The first window reached to the end and failed; every window after it was bounded.
  size_t first_window = requests.size();
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i][1] - requests[i][0] > 4000) {
      first_window = i;
      break;
    }
  ASSERT_LT(first_window, requests.size());
  EXPECT_EQ(requests[first_window][1], UINT64_MAX);
  std::vector<uint64_t> later_windows;
  for (size_t i = first_window + 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i][1], UINT64_MAX) << "request " << i;
    if (requests[i][1] - requests[i][0] > 4000) later_windows.push_back(requests[i][1] - requests[i][0]);
  }
  ASSERT_GE(later_windows.size(), 2u);
  for (uint64_t w : later_windows) EXPECT_LE(w, 4000 + BlobReader::kMaxAhead);
  // A seek starts over: the third read from the new position asks up to the end again.
  const size_t before = requests.size();
  reader.seek(5000);
  read_some(3, 5000);
  requests = fake.requests();
  ASSERT_EQ(requests.size(), before + 3);
  EXPECT_EQ(requests[before + 2], (std::vector<uint64_t>{13000 / 1024 * 1024, UINT64_MAX}));
}

TEST(ReaderWindowFake, AWindowStartsOnTheChunkBoundaryAndHandsOutFromThePosition) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes(200333, 29);
  const uint64_t size = data.size();
  RangesFake fake(*rt, data, UINT64_MAX, 0);
  struct Case {
    const char* name;
    uint64_t window_at;  // the third read's position: two reads of one byte come before it
  };
  for (const auto& c : std::vector<Case>{{"mid chunk", 1500},
                                         {"on a boundary", 1024},
                                         {"a byte before a boundary", 2047},
                                         {"in the last, short chunk", size - 3},
                                         {"at the end", size}}) {
    SCOPED_TRACE(c.name);
    auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
    reader.seek(c.window_at - 2);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(read_once(*rt, reader, 1).bytes.size(), 1u);
    const size_t before = fake.requests().size();
    std::vector<uint8_t> got;
    for (;;) {
      auto step = read_once(*rt, reader, 7000);
      ASSERT_FALSE(step.error) << *step.error;
      if (step.bytes.empty()) break;
      got.insert(got.end(), step.bytes.begin(), step.bytes.end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<ptrdiff_t>(c.window_at),
                           data.end()));
    EXPECT_EQ(reader.position(), size);
    const auto requests = fake.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before], (std::vector<uint64_t>{c.window_at / 1024 * 1024, UINT64_MAX}));
  }
}

TEST(ReaderWindowFake, AWindowCutShortBeforeThePositionIsNotTheBlobsEnd) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes(100000, 30);
  // Every window ends, without a failure, 300 bytes after where it starts; exports of a room alone are whole.
  RangesFake fake(*rt, data, 4000, 300, true);
  auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
  reader.seek(1498);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read_once(*rt, reader, 1).bytes.size(), 1u);
  // The window from 1,024 gives bytes before the position only; asked again from 1,500 it gives 300 bytes.
  std::vector<uint8_t> got;
  while (got.size() < 3000) {
    auto step = read_once(*rt, reader, 4000);
    ASSERT_FALSE(step.error) << *step.error;
    ASSERT_FALSE(step.bytes.empty()) << "an early end at " << reader.position();
    got.insert(got.end(), step.bytes.begin(), step.bytes.end());
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1500));
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[2], (std::vector<uint64_t>{1024, UINT64_MAX}));
  EXPECT_EQ(requests[3], (std::vector<uint64_t>{1500, UINT64_MAX}));
}

TEST(ReaderWindowFake, AReadWithNoRoomLeavesTheWindowAlone) {
  auto rt = async::testing::make_runtime(1);
  const auto data = blobs::testing::test_bytes(1u << 20, 26);
  RangesFake fake(*rt, data, UINT64_MAX, 0);
  auto reader = fake.blobs().reader_with_opts({TestBlob::make(1, 1).hash});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(read_once(*rt, reader, 2000).error);
  ASSERT_TRUE(reader.reading_ahead());
  const size_t before = fake.requests().size();
  auto step = read_once(*rt, reader, 0);
  EXPECT_FALSE(step.error);
  EXPECT_TRUE(step.bytes.empty());
  EXPECT_EQ(fake.requests().size(), before);
  EXPECT_TRUE(reader.reading_ahead());
  // And the reads go on from the window.
  auto next = read_once(*rt, reader, 2000);
  ASSERT_FALSE(next.error);
  EXPECT_TRUE(std::equal(next.bytes.begin(), next.bytes.end(), data.begin() + 6000));
}

}  // namespace
}  // namespace pemu::blobs::api
