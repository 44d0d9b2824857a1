// Tests of the whole store: opening with its named threads, verified import and export through the command
// channel, metadata routing, refusals, an orderly shutdown amid imports and observers, and the last handle
// dropped on a store thread.
#include "pemu_blobs/store/fs/fs_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace async = base::async;
using blobs::testing::chunks;
using blobs::testing::TempDir;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;

asio::awaitable<ImportWeaveResult> import(const FsStore& store, const TestBlob& blob,
                                          std::vector<hashweave::VerifiedItem> items) {
  auto in = async::channel<ImportWeaveItem>(4);
  auto out = async::oneshot<ImportWeaveResult>();
  Command c{cmd::ImportWeave{{blob.hash, blob.size()}, std::move(in.second), std::move(out.first), {}}};
  co_await store.send(std::move(c));
  for (auto& i : items) {
    ImportWeaveItem item(std::move(i));
    if (!co_await in.first.send(std::move(item))) break;
  }
  in.first.reset();
  auto r = co_await out.second.recv();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer"));
  co_return std::move(*r);
}

asio::awaitable<std::vector<EncodedItem>> export_weave_all(const FsStore& store, Hash hash, ChunkRanges ranges) {
  auto ch = async::channel<EncodedItem>(4);
  Command c{cmd::ExportWeave{{hash, std::move(ranges)}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  std::vector<EncodedItem> out;
  while (auto i = co_await ch.second.recv()) out.push_back(std::move(*i));
  co_return out;
}

asio::awaitable<std::expected<api::proto::BlobStatus, api::Error>> status(const FsStore& store, Hash hash) {
  auto ends = async::oneshot<cmd::ApiResult<api::proto::BlobStatus>>();
  Command c{cmd::BlobStatus{{hash}, std::move(ends.first), {}}};
  co_await store.send(std::move(c));
  auto r = co_await ends.second.recv();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer"));
  co_return std::move(*r);
}

std::vector<EncodedItem> expected_stream(const TestBlob& blob, const ChunkRanges& ranges) {
  std::vector<EncodedItem> want;
  hashweave::MemReader r(blob.data);
  hashweave::traverse_ranges_validated(r, blob.outboard, ranges.ref(), [&](EncodedItem i) {
    want.push_back(std::move(i));
    return true;
  });
  return want;
}

TEST(FsStore, ImportsExportsRoutesAndShutsDownInOrder) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(100000);
  {
    auto store = FsStore::load_blocking(dir.path() / "blobs");
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    for (const auto& name : store->thread_names()) EXPECT_TRUE(name.starts_with("pemu-blob-store-")) << name;
    auto r = rt->block_on(import(*store, blob, blobs::testing::verified_items(blob, ChunkRanges::all())));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto st = rt->block_on(status(*store, blob.hash));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, api::proto::BlobStatus{api::proto::BlobStatus::Complete{100000}});
    EXPECT_EQ(rt->block_on(export_weave_all(*store, blob.hash, ChunkRanges::all())),
              expected_stream(blob, ChunkRanges::all()));
    // Local bytes are imported too: the stream of progress ends with the temp tag.
    auto progress = async::channel<api::proto::AddProgressItem>(64);
    Command bytes{cmd::ImportBytes{{hashweave::Bytes::copy_from(blob.data)}, std::move(progress.first), {}}};
    rt->block_on(store->send(std::move(bytes)));
    std::optional<api::proto::AddProgressItem> last;
    while (auto item = rt->block_on(progress.second.recv())) last = std::move(item);
    ASSERT_TRUE(last.has_value());
    const auto* finished = std::get_if<api::proto::AddProgressItem::Finished>(&last->item);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->tag.hash(), blob.hash);
    rt->block_on(store->wait_idle());
    auto down = rt->block_on(store->shutdown());
    EXPECT_TRUE(down.has_value());
    // After the shutdown, commands are refused with an error.
    auto late = rt->block_on(status(*store, blob.hash));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().io_error().message(), "store is shutting down");
  }
  // Reopened: the blob reads back verified.
  auto again = FsStore::load_blocking(dir.path() / "blobs");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(rt->block_on(export_weave_all(*again, blob.hash, ChunkRanges::all())),
            expected_stream(blob, ChunkRanges::all()));
}

std::vector<std::filesystem::path> temp_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(Options::make(root).path.temp_dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// A second opening of a store that runs is refused by the database's lock before it touches anything: the
// running store's import keeps its spooled temp file and finishes. A later opening of the closed store still
// clears what an earlier run left in temp/.
TEST(FsStore, ASecondOpeningOfARunningStoreLeavesItsImportsInFlightAlone) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(200000, 9);
  const auto leftover = Options::make(dir.path()).path.temp_dir / "0123456789abcdef0123456789abcdef.temp";
  {
    auto store = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto updates = async::channel<api::proto::ImportByteStreamUpdate>(8);
    auto progress = async::channel<api::proto::AddProgressItem>(64);
    Command c{cmd::ImportByteStream{{}, std::move(updates.second), std::move(progress.first), {}}};
    rt->block_on(store->send(std::move(c)));
    // Two pieces: the import spools them to a file in temp/.
    const std::span<const uint8_t> all(blob.data);
    for (size_t at : {size_t{0}, size_t{65536}}) {
      api::proto::ImportByteStreamUpdate piece{
          api::proto::ImportByteStreamUpdate::Bytes{hashweave::Bytes::copy_from(all.subspan(at, 65536))}};
      ASSERT_TRUE(rt->block_on(updates.first.send(std::move(piece))).has_value());
    }
    while (temp_files(dir.path()).empty()) std::this_thread::yield();
    const auto spooled = temp_files(dir.path());

    auto second = FsStore::load_blocking(dir.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().to_string().find("already open"), std::string::npos) << second.error().to_string();
    for (const auto& p : spooled) EXPECT_TRUE(std::filesystem::exists(p)) << p;

    api::proto::ImportByteStreamUpdate rest{
        api::proto::ImportByteStreamUpdate::Bytes{hashweave::Bytes::copy_from(all.subspan(131072))}};
    ASSERT_TRUE(rt->block_on(updates.first.send(std::move(rest))).has_value());
    api::proto::ImportByteStreamUpdate done{api::proto::ImportByteStreamUpdate::Done{}};
    ASSERT_TRUE(rt->block_on(updates.first.send(std::move(done))).has_value());
    std::optional<api::proto::AddProgressItem> last;
    while (auto item = rt->block_on(progress.second.recv())) last = std::move(item);
    ASSERT_TRUE(last.has_value());
    const auto* finished = std::get_if<api::proto::AddProgressItem::Finished>(&last->item);
    ASSERT_NE(finished, nullptr) << api::proto::debug(*last);
    EXPECT_EQ(finished->tag.hash(), blob.hash);
    EXPECT_EQ(rt->block_on(export_weave_all(*store, blob.hash, ChunkRanges::all())),
              expected_stream(blob, ChunkRanges::all()));
    ASSERT_TRUE(rt->block_on(store->shutdown()).has_value());
    std::ofstream(leftover) << "left by a run that stopped";
  }
  auto again = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

// Records the thread of every directory creation, for telling where the opening ran.
class ThreadNoting final : public FileSystem {
 public:
  std::expected<std::unique_ptr<File>, IoError> open(const std::filesystem::path& p, OpenMode m) override {
    return inner_->open(p, m);
  }
  std::expected<void, IoError> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_->rename(a, b);
  }
  std::expected<void, IoError> remove_file(const std::filesystem::path& p) override { return inner_->remove_file(p); }
  std::expected<void, IoError> create_dir_all(const std::filesystem::path& p) override {
    {
      std::lock_guard l(mu_);
      threads_.push_back(async::current_thread_name());
    }
    return inner_->create_dir_all(p);
  }
  std::expected<void, IoError> sync_dir(const std::filesystem::path& p) override { return inner_->sync_dir(p); }
  std::expected<void, IoError> clone_file(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_->clone_file(a, b);
  }
  std::vector<std::string> threads() const {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  std::shared_ptr<FileSystem> inner_ = real_file_system();
  mutable std::mutex mu_;
  std::vector<std::string> threads_;
};

TEST(FsStore, LoadAwaitsOnTheCallersRunTimeWhileTheStoreOpensOnItsOwnThreads) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(20000, 6);
  auto noting = std::make_shared<ThreadNoting>();
  auto open_and_use = [](std::filesystem::path root, std::shared_ptr<ThreadNoting> fs,
                         const TestBlob& b) -> asio::awaitable<std::string> {
    Options options = Options::make(root);
    std::filesystem::path db = root / kDbFileName;
    std::shared_ptr<FileSystem> file_system = std::move(fs);
    auto store = co_await FsStore::load_with_opts(std::move(db), std::move(options), std::move(file_system));
    if (!store) co_return "load: " + store.error().to_string();
    auto items = blobs::testing::verified_items(b, ChunkRanges::all());
    auto r = co_await import(*store, b, std::move(items));
    if (!r) co_return "import: " + r.error().to_string();
    auto down = co_await store->shutdown();
    if (!down) co_return "shutdown: " + down.error().to_string();
    co_return async::current_thread_name();
  };
  const std::string caller = rt->block_on(open_and_use(dir.path(), noting, blob));
  EXPECT_TRUE(caller.starts_with("test-rt")) << caller;
  // The three directories were made on a store thread, not on the caller's.
  const auto threads = noting->threads();
  ASSERT_EQ(threads.size(), 3u);
  for (const auto& t : threads) EXPECT_TRUE(t.starts_with("pemu-blob-store-")) << t;

  // Reopened with the plain load: the blob is there.
  auto reopen = [](std::filesystem::path root, Hash h) -> asio::awaitable<std::string> {
    auto store = co_await FsStore::load(std::move(root));
    if (!store) co_return "load: " + store.error().to_string();
    auto st = co_await status(*store, h);
    if (!st) co_return "status: " + st.error().to_string();
    co_return std::holds_alternative<api::proto::BlobStatus::Complete>(st->status) ? "complete" : "not complete";
  };
  EXPECT_EQ(rt->block_on(reopen(dir.path(), blob.hash)), "complete");

  // A root that cannot hold the store's directories: the error comes back and nothing is left running.
  const auto blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  auto failing = [](std::filesystem::path root) -> asio::awaitable<std::optional<IoError>> {
    auto store = co_await FsStore::load(std::move(root));
    if (store) co_return std::nullopt;
    co_return store.error();
  };
  auto err = rt->block_on(failing(blocked));
  ASSERT_TRUE(err.has_value());
}

TEST(FsStore, BlobOperationsRunInsideTheirSpansUnderTheCallersSpan) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(40000, 7);
  blobs::testing::LogLines logs("pemu_blobs::store::fs");
  {
    auto fs = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(fs.has_value());
    const api::Store store = fs->store().in_span(meta::Span::make("request", "id=9"));
    auto run = [](api::Store s, const TestBlob& b) -> asio::awaitable<bool> {
      api::proto::ImportWeaveRequest request{b.hash, b.size()};
      auto import = co_await s.import_weave(request);
      if (!import) co_return false;
      for (auto& i : blobs::testing::verified_items(b, ChunkRanges::all())) {
        ImportWeaveItem item(std::move(i));
        if (!co_await import->items.send(std::move(item))) break;
      }
      if (!co_await import->finish()) co_return false;
      api::proto::ExportWeaveRequest weave{b.hash, ChunkRanges::all()};
      auto items = co_await s.export_weave(weave);
      if (!items) co_return false;
      while (auto i = co_await items->recv()) {
      }
      api::proto::ExportRangesRequest ranges{b.hash, {0, 100}};
      auto pieces = co_await s.export_ranges(ranges);
      if (!pieces) co_return false;
      while (auto p = co_await pieces->recv()) {
      }
      co_return (co_await s.shutdown()).has_value();
    };
    ASSERT_TRUE(rt->block_on(run(store, blob)));
  }
  const auto lines = logs.at(spdlog::level::trace);
  const std::string parent = "request{id=9}";
  const std::string hash = "{hash=" + blob.hash.fmt_short() + "}";
  auto has = [&](const std::string& prefix, const std::string& rest) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(rest) != std::string::npos;
    });
  };
  // The main actor logs each command inside the caller's span; each operation logs inside its own span, a
  // child of the caller's.
  EXPECT_TRUE(has(parent + ": (ImportWeaveRequest", "rx, tx)"));
  EXPECT_TRUE(has(parent + ":import_weave" + hash + ": ", "ImportWeaveRequest"));
  EXPECT_TRUE(has(parent + ":import_weave" + hash + ": ", "import_weave done"));
  EXPECT_TRUE(has(parent + ":export_weave" + hash + ": ", "exporting weave"));
  EXPECT_TRUE(has(parent + ":export_ranges" + hash + ": ", "exporting ranges"));
  // The entity persists outside any request, in its own span.
  EXPECT_TRUE(has("persist" + hash + ": ", "persist"));
}

TEST(FsStore, ShutdownEndsImportsAndObserversAndKeepsWhatWasWritten) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(200000, 3);
  const auto watched = TestBlob::make(5000, 4);
  {
    auto store = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(store.has_value());
    // An observer of a blob that never comes.
    auto obs = async::channel<Bitfield>(4);
    Command o{cmd::Observe{{watched.hash}, std::move(obs.first), {}}};
    rt->block_on(store->send(std::move(o)));
    auto first = rt->block_on(obs.second.recv());
    ASSERT_TRUE(first.has_value());
    // An import that delivers its first groups and then waits for more.
    auto in = async::channel<ImportWeaveItem>(64);
    auto out = async::oneshot<ImportWeaveResult>();
    Command c{cmd::ImportWeave{{blob.hash, blob.size()}, std::move(in.second), std::move(out.first), {}}};
    rt->block_on(store->send(std::move(c)));
    for (auto& i : blobs::testing::verified_items(blob, chunks(0, 64))) {
      ImportWeaveItem item(std::move(i));
      ASSERT_TRUE(rt->block_on(in.first.send(std::move(item))).has_value());
    }
    auto down = rt->block_on(store->shutdown());
    EXPECT_TRUE(down.has_value()) << (down ? "" : down.error().to_string());
    // The import was answered (not dropped), and the observer's stream ended.
    auto answer = rt->block_on(out.second.recv());
    ASSERT_TRUE(answer.has_value());
    while (rt->block_on(obs.second.recv())) {
    }
  }
  auto again = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(again.has_value());
  auto st = rt->block_on(status(*again, blob.hash));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(std::holds_alternative<api::proto::BlobStatus::Partial>(st->status));
  // What was received before the shutdown reads back verified; the rest is missing.
  auto items = rt->block_on(export_weave_all(*again, blob.hash, chunks(0, 64)));
  EXPECT_EQ(items, expected_stream(blob, chunks(0, 64)));
  auto beyond = rt->block_on(export_weave_all(*again, blob.hash, chunks(64, 80)));
  ASSERT_FALSE(beyond.empty());
  EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(beyond.back().item));
}

TEST(FsStore, TheLastHandleDroppedOnAStoreThreadStillShutsDownInOrder) {
  TempDir dir;
  auto rt = async::testing::make_runtime(2);
  const auto blob = TestBlob::make(70000, 5);
  {
    auto store = FsStore::load_blocking(dir.path());
    ASSERT_TRUE(store.has_value());
    auto r = rt->block_on(import(*store, blob, blobs::testing::verified_items(blob, chunks(0, 32))));
    ASSERT_TRUE(r.has_value());
    auto store_rt = store->runtime();
    auto last = std::make_shared<std::optional<FsStore>>(std::move(*store));
    auto on_store = [](std::shared_ptr<std::optional<FsStore>> s) -> asio::awaitable<void> {
      s->reset();  // the last handle goes on a store thread
      co_return;
    };
    auto done = store_rt.spawn(on_store(std::move(last)));
    rt->block_on(done.join());
  }
  // The store closes on a thread of its own; once its database is free it opens again with the partial blob.
  std::optional<FsStore> again;
  for (;;) {
    auto s = FsStore::load_blocking(dir.path());
    if (s) {
      again.emplace(std::move(*s));
      break;
    }
    std::this_thread::yield();
  }
  auto st = rt->block_on(status(*again, blob.hash));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(std::holds_alternative<api::proto::BlobStatus::Partial>(st->status));
  EXPECT_EQ(rt->block_on(export_weave_all(*again, blob.hash, chunks(0, 32))), expected_stream(blob, chunks(0, 32)));
}

}  // namespace
}  // namespace pemu::blobs::store::fs
