/*
 * Each started download runs as one task in a join set, and a map from task id to document and
 * hash is filled beside it. A task that ends normally carries its own document and hash; one that
 * threw or was cancelled leaves only an error, and the map supplies both. Every finished task has
 * to pass through take once, from next_done or from a caller that selects on tasks().
 */
#include "pemu_docs/engine/fetcher.hpp"

namespace pemu::docs::engine {

namespace dl = blobs::api::downloader;

DownloaderFetcher::DownloaderFetcher(blobs::api::Store store, dl::Downloader downloader, base::async::RuntimeHandle rt)
    : store_(std::move(store)), downloader_(std::move(downloader)), tasks_(std::move(rt)) {}

asio::awaitable<bool> DownloaderFetcher::is_complete(Hash hash) {
  if (hash == Hash::empty()) co_return true;
  auto asking = store_.blob_status(blobs::api::proto::BlobStatusRequest{hash});
  auto status = co_await std::move(asking);
  // Only Complete counts; any other status the store reports answers false.
  co_return status && std::holds_alternative<blobs::api::proto::BlobStatus::Complete>(status->status);
}

namespace {
asio::awaitable<DownloadDone> run_download(NamespaceId ns, Hash hash, dl::DownloadProgress progress) {
  auto completing = std::move(progress).complete();
  auto done = co_await std::move(completing);
  co_return DownloadDone{ns, hash, std::move(done)};
}
}  // namespace

void DownloaderFetcher::start(NamespaceId ns, Hash hash, std::shared_ptr<dl::ContentDiscovery> providers) {
  auto progress = downloader_.download_with_opts(
      dl::DownloadRequest::make(blobs::HashAndFormat::raw(hash), std::move(providers), dl::SplitStrategy::None));
  const auto id = tasks_.spawn(run_download(ns, hash, std::move(progress)));
  started_.emplace(id, std::make_pair(ns, hash));
}

DownloadDone DownloaderFetcher::take(base::async::JoinNext<DownloadDone> next) {
  // The id must come from start and not have been taken before, as the lookup is used unchecked.
  auto it = started_.find(next.id);
  std::pair<NamespaceId, Hash> what = it->second;
  started_.erase(it);
  if (next.result) return std::move(*next.result);
  return DownloadDone{what.first, what.second,
                      std::unexpected(base::AnyError("download task failed", base::AnyError(next.result.error())))};
}

asio::awaitable<std::optional<DownloadDone>> DownloaderFetcher::next_done() {
  auto joining = tasks_.join_next();
  auto next = co_await std::move(joining);
  if (!next) co_return std::nullopt;
  co_return take(std::move(*next));
}

}  // namespace pemu::docs::engine
