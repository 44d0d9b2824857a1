// The downloader's handle, its actor (one task per download, collected as they end) and the caller's side of a
// download's progress.
#include "pemu_blobs/api/downloader/downloader.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/async/join_set.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "pemu_blobs/api/downloader/strategy.hpp"

namespace pemu::blobs::api::downloader {

namespace async = base::async;

namespace {

const auto& log() {
  static const auto l = base::log::logger("pemu_blobs::api::downloader");
  return l;
}

constexpr size_t kInboxCapacity = 32;
constexpr size_t kProgressCapacity = 32;

}  // namespace

FiniteRequest into_request(const Hash& hash) {
  const hashweave::ChunkRanges all = hashweave::ChunkRanges::all();
  return FiniteRequest{GetRequest{hash, protocol::ChunkRangesSeq::from_ranges(std::span(&all, 1))}};
}

FiniteRequest into_request(const HashAndFormat& content) {
  if (content.format == BlobFormat::Raw) return into_request(content.hash);
  return FiniteRequest{GetRequest{content.hash, protocol::ChunkRangesSeq::all()}};
}

HashAndFormat content_of(const GetRequest& request) {
  return HashAndFormat{request.hash, request.ranges.is_blob() ? BlobFormat::Raw : BlobFormat::HashSeq};
}

namespace {
class ListStream final : public ProviderStream {
 public:
  explicit ListStream(std::vector<PublicKey> ids) : ids_(std::move(ids)) {}
  asio::awaitable<std::optional<PublicKey>> next() override {
    if (at_ >= ids_.size()) co_return std::nullopt;
    co_return ids_[at_++];
  }

 private:
  std::vector<PublicKey> ids_;
  size_t at_ = 0;
};
}  // namespace

std::string ProviderList::debug() const {
  std::string out = "ProviderList([";
  for (size_t i = 0; i < ids_.size(); ++i) out += (i ? ", " : "") + std::string(ids_[i].fmt_short().view());
  return out + "])";
}

std::unique_ptr<ProviderStream> ProviderList::find_providers(HashAndFormat) const {
  return std::make_unique<ListStream>(ids_);
}

// --- the monitor ---

namespace detail {
struct Monitor {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> running{0};
  std::atomic<bool> stopped{false};
  async::Notify ended;
};
}  // namespace detail

uint64_t DownloaderMonitor::received() const { return m_->received.load(); }
uint64_t DownloaderMonitor::running() const { return m_->running.load(); }
bool DownloaderMonitor::actor_stopped() const { return m_->stopped.load(); }
asio::awaitable<void> DownloaderMonitor::stopped() const {
  auto m = m_;
  for (;;) {
    auto ended = m->ended.notified();
    if (m->stopped.load()) co_return;
    co_await std::move(ended);
  }
}

// --- the actor ---

namespace {

// Logs how a download task ended: nothing when it returned.
void log_task_result(const async::JoinResult<void>& r) {
  if (r) return;
  if (r.error().cancelled())
    log()->trace("download task cancelled: {}", r.error().to_string());
  else
    log()->error("download task failed: {}", r.error().to_string());
}

// One download: the strategy, then its error as the last item. A strategy that throws ends as a failed download
// ("download task failed"), never as a silent end of the stream.
asio::awaitable<void> handle_download(Store store, ConnectionPool pool, detail::Download download,
                                      async::Sender<DownloadProgressItem> progress,
                                      std::shared_ptr<detail::Monitor> monitor) {
  struct Running {
    detail::Monitor& m;
    ~Running() { m.running.fetch_sub(1); }
  } running{*monitor};
  std::optional<base::AnyError> failure;
  try {
    auto r = co_await handle_download_impl(std::move(store), std::move(pool), std::move(download.request), progress);
    if (!r) failure = std::move(r.error());
  } catch (const std::exception& e) {
    log()->error("download task failed: {}", e.what());
    failure = base::AnyError("download task failed", base::AnyError(e.what()));
  }
  if (failure) {
    DownloadProgressItem last(item::Error{std::move(*failure)});
    auto sent = co_await progress.send(std::move(last));
    (void)sent;
  }
  download.finished->store(true);
}

asio::awaitable<void> run_actor(Store store, ConnectionPool pool, async::Mailbox<detail::SwarmMsg> inbox,
                                std::shared_ptr<detail::Monitor> monitor, async::RuntimeHandle rt) {
  async::JoinSet<void> tasks(rt);
  size_t turn = 0;
  for (;;) {
    // No fixed priority between a new download and a finished one.
    auto ev = co_await async::select_from(turn++, async::recv(inbox.receiver()),
                                          async::when(tasks.size() != 0, async::join_next(tasks)));
    if (ev.index() == 1) {
      log_task_result(std::get<1>(ev).result);
      continue;
    }
    auto& msg = std::get<0>(ev);
    if (!msg) break;  // every handle is gone
    auto& dl = std::get<async::Stream<detail::Download>>(*msg);
    monitor->received.fetch_add(1);
    monitor->running.fetch_add(1);
    tasks.spawn(handle_download(store, pool, std::move(dl.request), std::move(dl.items), monitor));
  }
  // Running downloads are not cancelled: they end on their own.
  for (;;) {
    auto done = co_await tasks.join_next();
    if (!done) break;
    log_task_result(done->result);
  }
  monitor->stopped.store(true);
  monitor->ended.notify_waiters();
}

}  // namespace

Downloader Downloader::new_with_opts(Store store, std::shared_ptr<const Dialer> dialer,
                                     pemu::util::connection_pool::Options options, async::RuntimeHandle rt) {
  auto ends = async::mailbox<detail::SwarmMsg>(kInboxCapacity);
  ConnectionPool pool(std::move(dialer), quic::alpn_bytes(kBlobsAlpnText), std::move(options), rt);
  Downloader d;
  d.actor_ = std::move(ends.first);
  d.monitor_ = std::make_shared<detail::Monitor>();
  d.pool_ = std::make_shared<const ConnectionPool>(pool);
  rt.spawn(run_actor(std::move(store), std::move(pool), std::move(ends.second), d.monitor_, rt));
  return d;
}

DownloadProgress Downloader::download_with_opts(DownloadRequest request) const {
  return DownloadProgress(actor_, std::move(request));
}

DownloaderMonitor Downloader::monitor() const {
  DownloaderMonitor m;
  m.m_ = monitor_;
  return m;
}

// --- the caller's side ---

namespace {
// Sends the download and gives its progress stream; the address is dropped when this returns, so that a caller
// waiting on its download does not keep the actor alive.
asio::awaitable<std::expected<async::Receiver<DownloadProgressItem>, base::AnyError>> start_download(
    async::Address<detail::SwarmMsg> actor, detail::Download dl) {
  auto rx = co_await actor.stream(std::move(dl), kProgressCapacity);
  if (!rx) co_return std::unexpected(base::AnyError(rx.error()));
  co_return std::move(*rx);
}
}  // namespace

namespace {

asio::awaitable<std::expected<async::Receiver<DownloadProgressItem>, base::AnyError>> stream_of(
    async::Address<detail::SwarmMsg> actor, DownloadRequest request) {
  detail::Download dl{std::move(request), std::make_shared<std::atomic<bool>>(false)};
  co_return co_await start_download(std::move(actor), std::move(dl));
}

asio::awaitable<std::expected<void, base::AnyError>> complete_of(async::Address<detail::SwarmMsg> actor,
                                                                 DownloadRequest request) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  detail::Download dl{std::move(request), finished};
  auto started = co_await start_download(std::move(actor), std::move(dl));
  if (!started) co_return std::unexpected(std::move(started.error()));
  async::Receiver<DownloadProgressItem> rx = std::move(*started);
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;
    if (auto* e = std::get_if<item::Error>(&*next)) co_return std::unexpected(std::move(e->error));
    if (std::holds_alternative<item::PartFailed>(*next)) co_return std::unexpected(base::AnyError("Download error"));
  }
  // The stream also ends when the task was aborted before it finished: that is no success.
  if (!finished->load()) co_return std::unexpected(base::AnyError("download task failed"));
  co_return std::expected<void, base::AnyError>{};
}

}  // namespace

// Both move the download's state into the coroutine: the awaitable does not refer to this handle.
asio::awaitable<std::expected<async::Receiver<DownloadProgressItem>, base::AnyError>> DownloadProgress::stream() && {
  return stream_of(std::move(actor_), std::move(request_));
}

asio::awaitable<std::expected<void, base::AnyError>> DownloadProgress::complete() && {
  return complete_of(std::move(actor_), std::move(request_));
}

pemu::util::connection_pool::Options store_pool_options() {
  pemu::util::connection_pool::Options o;
  o.max_connections = 1024;
  o.idle_timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(1);
  return o;
}

Downloader store_downloader(const Store& store, std::shared_ptr<const Dialer> dialer, async::RuntimeHandle rt) {
  return Downloader::new_with_opts(store, std::move(dialer), store_pool_options(), rt);
}

}  // namespace pemu::blobs::api::downloader
