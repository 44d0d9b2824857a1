/*
 * Tracks each wanted hash from missing to queued and, when its download ends, either out of the
 * books or back to missing. Remote inserts and peer announcements lead to start_download, which
 * records the provider and starts at most one fetch per hash; complete then turns the result into
 * events and gossip messages. No hash stays in both missing_ and queued_ once a step is done. Only
 * the provider map has a lock, since copies of it go to the downloader; the other maps must be
 * used from one thread at a time.
 */
#include "pemu_docs/engine/content.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs::engine {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_docs::engine::live");
  return l;
}

// Walks a snapshot of the provider list, so no lock is held while the downloader waits between
// peers. Providers recorded after the snapshot are not seen by this stream.
class CopiedProviders final : public blobs::api::downloader::ProviderStream {
 public:
  explicit CopiedProviders(std::vector<pemu_base::PublicKey> ids) : ids_(std::move(ids)) {}
  asio::awaitable<std::optional<pemu_base::PublicKey>> next() override {
    if (pos_ >= ids_.size()) co_return std::nullopt;
    co_return ids_[pos_++];
  }

 private:
  std::vector<pemu_base::PublicKey> ids_;
  size_t pos_ = 0;
};
}  // namespace

void QueuedHashes::insert(const Hash& hash, const NamespaceId& ns) {
  by_hash_[hash].insert(ns);
  by_namespace_[ns].insert(hash);
}

// Returns only documents whose last queued hash this was. If A waits for hashes 1 and 2 and B for
// 1, removing 1 returns B while `waiting` receives both; removing 2 then returns A.
std::vector<NamespaceId> QueuedHashes::remove_hash(const Hash& hash, std::vector<NamespaceId>* waiting) {
  std::vector<NamespaceId> emptied;
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return emptied;
  std::set<NamespaceId> namespaces = std::move(it->second);
  by_hash_.erase(it);
  for (const auto& ns : namespaces) {
    if (waiting) waiting->push_back(ns);
    auto n = by_namespace_.find(ns);
    if (n == by_namespace_.end()) continue;
    n->second.erase(hash);
    if (n->second.empty()) {
      by_namespace_.erase(n);
      emptied.push_back(ns);
    }
  }
  return emptied;
}

void ProviderNodes::add(const Hash& hash, const pemu_base::PublicKey& node) {
  std::lock_guard l(shared_->mu);
  auto& s = *shared_;
  auto it = s.map.find(hash);
  if (it == s.map.end()) {
    // Makes room before inserting, so the map never exceeds kHashes. Age is that of the hash's
    // first recording; adding providers to a known hash does not renew it.
    if (s.map.size() >= kHashes && !s.order.empty()) {
      auto oldest = s.map.find(s.order.front());
      if (oldest != s.map.end()) {
        s.total -= oldest->second.size();
        s.map.erase(oldest);
      }
      s.order.pop_front();
    }
    it = s.map.emplace(hash, std::vector<pemu_base::PublicKey>{}).first;
    s.order.push_back(hash);
  }
  auto& list = it->second;
  // A known peer keeps its place, so repeated announcements neither reorder the list nor push
  // others out.
  if (std::ranges::find(list, node) != list.end()) return;
  if (list.size() >= kPerHash) {
    list.erase(list.begin());
    --s.total;
  }
  list.push_back(node);
  ++s.total;
}

void ProviderNodes::forget(const Hash& hash) {
  std::lock_guard l(shared_->mu);
  auto& s = *shared_;
  auto it = s.map.find(hash);
  if (it == s.map.end()) return;
  s.total -= it->second.size();
  s.map.erase(it);
  // Without this a hash recorded again later would stand in the order twice, and its old entry
  // would evict it too early. The search is linear, bounded by kHashes.
  std::erase(s.order, hash);
}

std::vector<pemu_base::PublicKey> ProviderNodes::providers(const Hash& hash) const {
  std::lock_guard l(shared_->mu);
  auto it = shared_->map.find(hash);
  return it == shared_->map.end() ? std::vector<pemu_base::PublicKey>{} : it->second;
}

size_t ProviderNodes::hashes() const {
  std::lock_guard l(shared_->mu);
  return shared_->map.size();
}

size_t ProviderNodes::total() const {
  std::lock_guard l(shared_->mu);
  return shared_->total;
}

std::string ProviderNodes::debug() const {
  std::lock_guard l(shared_->mu);
  return "ProviderNodes(" + std::to_string(shared_->map.size()) + " hashes, " + std::to_string(shared_->total) +
         " providers)";
}

std::unique_ptr<blobs::api::downloader::ProviderStream> ProviderNodes::find_providers(blobs::HashAndFormat content) const {
  return std::make_unique<CopiedProviders>(providers(content.hash));
}

void ContentDownloads::add_missing(const Hash& hash, const NamespaceId& ns) {
  if (hash == Hash::empty()) return;  // the empty content is always here
  missing_[hash].insert(ns);
}

asio::awaitable<void> ContentDownloads::on_remote_insert(NamespaceId ns, Hash hash, pemu_base::PublicKey from,
                                                         bool should_download, ContentStatus remote_status) {
  if (!should_download) co_return;
  if (remote_status == ContentStatus::Complete) {
    auto starting = start_download(ns, hash, from, false);
    co_await std::move(starting);
  } else if (!queued_.contains_hash(hash)) {
    add_missing(hash, ns);
  }
}

asio::awaitable<void> ContentDownloads::start_download(NamespaceId ns, Hash hash, pemu_base::PublicKey node,
                                                       bool only_if_missing) {
  bool complete = hash == Hash::empty();
  if (!complete) {
    auto asking = fetcher_.is_complete(hash);
    complete = co_await std::move(asking);
  }
  // The blob may have arrived by another way, so the notes about it are dropped here as well.
  if (complete) {
    missing_.erase(hash);
    providers_.forget(hash);
    co_return;
  }
  providers_.add(hash, node);
  // From here on the coroutine does not suspend, so no other coroutine on this thread can queue
  // the hash between this test and the insert. The question above did suspend, so testing before
  // it would not be enough.
  if (queued_.contains_hash(hash)) {
    queued_.insert(hash, ns);
    co_return;
  }
  if (only_if_missing && !missing_.contains(hash)) co_return;
  queued_.insert(hash, ns);
  // Documents that noted the hash missing wait for this download too, so a failure keeps it missing for them.
  if (auto m = missing_.find(hash); m != missing_.end()) {
    for (const auto& other : m->second) queued_.insert(hash, other);
    missing_.erase(m);
  }
  // The copy shares the provider map, so peers added before the downloader asks for its stream are
  // still offered.
  fetcher_.start(ns, hash, std::make_shared<ProviderNodes>(providers_));
}

std::vector<ContentOutput> ContentDownloads::complete(const NamespaceId& ns, const Hash& hash, bool success,
                                                      NamespaceStates& states) {
  std::vector<NamespaceId> waiting;
  const std::vector<NamespaceId> completed = queued_.remove_hash(hash, &waiting);
  log()->debug("download ready namespace={} success={} completed_namespaces={}", ns.fmt_short(), success,
               completed.size());
  std::vector<ContentOutput> out;
  if (success) {
    providers_.forget(hash);
    out.push_back(SendEvent{ns, live_event::ContentReady{hash}});
    out.push_back(BroadcastNeighbors{ns, op::ContentReady{hash}});
  } else {
    // Added even if `ns` was not among the waiting documents; the set absorbs the duplicate when
    // it was.
    add_missing(hash, ns);
    for (const auto& w : waiting) add_missing(hash, w);
  }
  // Runs after a failure too: these documents have no queued download left, whatever the outcome.
  for (const auto& c : completed)
    if (states.may_emit_ready(c).value_or(false)) out.push_back(SendEvent{c, live_event::PendingContentReady{}});
  return out;
}

asio::awaitable<size_t> ContentDownloads::retry_missing(NamespaceId ns, pemu_base::PublicKey peer) {
  // Collected first because start_download erases from missing_ and can suspend, either of which
  // could invalidate an iterator over it.
  std::vector<Hash> batch;
  for (const auto& [hash, docs] : missing_) {
    if (batch.size() >= kRetryBatch) break;
    if (docs.contains(ns)) batch.push_back(hash);
  }
  size_t started = 0;
  for (const Hash& hash : batch) {
    auto starting = start_download(ns, hash, peer, true);
    co_await std::move(starting);
    // A blob that proved complete is in neither map and is not counted.
    if (queued_.contains_hash(hash) && !missing_.contains(hash)) ++started;
  }
  co_return started;
}

}  // namespace pemu::docs::engine
