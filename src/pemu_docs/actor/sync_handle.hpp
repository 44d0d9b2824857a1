// The handle of the document store's thread ("sync-actor"): every access to the documents is one action queued
// on the thread's channel of 1,024, most answered on a one-shot reply. Copies share one sending end; when the
// last copy goes, the thread shuts down by itself, and nothing waits for it. `shutdown` stops it in order and
// hands the store back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemu_docs/actor/types.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/download_policy.hpp"
#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/query.hpp"
#include "pemu_docs/sync/replica.hpp"

namespace spdlog {
class logger;
}
namespace base::async {
class Clock;
}

namespace pemu::docs::actor {

struct Action;

// Capacity of the action channel.
inline constexpr size_t kActionCapacity = 1024;

template <class T>
using ItemSender = base::async::Sender<Result<T>>;

struct ActorOptions {
  // Drives the idle flush timer; the steady clock when null.
  base::async::Clock* clock = nullptr;
  // Target "pemu_docs::actor" when null.
  std::shared_ptr<spdlog::logger> log;
  // Timestamps of local writes and validation; the system clock when empty.
  sync::TimeSource now;
  // Observers, called on the thread: after every idle flush, before every item a reply-streaming task sends
  // (an exception it throws ends that task abnormally), and last before the thread ends.
  std::function<void()> on_idle_flush;
  std::function<void()> before_stream_item;
  std::function<void()> on_stopped;
};

class SyncHandle {
 public:
  // Starts the "sync-actor" thread owning `store`. `me` labels the thread's log lines. Fails with "failed to
  // spawn thread" when the system refuses the thread.
  static Result<SyncHandle> spawn(std::unique_ptr<store::fs::Store> store, sync::ContentStatusCallback content_status,
                                  std::string me, ActorOptions options = {});

  // --- store-wide ---
  asio::awaitable<Result<AuthorId>> import_author(Author author) const;
  asio::awaitable<Result<std::optional<Author>>> export_author(AuthorId author) const;
  asio::awaitable<Result<void>> delete_author(AuthorId author) const;
  asio::awaitable<Result<NamespaceId>> import_namespace(Capability capability) const;
  // Streaming: success once queued; items (or one error item) arrive on `items`, which ends when dropped.
  asio::awaitable<Result<void>> list_authors(ItemSender<AuthorListResponse> items) const;
  asio::awaitable<Result<void>> list_replicas(ItemSender<ListResponse> items) const;
  asio::awaitable<Result<store::fs::ContentHashesIterator>> content_hashes() const;
  asio::awaitable<Result<void>> flush_store() const;
  // Stops the thread after the actions queued before it: flushes, closes every replica, ends the streams, and
  // hands back the store with the flush's result. Every later operation fails with kSendFailed.
  asio::awaitable<Result<ShutdownOutcome>> shutdown() const;

  // --- one replica ---
  asio::awaitable<Result<void>> open(NamespaceId ns, OpenOpts opts) const;
  asio::awaitable<Result<bool>> close(NamespaceId ns) const;
  asio::awaitable<Result<OpenState>> get_state(NamespaceId ns) const;
  asio::awaitable<Result<void>> set_sync(NamespaceId ns, bool sync) const;
  asio::awaitable<Result<void>> subscribe(NamespaceId ns, sync::EventSender sender) const;
  asio::awaitable<Result<void>> unsubscribe(NamespaceId ns, sync::EventSender sender) const;
  asio::awaitable<Result<void>> insert_local(NamespaceId ns, AuthorId author, std::vector<uint8_t> key, Hash hash,
                                             uint64_t len) const;
  asio::awaitable<Result<size_t>> delete_prefix(NamespaceId ns, AuthorId author, std::vector<uint8_t> prefix) const;
  asio::awaitable<Result<void>> insert_remote(NamespaceId ns, SignedEntry entry, sync::PeerId from,
                                              ContentStatus content_status) const;
  asio::awaitable<Result<ranger::Message>> sync_initial_message(NamespaceId ns) const;
  asio::awaitable<Result<std::pair<std::optional<ranger::Message>, sync::SyncOutcome>>> sync_process_message(
      NamespaceId ns, ranger::Message message, sync::PeerId from, sync::SyncOutcome state) const;
  asio::awaitable<Result<std::optional<std::vector<sync::PeerId>>>> get_sync_peers(NamespaceId ns) const;
  asio::awaitable<Result<void>> register_useful_peer(NamespaceId ns, sync::PeerId peer) const;
  asio::awaitable<Result<std::optional<uint64_t>>> has_news_for_us(NamespaceId ns, heads::AuthorHeads heads) const;
  asio::awaitable<Result<void>> get_many(NamespaceId ns, store::Query query, ItemSender<SignedEntry> items) const;
  asio::awaitable<Result<std::optional<SignedEntry>>> get_exact(NamespaceId ns, AuthorId author,
                                                                std::vector<uint8_t> key, bool include_empty) const;
  asio::awaitable<Result<void>> drop_replica(NamespaceId ns) const;
  asio::awaitable<Result<NamespaceSecret>> export_secret_key(NamespaceId ns) const;
  asio::awaitable<Result<store::DownloadPolicy>> get_download_policy(NamespaceId ns) const;
  asio::awaitable<Result<void>> set_download_policy(NamespaceId ns, store::DownloadPolicy policy) const;

  // Queues an action without waiting for its answer (which travels on the action's own reply).
  asio::awaitable<Result<void>> send(Action action) const;

  const std::shared_ptr<Metrics>& metrics() const;
  // Actions queued and not yet taken by the thread (a snapshot).
  size_t queued() const;

  struct Inner;

 private:
  explicit SyncHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace pemu::docs::actor
