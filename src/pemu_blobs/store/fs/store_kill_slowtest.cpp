// A crash test of the store: a child process imports blobs through the store and notes every import that was
// answered; it is killed with SIGKILL at random moments. After reopening, every answered import reads back
// verified.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/crypto/blake3.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/kill_child.hpp"
#include "pemu_blobs/testing/progress_items.hpp"


namespace pemu::blobs::store::fs {
namespace {

namespace async = base::async;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;

// The parent tests hand the directory and round number to the child through the environment.
// Without both, a child test skips itself, so a plain run of all tests never enters its endless
// loop.
constexpr const char* kDirVar = "DC_BLOBS_KILL_DIR";
constexpr const char* kRoundVar = "DC_BLOBS_KILL_ROUND";

// Blob k of a round: sizes from one chunk to a few dozen groups, so that inline, owned and multi-batch blobs all
// occur.
TestBlob blob_of(uint64_t id) {
  // Seeded by the id alone, so the parent can rebuild the same blob from the number in the answer
  // log.
  std::mt19937_64 rng(id);
  const size_t sizes[] = {1000, 16384, 20000, 100000, 400000, 700000};
  return TestBlob::make(sizes[rng() % 6] + rng() % 3000, id);
}
// Half the blob's chunks, rounded down to a multiple of 16: 100 chunks give 100 / 32 * 16 = 48.
// Below 32 chunks the result is 0, so the first import covers nothing and the second the whole
// blob.
uint64_t half_chunks(const TestBlob& b) { return (hashweave::ChunkNum::chunks(b.size()).value / 32) * 16; }

// Sends the command before its items: the channel holds only 16, so a longer stream needs the
// store already reading at the other end.
asio::awaitable<ImportWeaveResult> import(const FsStore& store, const TestBlob& blob, const ChunkRanges& ranges) {
  auto in = async::channel<ImportWeaveItem>(16);
  auto out = async::oneshot<ImportWeaveResult>();
  Command c{cmd::ImportWeave{{blob.hash, blob.size()}, std::move(in.second), std::move(out.first), {}}};
  co_await store.send(std::move(c));
  for (auto& i : blobs::testing::verified_items(blob, ranges)) {
    ImportWeaveItem item(std::move(i));
    // A failed send means the store let go of the item stream. The loop stops, but the answer is
    // still awaited below.
    if (!co_await in.first.send(std::move(item))) break;
  }
  // Dropping the sender marks the end of the items. It comes before the wait for the answer, since
  // a store reading to the end of the stream would otherwise never answer.
  in.first.reset();
  auto r = co_await out.second.recv();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer"));
  co_return std::move(*r);
}

// Collects items until the store drops the sender. That sender moves into the command, so no copy
// stays here to keep the loop from ending.
asio::awaitable<std::vector<EncodedItem>> export_all(const FsStore& store, Hash hash, ChunkRanges ranges) {
  auto ch = async::channel<EncodedItem>(8);
  Command c{cmd::ExportWeave{{hash, std::move(ranges)}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  std::vector<EncodedItem> out;
  while (auto i = co_await ch.second.recv()) out.push_back(std::move(*i));
  co_return out;
}

// Builds the reference stream from the blob in memory, without the store, so that comparing it
// with an export checks items and order alike.
std::vector<EncodedItem> expected_stream(const TestBlob& blob, const ChunkRanges& ranges) {
  std::vector<EncodedItem> want;
  hashweave::MemReader r(blob.data);
  hashweave::traverse_ranges_validated(r, blob.outboard, ranges.ref(), [&](EncodedItem i) {
    want.push_back(std::move(i));
    return true;
  });
  return want;
}

// The child: imports blobs of its round, each in two halves, appending "<id> <stage>" once an import is answered.
TEST(FsStoreKillChild, ImportsUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* round = std::getenv(kRoundVar);
  if (!dir || !round) GTEST_SKIP() << "run by FsStoreKill only";
  // The same directory is opened each round, so from round 2 on the child starts on what the
  // previous kill left behind.
  auto store = FsStore::load_blocking(std::filesystem::path(dir) / "store");
  ASSERT_TRUE(store.has_value());
  auto rt = async::testing::make_runtime(2);
  std::ofstream log(std::filesystem::path(dir) / "answered.txt", std::ios::app);
  for (uint64_t k = 0;; ++k) {
    // Round 2 with k = 7 gives id 2007. The rounds' ids stay apart as long as a round makes fewer
    // than 1000 blobs.
    const uint64_t id = std::strtoull(round, nullptr, 10) * 1000 + k;
    const auto blob = blob_of(id);
    const uint64_t half = half_chunks(blob);
    auto first = rt->block_on(import(*store, blob, blobs::testing::chunks(0, half)));
    ASSERT_TRUE(first.has_value());
    // Written only after the answer, and flushed by std::endl: SIGKILL destroys the stream's
    // buffer but not what the system already took. A kill in between loses the note of a finished
    // import, but never notes an unfinished one.
    log << id << " 1" << std::endl;
    auto rest = rt->block_on(import(*store, blob, ChunkRanges::from(hashweave::ChunkNum(half))));
    ASSERT_TRUE(rest.has_value());
    log << id << " 2" << std::endl;
  }
}

TEST(FsStoreKill, EveryAnsweredImportReadsBackVerifiedAfterSigkill) {
  blobs::testing::TempDir dir;
  const auto answered_path = dir.path() / "answered.txt";
  std::mt19937 rng(2024);
  // Directory and log outlast the rounds, so round 5 also checks again what rounds 1 to 4 noted.
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(blobs::testing::run_child_until_killed(
        "FsStoreKillChild.ImportsUntilKilled",
        {std::string(kDirVar) + "=" + dir.path().string(), std::string(kRoundVar) + "=" + std::to_string(round)},
        answered_path, rng)
                    .has_value());

    std::ifstream in(answered_path);
    // A record counts only when both numbers parse, so a last line that breaks off before its
    // stage is ignored.
    std::vector<std::pair<uint64_t, int>> answered;
    uint64_t id = 0;
    int stage = 0;
    while (in >> id >> stage) answered.emplace_back(id, stage);
    // Local to the loop body, so this store is destroyed before the next round's child opens the
    // same directory.
    auto store = FsStore::load_blocking(dir.path() / "store");
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto rt = async::testing::make_runtime(2);
    for (const auto& [i, s] : answered) {
      const auto blob = blob_of(i);
      if (s == 1 && half_chunks(blob) == 0) continue;  // the first half was empty: nothing to read back
      // Stage 1 promises only the first half, even if more has arrived since, so only that half is
      // asked for. A blob with both lines is checked twice, first by half and then whole.
      const ChunkRanges ranges = s == 2 ? ChunkRanges::all() : blobs::testing::chunks(0, half_chunks(blob));
      EXPECT_EQ(rt->block_on(export_all(*store, blob.hash, ranges)), expected_stream(blob, ranges))
          << "blob " << i << " stage " << s << " round " << round;
    }
  }
}

// --- local imports ----------------------------------------------------------------------------------------------

constexpr const char* kLocalVar = "DC_BLOBS_KILL_LOCAL";

// Local blob k: sizes across inline, owned with an inline outboard, and owned with an owned outboard.
std::vector<uint8_t> local_blob(uint64_t id) {
  // As with blob_of, the id alone fixes the content. The second draw adds 0 to 1999 bytes, so the
  // first base size gives blobs from empty to 1999 bytes.
  std::mt19937_64 rng(id);
  const size_t sizes[] = {0, 900, 16384, 16385, 70000, 300000, 4'300'000};
  return blobs::testing::test_bytes(sizes[rng() % 7] + rng() % 2000, id);
}

// Takes the receiver by value so that the coroutine owns it across its suspensions. The callers
// judge the outcome by the last item collected.
asio::awaitable<std::vector<api::proto::AddProgressItem>> drain_progress(async::Receiver<api::proto::AddProgressItem> rx) {
  std::vector<api::proto::AddProgressItem> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

asio::awaitable<std::vector<api::proto::ExportProgressItem>> export_to(const FsStore& store, Hash hash,
                                                                       std::filesystem::path target) {
  auto ch = async::channel<api::proto::ExportProgressItem>(64);
  Command c{cmd::ExportPath{{hash, api::proto::ExportMode::Copy, std::move(target)}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  std::vector<api::proto::ExportProgressItem> out;
  while (auto v = co_await ch.second.recv()) out.push_back(std::move(*v));
  co_return out;
}

// The child: imports local blobs, alternately as bytes and as files by path, noting "<id>" once answered.
TEST(FsStoreKillChild, ImportsLocalDataUntilKilled) {
  // A directory variable of its own keeps this child from running when the other parent test
  // starts its child, as both share the round variable.
  const char* dir = std::getenv(kLocalVar);
  const char* round = std::getenv(kRoundVar);
  if (!dir || !round) GTEST_SKIP() << "run by FsStoreKill only";
  const std::filesystem::path root(dir);
  auto store = FsStore::load_blocking(root / "store");
  ASSERT_TRUE(store.has_value());
  auto rt = async::testing::make_runtime(2);
  std::ofstream log(root / "answered.txt", std::ios::app);
  std::filesystem::create_directories(root / "sources");
  for (uint64_t k = 0;; ++k) {
    const uint64_t id = std::strtoull(round, nullptr, 10) * 1000 + k;
    auto data = local_blob(id);
    auto progress = async::channel<api::proto::AddProgressItem>(64);
    if (id % 2 == 0) {
      Command c{cmd::ImportBytes{{hashweave::Bytes::from_vector(std::move(data)), BlobFormat::Raw, {}},
                                 std::move(progress.first), {}}};
      rt->block_on(store->send(std::move(c)));
    } else {
      const auto source = root / "sources" / std::to_string(id);
      {
        // The inner block closes the file, so all its bytes are written out before the store is
        // told to read it.
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      }
      Command c{cmd::ImportPath{{source, api::proto::ExportMode::Copy, BlobFormat::Raw, {}}, std::move(progress.first), {}}};
      rt->block_on(store->send(std::move(c)));
    }
    auto items = rt->block_on(drain_progress(std::move(progress.second)));
    ASSERT_FALSE(items.empty());
    // Only an import whose last item is "Finished" is noted; another ending fails the child before
    // the log line.
    ASSERT_EQ(blobs::testing::brief(items.back()), "Finished");
    log << id << std::endl;
  }
}

TEST(FsStoreKill, EveryFinishedLocalImportIsCompleteAndEqualAfterSigkill) {
  blobs::testing::TempDir dir;
  const auto answered_path = dir.path() / "answered.txt";
  std::mt19937 rng(77);
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(blobs::testing::run_child_until_killed(
        "FsStoreKillChild.ImportsLocalDataUntilKilled",
        {std::string(kLocalVar) + "=" + dir.path().string(), std::string(kRoundVar) + "=" + std::to_string(round)},
        answered_path, rng)
                    .has_value());

    std::ifstream in(answered_path);
    std::vector<uint64_t> answered;
    uint64_t id = 0;
    while (in >> id) answered.push_back(id);
    auto store = FsStore::load_blocking(dir.path() / "store");
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    // Checked right after opening, before any command runs: whatever killed imports left in the
    // temp directory must be gone once the load returns.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "store" / "temp")) << "round " << round;
    auto rt = async::testing::make_runtime(2);
    for (uint64_t i : answered) {
      const auto data = local_blob(i);
      // The log holds only ids, so the key is computed anew from the rebuilt data.
      const Hash h = Hash::from_bytes(base::crypto::blake3::hash(data));
      // Blobs of earlier rounds go to the same path again, so the export also has to cope with a
      // target that exists.
      const auto out = dir.path() / "exported" / std::to_string(i);
      auto items = rt->block_on(export_to(*store, h, out));
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(blobs::testing::brief(items.back()), "Done") << "blob " << i << " round " << round;
      std::ifstream back(out, std::ios::binary);
      // Reads to the end of the file, so missing and surplus bytes both show up as a difference.
      std::vector<uint8_t> got{std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()};
      EXPECT_EQ(got, data) << "blob " << i << " round " << round;
    }
  }
}

}  // namespace
}  // namespace pemu::blobs::store::fs
