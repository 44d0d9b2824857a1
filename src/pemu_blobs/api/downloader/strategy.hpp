// The download strategies behind the downloader's tasks: one request fetched from its providers in turn
// (execute_get), and a request split into parts fetched side by side (the split strategy).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/channel.hpp"
#include "base/error.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/util/sink/sink.hpp"

namespace pemu::blobs::api::downloader {

using ItemSink = util::sink::Sink<DownloadProgressItem>;

// Fetches `request` from the providers of `providers` one at a time: for each provider the store is asked what
// is still missing, and only that is fetched. Success once the request is complete locally (also when no
// provider is left but the store holds it all); "Unable to download <hash>" when no provider gave it.
asio::awaitable<std::expected<void, base::AnyError>> execute_get(const ConnectionPool& pool,
                                                                 std::shared_ptr<const GetRequest> request,
                                                                 const ContentDiscovery& providers,
                                                                 const Store& store, ItemSink& progress);

// The strategy dispatch of a download task.
asio::awaitable<std::expected<void, base::AnyError>> handle_download_impl(Store store, ConnectionPool pool,
                                                                          DownloadRequest request,
                                                                          base::async::Sender<DownloadProgressItem>& progress);

// The parts of a split download, produced one at a time with their indices (0, 1, ...).
class PartSeq {
 public:
  // The parts of a GetMany request: one per hash.
  explicit PartSeq(GetManyRequest many) : many_(std::move(many)), iter_(many_->ranges) {}
  // The parts of a Get request whose root holds `n` hashes.
  PartSeq(GetRequest get, uint64_t n) : get_(std::move(get)), n_(n), iter_(get_->ranges) {
    (void)iter_.next();  // offset 0, the root, never becomes a part
  }
  PartSeq(PartSeq&&) = delete;  // the iterator points into the request

  std::optional<std::pair<uint64_t, GetRequest>> next();

 private:
  std::optional<GetManyRequest> many_;
  std::optional<GetRequest> get_;
  uint64_t n_ = 0;
  protocol::ChunkRangesSeqIterInfinite iter_;
  uint64_t index_ = 0;
};

// Builds the parts of `request`. For a Get request the whole root is fetched first (progress into `sink`) and
// must be a sequence of hashes ("Size is not a multiple of 32" otherwise).
asio::awaitable<std::expected<std::unique_ptr<PartSeq>, base::AnyError>> split_request(
    const FiniteRequest& request, const ContentDiscovery& providers, const ConnectionPool& pool, const Store& store,
    ItemSink& sink);

// Runs the parts of `request`, at most 32 at a time, and merges their progress into `progress`.
asio::awaitable<std::expected<void, base::AnyError>> handle_download_split_impl(
    Store store, ConnectionPool pool, DownloadRequest request, base::async::Sender<DownloadProgressItem>& progress);

// The merged byte count of a split download: the sum of every part's latest count.
class ProgressTotals {
 public:
  uint64_t update(uint64_t part, uint64_t bytes) {
    auto [it, fresh] = latest_.try_emplace(part, bytes);
    if (!fresh) {
      total_ -= it->second;
      it->second = bytes;
    }
    total_ += bytes;
    return total_;
  }

 private:
  std::map<uint64_t, uint64_t> latest_;
  uint64_t total_ = 0;
};

}  // namespace pemu::blobs::api::downloader
