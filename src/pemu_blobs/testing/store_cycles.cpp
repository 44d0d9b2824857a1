// Store cycles: open, list, read every blob whole, shut down.
#include "pemu_blobs/testing/store_cycles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/async/runtime.hpp"
#include "hashweave/io.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"

namespace pemu::blobs::testing {

namespace {

namespace async = base::async;

// Fills a store with known blobs, then opens it again and again to check that they read back
// unchanged. fill_store() runs first, and its hashes and contents are what both kinds of cycle
// compare against. One kind finishes its reads before shutting down; the other shuts down while
// reads may still be running and accepts failed reads but not wrong bytes. Checks report through
// strings, where empty means success, and the first failure ends the run. The client work runs on
// a small runtime of its own, kept across the cycles.
std::unique_ptr<async::Runtime> client_runtime() {
  auto rt = async::Runtime::multi_thread(async::RuntimeOptions{.name = "cycles", .worker_threads = 2});
  if (!rt) std::abort();
  return std::move(*rt);
}

asio::awaitable<std::optional<Hash>> add(api::Blobs blobs, std::vector<uint8_t> data, std::string tag) {
  auto progress = blobs.add_bytes(hashweave::Bytes::from_vector(std::move(data)));
  auto op = std::move(progress).with_named_tag(std::move(tag));
  auto added = co_await std::move(op);
  if (!added) co_return std::nullopt;
  co_return added->hash;
}

// Compares sets, so the order of the listing does not matter and a hash listed twice counts once.
asio::awaitable<std::string> list_all(api::Blobs blobs, std::set<Hash> want) {
  api::BlobsListProgress listing = blobs.list();  // named: the stream's coroutine refers to it
  auto op = std::move(listing).stream();
  auto rx = co_await std::move(op);
  if (!rx) co_return "list: " + rx.error().message();
  std::set<Hash> got;
  for (;;) {
    auto next = co_await rx->recv();
    // Two layers: an empty `next` is the end of the stream, while an item that holds an error is a
    // failed listing.
    if (!next) break;
    if (!*next) co_return "list item: " + next->error().to_string();
    got.insert(**next);
  }
  if (got != want) co_return fmt::format("list gave {} blobs, {} expected", got.size(), want.size());
  co_return std::string();
}

// `want` is a reference kept across suspension, so the caller must keep the contents alive until
// this task has been joined.
asio::awaitable<std::string> get_whole(api::Blobs blobs, Hash hash, const std::vector<uint8_t>& want) {
  auto got = co_await blobs.get_bytes(hash);
  if (!got) co_return "get_bytes: " + got.error().to_string();
  // The form with four iterators also compares the lengths, so a short result is a mismatch and
  // not a read past the end.
  if (!std::equal(got->span().begin(), got->span().end(), want.begin(), want.end()))
    co_return fmt::format("get_bytes gave {} other bytes for {} bytes", got->size(), want.size());
  co_return std::string();
}

asio::awaitable<std::string> read_whole(api::Blobs blobs, Hash hash, const std::vector<uint8_t>& want) {
  auto reader = blobs.reader_with_opts({hash});
  std::vector<uint8_t> out, buf(40000);
  for (;;) {
    // A fresh ReadBuf each round starts with filled at 0, so 0 after a successful read means the
    // end. A blob of 100000 bytes takes at least three reads that give data, plus the one that
    // finds the end.
    api::ReadBuf rb{buf, 0};
    auto r = co_await reader.read(rb);
    if (!r) co_return "read: " + r.error().to_string();
    if (rb.filled == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rb.filled));
  }
  if (out != want) co_return fmt::format("the reader gave {} other bytes for {} bytes", out.size(), want.size());
  co_return std::string();
}

// One cycle's reads, all started at once; the first failure.
asio::awaitable<std::string> read_all(api::Blobs blobs, const StoredBlobs& stored) {
  std::set<Hash> want(stored.hashes.begin(), stored.hashes.end());
  auto rt = async::RuntimeHandle::current();
  std::vector<async::JoinHandle<std::string>> reads;
  reads.push_back(rt->spawn(list_all(blobs, std::move(want))));
  for (size_t i = 0; i < stored.hashes.size(); ++i) {
    reads.push_back(rt->spawn(get_whole(blobs, stored.hashes[i], stored.contents[i])));
    reads.push_back(rt->spawn(read_whole(blobs, stored.hashes[i], stored.contents[i])));
  }
  std::string failure;
  // Goes on joining after a failure: the tasks refer to `stored`, and the caller deals with the
  // store once this returns.
  for (auto& r : reads) {
    auto done = co_await r.join();
    if (!done) {
      if (failure.empty()) failure = "task: " + done.error().to_string();
    } else if (failure.empty()) {
      // A read that went well gives an empty string, so this assignment leaves `failure` empty and
      // the next result is still looked at.
      failure = std::move(*done);
    }
  }
  co_return failure;
}

// The same reads while the store shuts down under them: each either fails or gives the right bytes (a reader: the
// blob's first bytes, all of them when it reached the end). A reader that stops at `stop_at` keeps its window open
// until it is dropped.
asio::awaitable<std::string> get_or_fail(api::Blobs blobs, Hash hash, const std::vector<uint8_t>& want) {
  auto got = co_await blobs.get_bytes(hash);
  // An error is a permitted outcome during shutdown; only wrong bytes count as a failure.
  if (!got) co_return std::string();
  if (!std::equal(got->span().begin(), got->span().end(), want.begin(), want.end()))
    co_return fmt::format("get_bytes gave {} other bytes for {} bytes", got->size(), want.size());
  co_return std::string();
}

asio::awaitable<std::string> read_or_fail(api::Blobs blobs, Hash hash, const std::vector<uint8_t>& want, size_t stop_at) {
  auto reader = blobs.reader_with_opts({hash});
  std::vector<uint8_t> out, buf(30000);
  bool eof = false;
  // Tested between reads, so `out` may pass stop_at by up to one buffer. SIZE_MAX means reading on
  // to the end or to an error.
  while (out.size() < stop_at) {
    api::ReadBuf rb{buf, 0};
    auto r = co_await reader.read(rb);
    if (!r) break;
    if (rb.filled == 0) {
      eof = true;
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rb.filled));
  }
  // The length is checked first because this form of std::equal takes its length from `out` and
  // would run past the end of a shorter `want`.
  if (out.size() > want.size() || !std::equal(out.begin(), out.end(), want.begin()))
    co_return fmt::format("the reader gave {} bytes that are not the blob's first bytes", out.size());
  // Only a reader that saw the end must have the whole blob; one that failed or stopped at stop_at
  // may hold just a prefix.
  if (eof && out.size() != want.size()) co_return fmt::format("the reader ended after {} of {} bytes", out.size(), want.size());
  co_return std::string();
}

// Checks no hashes: what matters is that the listing comes to an end when the store shuts down,
// since a hang would block the join.
asio::awaitable<std::string> list_or_fail(api::Blobs blobs) {
  api::BlobsListProgress listing = blobs.list();
  auto op = std::move(listing).stream();
  auto rx = co_await std::move(op);
  if (!rx) co_return std::string();
  for (;;) {
    auto next = co_await rx->recv();
    if (!next || !*next) break;
  }
  co_return std::string();
}

// The reads of one cycle, with the shutdown sent once the first `before` of them have ended (at once for 0).
asio::awaitable<std::string> read_and_shut_down(const store::fs::FsStore& store, const StoredBlobs& stored, size_t cycle) {
  api::Blobs blobs(store.store());
  auto rt = async::RuntimeHandle::current();
  std::vector<async::JoinHandle<std::string>> reads;
  reads.push_back(rt->spawn(list_or_fail(blobs)));
  for (size_t i = 0; i < stored.hashes.size(); ++i) {
    reads.push_back(rt->spawn(get_or_fail(blobs, stored.hashes[i], stored.contents[i])));
    // Every third reader stops early, and which ones shifts with the cycle: blobs 0 and 3 in cycle
    // 0, blobs 2 and 5 in cycle 1. For 100 bytes stop_at is 51. The added 1 makes even an empty
    // blob's reader do one read.
    const size_t stop_at = (cycle + i) % 3 == 0 ? stored.contents[i].size() / 2 + 1 : SIZE_MAX;
    reads.push_back(rt->spawn(read_or_fail(blobs, stored.hashes[i], stored.contents[i], stop_at)));
  }
  std::string failure;
  // Keeps the first failure but still waits for the task. The coroutine uses the lambda's capture
  // after suspending, so the lambda has to be a named object that outlives each await.
  auto join = [&failure](async::JoinHandle<std::string>& r) -> asio::awaitable<void> {
    auto done = co_await r.join();
    if (!failure.empty()) co_return;
    if (!done) failure = "task: " + done.error().to_string();
    else failure = std::move(*done);
  };
  // Moves the shutdown through all positions as cycles go by. Two blobs make 5 reads, so cycles 0
  // to 5 wait for 0 to 5 of them, and cycle 6 starts again at 0.
  const size_t before = cycle % (reads.size() + 1);
  for (size_t i = 0; i < before; ++i) co_await join(reads[i]);
  auto closed = co_await store.shutdown();
  if (!closed && failure.empty()) failure = "shutdown: " + closed.error().to_string();
  // The remaining reads are joined even if the shutdown failed, because they still refer to
  // `stored`.
  for (size_t i = before; i < reads.size(); ++i) co_await join(reads[i]);
  co_return failure;
}

}  // namespace

// Returns no blobs at all when a step fails, so for a non-empty `sizes` the caller can tell
// failure by the empty result.
StoredBlobs fill_store(const std::filesystem::path& root, std::span<const size_t> sizes) {
  auto rt = client_runtime();
  StoredBlobs out;
  auto store = store::fs::FsStore::load_blocking(root);
  if (!store) return out;
  {
    api::Blobs blobs(store->store());
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> data(sizes[i]);
      // 131 * k alone repeats every 256 bytes, so k >> 10 shifts the pattern by one for each KiB:
      // in blob 0, byte 0 is 0 and byte 1024 is 1. The i * 7 term makes nearby blobs of equal size
      // differ; byte 2 of blob 1 is (262 + 7) & 0xff = 13.
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>((k * 131 + i * 7 + (k >> 10)) & 0xff);
      // `data` is passed by value, so the original is still whole when it moves into `contents`
      // below. Hashes and contents are pushed together and share their index.
      auto hash = rt->block_on(add(blobs, data, "cycle-" + std::to_string(i)));
      if (!hash) return StoredBlobs{};
      out.contents.push_back(std::move(data));
      out.hashes.push_back(*hash);
    }
  }
  // The shutdown is waited for, so the store has closed before a cycle opens the same root.
  if (!rt->block_on(store->shutdown())) return StoredBlobs{};
  return out;
}

std::string run_store_cycles(const std::filesystem::path& root, const StoredBlobs& blobs, size_t cycles) {
  auto rt = client_runtime();
  for (size_t cycle = 0; cycle < cycles; ++cycle) {
    auto store = store::fs::FsStore::load_blocking(root);
    if (!store) return fmt::format("cycle {}: opening: {}", cycle, store.error().to_string());
    // Every read has been joined by the time this returns, so the shutdown below meets none of
    // them still running.
    std::string failure = rt->block_on(read_all(api::Blobs(store->store()), blobs));
    if (!failure.empty()) return fmt::format("cycle {}: {}", cycle, failure);
    auto closed = rt->block_on(store->shutdown());
    if (!closed) return fmt::format("cycle {}: shutdown: {}", cycle, closed.error().to_string());
  }
  return std::string();
}

std::string run_store_cycles_cut_short(const std::filesystem::path& root, const StoredBlobs& blobs, size_t cycles) {
  auto rt = client_runtime();
  for (size_t cycle = 0; cycle < cycles; ++cycle) {
    std::string failure;
    {
      // The inner block destroys the store before the failure is looked at and before the next
      // cycle opens the same root. The shutdown itself happens inside read_and_shut_down().
      auto store = store::fs::FsStore::load_blocking(root);
      if (!store) return fmt::format("cycle {}: opening: {}", cycle, store.error().to_string());
      failure = rt->block_on(read_and_shut_down(*store, blobs, cycle));
    }
    if (!failure.empty()) return fmt::format("cycle {}: {}", cycle, failure);
  }
  return std::string();
}

}  // namespace pemu::blobs::testing
