// The download strategies: providers tried in turn for one request, each attempt asking only for what the store
// still lacks; and split downloads, whose parts run side by side and whose progress is merged into one stream.
#include "pemu_blobs/api/downloader/strategy.hpp"

#include <deque>
#include <utility>

#include "base/async/join_set.hpp"
#include "base/async/select.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/remote/remote.hpp"

namespace pemu::blobs::api::downloader {

namespace async = base::async;
using util::sink::BoundedSenderSink;
using util::sink::Drain;
using util::sink::ProgressSenderSink;
using util::sink::WithMap;

namespace {

base::AnyError send_error(const IoError& e) { return base::AnyError(e); }

// Sends one item; the sink's error as a dynamic error.
asio::awaitable<std::expected<void, base::AnyError>> emit(ItemSink& sink, DownloadProgressItem item) {
  auto sent = co_await sink.send(std::move(item));
  if (!sent) co_return std::unexpected(send_error(sent.error()));
  co_return std::expected<void, base::AnyError>{};
}

// The byte counter of one attempt: the get's running count of bytes received plus what was local before.
class AttemptSink final : public util::sink::Sink<uint64_t> {
 public:
  // Keeps a reference to `inner`, so the outer sink must outlive the attempt. One counter serves
  // one attempt, because `local` is measured anew before each get.
  AttemptSink(ItemSink& inner, uint64_t local) : inner_(inner), local_(local) {}
  asio::awaitable<std::expected<void, IoError>> send(uint64_t received) override {
    // The get counts from zero on each attempt. With 4000 bytes already local and 1000 received,
    // the item says 5000, so a later provider does not make the progress start over.
    DownloadProgressItem item(item::Progress{received + local_});
    co_return co_await inner_.send(std::move(item));
  }

 private:
  ItemSink& inner_;
  uint64_t local_;
};

}  // namespace

// Each turn of the loop takes one provider and asks the store again, so data kept from an attempt
// that broke off is not requested twice. A failed connection or get moves on to the next provider,
// while an error from the store or the sink ends the whole call.
asio::awaitable<std::expected<void, base::AnyError>> execute_get(const ConnectionPool& pool,
                                                                 std::shared_ptr<const GetRequest> request,
                                                                 const ContentDiscovery& providers,
                                                                 const Store& store, ItemSink& progress) {
  const remote::Remote remote(store);
  std::unique_ptr<ProviderStream> stream = providers.find_providers(content_of(*request));
  for (;;) {
    std::optional<PublicKey> id = co_await stream->next();
    if (!id) break;
    {
      // Sent before the store is checked, so a request that is already complete still reports one
      // ProviderAttempt, with no PartDone after it.
      DownloadProgressItem attempt(item::ProviderAttempt{*id, request});
      auto sent = co_await emit(progress, std::move(attempt));
      if (!sent) co_return sent;
    }
    // The store first: an attempt asks only for what is missing, and none is made when nothing is.
    auto local = co_await remote.local_for_request(request);
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (local->is_complete()) co_return std::expected<void, base::AnyError>{};
    // Taken before the get starts: this is the base that AttemptSink adds to the received count.
    const uint64_t local_bytes = local->local_bytes();
    GetRequest missing = local->missing();

    auto conn = co_await pool.get_or_connect(*id);
    // An unreachable provider costs one AttemptFailed item and nothing else; the reason for the
    // failure is not passed on.
    if (!conn) {
      DownloadProgressItem failed(item::AttemptFailed{*id, request});
      auto sent = co_await emit(progress, std::move(failed));
      if (!sent) co_return sent;
      continue;
    }
    AttemptSink counter(progress, local_bytes);
    // `conn` stays in scope during the get, so the pool's hold on the connection lasts until the
    // outcome has been sent.
    Connection c = conn->connection();
    auto got = co_await remote.execute_get_sink(std::move(c), std::move(missing), counter);
    // Both items carry the original request, not the reduced `missing` one, so a reader can match
    // them with the ProviderAttempt before them.
    DownloadProgressItem outcome = got ? DownloadProgressItem(item::PartDone{request})
                                       : DownloadProgressItem(item::AttemptFailed{*id, request});
    auto sent = co_await emit(progress, std::move(outcome));
    conn = std::unexpected(pemu::util::connection_pool::PoolConnectError(
        pemu::util::connection_pool::PoolConnectErrorKind::Shutdown));  // releases the connection
    if (!sent) co_return sent;
    // Only a successful get ends the loop here; after a failed one the next provider is tried.
    if (got) co_return std::expected<void, base::AnyError>{};
  }
  // No provider left. Content the store already holds is no failure, even with no provider at all.
  auto local = co_await remote.local_for_request(request);
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (local->is_complete()) co_return std::expected<void, base::AnyError>{};
  co_return std::unexpected(base::AnyError("Unable to download " + request->hash.to_hex()));
}

// `store`, `pool` and `request` live in this coroutine's frame, which keeps the references given
// to execute_get valid until it ends. `progress` is a reference, so the caller must keep the
// sender alive that long.
asio::awaitable<std::expected<void, base::AnyError>> handle_download_impl(Store store, ConnectionPool pool,
                                                                          DownloadRequest request,
                                                                          async::Sender<DownloadProgressItem>& progress) {
  // A GetMany goes to the split path whatever its strategy says. Past this line the variant must
  // hold a GetRequest, or the std::get below would throw.
  if (request.strategy == SplitStrategy::Split || std::holds_alternative<GetManyRequest>(request.request.value))
    co_return co_await handle_download_split_impl(std::move(store), std::move(pool), std::move(request), progress);
  auto get = std::make_shared<const GetRequest>(std::get<GetRequest>(std::move(request.request.value)));
  ProgressSenderSink<DownloadProgressItem> sink(progress);
  co_return co_await execute_get(pool, std::move(get), *request.providers, store, sink);
}

// --- split downloads ---

std::optional<std::pair<uint64_t, GetRequest>> PartSeq::next() {
  // One of two modes, fixed by the constructor: with `many_` set the hashes are walked, otherwise
  // the offsets of `get_`.
  if (many_) {
    // The number of hashes sets the end, not the ranges iterator.
    if (index_ >= many_->hashes.size()) return std::nullopt;
    // `iter_` and `index_` advance together, which keeps hash i paired with ranges i. Empty ranges
    // are not skipped here, since every hash is owed a part.
    const hashweave::ChunkRanges& ranges = iter_.next();
    GetRequest part{many_->hashes[index_], protocol::ChunkRangesSeq::from_ranges(std::span(&ranges, 1))};
    return std::pair<uint64_t, GetRequest>(index_++, std::move(part));
  }
  // Offsets 1..n of the request; those with no ranges are skipped.
  while (iter_.index() <= n_) {
    // The offset is read before next(), which moves the iterator on.
    const uint64_t offset = iter_.index();
    const hashweave::ChunkRanges& ranges = iter_.next();
    // A skipped offset uses up no index: ranges at offsets 2 and 5 alone give parts 0 and 1.
    if (ranges.is_empty()) continue;
    // The part names this one offset and keeps the root's hash, because the child is addressed
    // through its place in the sequence.
    protocol::ChunkRangesSeqBuilder b;
    b.offset(offset, ranges);
    return std::pair<uint64_t, GetRequest>(index_++, GetRequest{get_->hash, b.build()});
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::unique_ptr<PartSeq>, base::AnyError>> split_request(
    const FiniteRequest& request, const ContentDiscovery& providers, const ConnectionPool& pool, const Store& store,
    ItemSink& sink) {
  // A GetMany lists its hashes itself, so it needs no root, no provider and no sink.
  if (auto* many = std::get_if<GetManyRequest>(&request.value)) co_return std::make_unique<PartSeq>(*many);
  const GetRequest& get = std::get<GetRequest>(request.value);
  // The whole root first: its size says how many children there are.
  const hashweave::ChunkRanges all = hashweave::ChunkRanges::all();
  // All of the root is asked for, even if the request names just a few children, because the child
  // count comes from its full size.
  auto root = std::make_shared<const GetRequest>(GetRequest{get.hash, protocol::ChunkRangesSeq::from_ranges(std::span(&all, 1))});
  // If the store already has the root, this succeeds without a connection.
  auto fetched = co_await execute_get(pool, root, providers, store, sink);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto observing = Blobs(store).observe_with_opts(proto::ObserveRequest{get.hash});
  // Observed after the fetch has succeeded, so the size belongs to a root that is complete in the
  // store.
  auto bitfield = co_await std::move(observing).first();
  if (!bitfield) co_return std::unexpected(base::AnyError(bitfield.error()));
  // A root of 100 bytes leaves a remainder of 4 and is refused; 256 bytes give 8 children, and an
  // empty root passes with 0.
  if (bitfield->size() % 32 != 0) co_return std::unexpected(base::AnyError("Size is not a multiple of 32"));
  co_return std::make_unique<PartSeq>(get, bitfield->size() / 32);
}

namespace {

// Upper limit on part tasks in `running`; further parts wait until one has been joined.
constexpr size_t kMaxParts = 32;
// Capacity of each part's own channel. The merge loop reads one channel at a time, so this limits
// how many items a later part can queue before its turn comes.
constexpr size_t kPartChannel = 16;

using PartItem = std::pair<uint64_t, DownloadProgressItem>;

// Everything is taken by value because the task runs on by itself after start_parts has returned;
// the frame then owns what execute_get refers to.
asio::awaitable<std::expected<void, base::AnyError>> run_part(ConnectionPool pool, std::shared_ptr<const GetRequest> part,
                                                              std::shared_ptr<const ContentDiscovery> providers,
                                                              Store store, uint64_t index,
                                                              async::Sender<PartItem> tx) {
  // Tags each item with the part's index, which the merge needs for the byte totals. The sink owns
  // `tx`, so the sender goes away when the part ends, and that is how the merge loop learns that
  // the channel is finished.
  WithMap<DownloadProgressItem, PartItem> sink(std::make_unique<BoundedSenderSink<PartItem>>(std::move(tx)),
                                               [index](DownloadProgressItem item) { return PartItem(index, std::move(item)); });
  co_return co_await execute_get(pool, std::move(part), *providers, store, sink);
}

}  // namespace

asio::awaitable<std::expected<void, base::AnyError>> handle_download_split_impl(
    Store store, ConnectionPool pool, DownloadRequest request, async::Sender<DownloadProgressItem>& progress) {
  std::unique_ptr<PartSeq> parts;
  {
    // Items of the root fetch go to the drain, not to `progress`, so the merged byte count covers
    // the parts alone.
    Drain<DownloadProgressItem> drain;
    auto built = co_await split_request(request.request, *request.providers, pool, store, drain);
    // Without a part list there is nothing to run, so this error fails the download, whereas a
    // failed part later on does not.
    if (!built) co_return std::unexpected(std::move(built.error()));
    parts = std::move(*built);
  }
  // The parts are spawned on the run time this coroutine runs on; value() throws if there is none.
  async::JoinSet<std::expected<void, base::AnyError>> running(async::RuntimeHandle::current().value());
  // Each part's items, read one part at a time in the order the parts started.
  std::deque<async::Receiver<PartItem>> channels;
  ProgressTotals totals;
  // Set once next() has returned nothing, and never cleared, so the sequence is not asked again.
  bool exhausted = false;
  // Fills `running` up to the limit. Of 40 parts, 32 start at once and the other 8 as earlier ones
  // are joined. On return either 32 parts are running or `exhausted` is set.
  auto start_parts = [&] {
    while (!exhausted && running.size() < kMaxParts) {
      auto part = parts->next();
      if (!part) {
        exhausted = true;
        break;
      }
      auto ends = async::channel<PartItem>(kPartChannel);
      // The receiver joins the queue in start order while the sender goes to the task, so the
      // front channel belongs to the oldest part not yet read to its end.
      channels.push_back(std::move(ends.second));
      running.spawn(run_part(pool, std::make_shared<const GetRequest>(std::move(part->second)), request.providers,
                             store, part->first, std::move(ends.first)));
    }
  };
  start_parts();
  for (;;) {
    // All three must hold: a joined part may still have unread items, and a part whose channel has
    // been read out may still have an outcome to report. With no parts at all the loop ends here
    // at once, as a success.
    if (channels.empty() && running.size() == 0 && exhausted) break;
    // Items before outcomes, so that nothing a finished part sent is lost.
    async::Receiver<PartItem>* current = channels.empty() ? nullptr : &channels.front();
    // The argument of recv is evaluated even when its branch is disabled, so it needs some
    // receiver to refer to.
    async::Receiver<PartItem> none;
    // At least one branch is enabled: start_parts leaves nothing running only once the sequence is
    // exhausted, and the check above has then ended the loop if no channel is left. `current`
    // stays valid during the wait, as `channels` changes only after it.
    auto ev = co_await async::select(async::when(current != nullptr, async::recv(current ? *current : none)),
                                     async::when(running.size() != 0, async::join_next(running)));
    if (ev.index() == 0) {
      auto& got = std::get<0>(ev);
      if (!got) {
        channels.pop_front();  // that part has ended and everything it sent is forwarded
        continue;
      }
      DownloadProgressItem out = std::move(got->second);
      // Only Progress is rewritten, from the part's own count to the sum over all parts. With part
      // 0 last at 40000, a count of 50 from part 1 goes out as 40050. Other items pass unchanged
      // and lose their index.
      if (auto* p = std::get_if<item::Progress>(&out)) p->bytes = totals.update(got->first, p->bytes);
      auto sent = co_await progress.send(std::move(out));
      if (!sent) co_return std::expected<void, base::AnyError>{};  // the caller has gone
      continue;
    }
    auto& done = std::get<1>(ev);
    // Two levels can fail: the task itself, or the execute_get result inside it. Either one counts
    // as a failed part.
    const bool ok = done.result && *done.result;
    if (!ok) {
      // A failed part becomes an item in the stream and the remaining parts carry on; its error
      // text is not forwarded.
      DownloadProgressItem failed(item::PartFailed{});
      auto sent = co_await progress.send(std::move(failed));
      if (!sent) co_return std::expected<void, base::AnyError>{};
    }
    // A slot becomes free only when a task has been joined, so this is the one place in the loop
    // where new parts can start.
    start_parts();
  }
  // Success means that every part ran to its end, not that every part succeeded; a reader learns
  // of failures from the PartFailed items.
  co_return std::expected<void, base::AnyError>{};
}

}  // namespace pemu::blobs::api::downloader
