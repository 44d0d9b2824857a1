// The live engine's content fetcher over the blob store and its downloader: whether a blob is complete here,
// and one download task per started hash whose ends the live actor takes in finishing order.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <utility>

#include "base/async/join_set.hpp"
#include "base/error.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_docs/engine/content.hpp"

namespace pemu::docs::engine {

// One download's end: the document it was started for, the hash, and success or why not.
struct DownloadDone {
  NamespaceId ns;
  Hash hash;
  std::expected<void, base::AnyError> result;
};

class DownloaderFetcher final : public ContentFetcher {
 public:
  DownloaderFetcher(blobs::api::Store store, blobs::api::downloader::Downloader downloader,
                    base::async::RuntimeHandle rt);

  // Complete in the store (the empty content always is); a failed question answers false.
  asio::awaitable<bool> is_complete(Hash hash) override;
  // Starts the download of the whole blob from `providers`, without a split.
  void start(NamespaceId ns, Hash hash, std::shared_ptr<blobs::api::downloader::ContentDiscovery> providers) override;

  // The next download to end, in finishing order; nullopt at once when none runs. A task that threw or was
  // cancelled ends as a failure of its hash. Cancelling the wait takes nothing.
  asio::awaitable<std::optional<DownloadDone>> next_done();
  size_t running() const { return tasks_.size(); }
  // For a select over the live actor's sources.
  base::async::JoinSet<DownloadDone>& tasks() { return tasks_; }
  // A finished task's end (as next_done gives it).
  DownloadDone take(base::async::JoinNext<DownloadDone> next);

 private:
  blobs::api::Store store_;
  blobs::api::downloader::Downloader downloader_;
  base::async::JoinSet<DownloadDone> tasks_;
  std::map<base::async::TaskId, std::pair<NamespaceId, Hash>> started_;
};

}  // namespace pemu::docs::engine
