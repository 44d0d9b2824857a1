// Content downloads of the live engine: which hashes are being fetched and for which documents (QueuedHashes),
// which are known to be missing here, which peers are known to hold each hash (ProviderNodes, also the provider
// source every download asks), when a download starts, and what is reported when one ends. The fetching itself
// goes through the narrow ContentFetcher interface.
#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_docs/engine/live_event.hpp"
#include "pemu_docs/engine/messages.hpp"
#include "pemu_docs/engine/state.hpp"

namespace pemu::docs::engine {

// Every hash with a running download and the documents waiting for it, kept in step both ways.
class QueuedHashes {
 public:
  void insert(const Hash& hash, const NamespaceId& ns);
  bool contains_hash(const Hash& hash) const { return by_hash_.contains(hash); }
  bool contains_namespace(const NamespaceId& ns) const { return by_namespace_.contains(ns); }
  // Removes the hash; the documents that through this no longer wait for any hash. `waiting`, when given,
  // receives every document that waited for the hash.
  std::vector<NamespaceId> remove_hash(const Hash& hash, std::vector<NamespaceId>* waiting = nullptr);

 private:
  std::unordered_map<Hash, std::set<NamespaceId>> by_hash_;
  std::map<NamespaceId, std::set<Hash>> by_namespace_;
};

// The peers known to hold each hash, in the order they were recorded; copies share one map. A hash's providers
// go when its content is complete here. At most kPerHash providers per hash (a newer one replaces the oldest)
// and kHashes hashes (a new hash replaces the oldest recorded one).
class ProviderNodes final : public blobs::api::downloader::ContentDiscovery {
 public:
  static constexpr size_t kPerHash = 16;
  static constexpr size_t kHashes = 4096;

  ProviderNodes() : shared_(std::make_shared<Shared>()) {}
  void add(const Hash& hash, const pemu_base::PublicKey& node);
  void forget(const Hash& hash);
  std::vector<pemu_base::PublicKey> providers(const Hash& hash) const;
  // Hashes with providers, and providers in all.
  size_t hashes() const;
  size_t total() const;

  std::string debug() const override;
  std::unique_ptr<blobs::api::downloader::ProviderStream> find_providers(blobs::HashAndFormat content) const override;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::unordered_map<Hash, std::vector<pemu_base::PublicKey>> map;  // guarded by mu
    std::deque<Hash> order;                                           // guarded by mu; recording order of hashes
    size_t total = 0;                                                 // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
};

// What the live actor fetches through: whether a blob is complete here (a failed question answers false), and
// starting one download whose end the actor later hands to ContentDownloads::complete.
class ContentFetcher {
 public:
  virtual ~ContentFetcher() = default;
  virtual asio::awaitable<bool> is_complete(Hash hash) = 0;
  virtual void start(NamespaceId ns, Hash hash, std::shared_ptr<blobs::api::downloader::ContentDiscovery> providers) = 0;
};

// An event for a document's subscribers, or an Op for its gossip neighbours.
struct SendEvent {
  NamespaceId ns;
  Event event;
  friend bool operator==(const SendEvent&, const SendEvent&) = default;
};
struct BroadcastNeighbors {
  NamespaceId ns;
  Op op;
  friend bool operator==(const BroadcastNeighbors&, const BroadcastNeighbors&) = default;
};
using ContentOutput = std::variant<SendEvent, BroadcastNeighbors>;

class ContentDownloads {
 public:
  // Most missing hashes one retry_missing offers to a peer.
  static constexpr size_t kRetryBatch = 32;

  explicit ContentDownloads(ContentFetcher& fetcher) : fetcher_(fetcher) {}

  // A remote insert: with the sender holding the content, fetch it from the sender; without, note it missing.
  asio::awaitable<void> on_remote_insert(NamespaceId ns, Hash hash, pemu_base::PublicKey from, bool should_download,
                                         ContentStatus remote_status);
  // Records `node` as a provider and starts a download unless the blob is complete, one runs already, or
  // `only_if_missing` is set and the hash is not known to be missing. The empty content is never fetched.
  asio::awaitable<void> start_download(NamespaceId ns, Hash hash, pemu_base::PublicKey node, bool only_if_missing);
  // A download ended: what to send. On success ContentReady to `ns` and to its neighbours; on failure the hash is
  // missing again for every document that waited. Each document that now waits for nothing gets
  // PendingContentReady when its sync state allows it.
  std::vector<ContentOutput> complete(const NamespaceId& ns, const Hash& hash, bool success, NamespaceStates& states);
  // Offers `peer` for up to kRetryBatch of the document's missing hashes; the number of downloads started.
  asio::awaitable<size_t> retry_missing(NamespaceId ns, pemu_base::PublicKey peer);

  // Notes the hash as wanted by `ns` and not here; nothing while a download of it runs.
  void note_missing(const Hash& hash, const NamespaceId& ns) {
    if (!queued_.contains_hash(hash)) add_missing(hash, ns);
  }

  bool is_missing(const Hash& hash) const { return missing_.contains(hash); }
  size_t missing() const { return missing_.size(); }
  const QueuedHashes& queued() const { return queued_; }
  const ProviderNodes& providers() const { return providers_; }

 private:
  void add_missing(const Hash& hash, const NamespaceId& ns);

  ContentFetcher& fetcher_;
  QueuedHashes queued_;
  // Missing hashes with the documents that reference them.
  std::unordered_map<Hash, std::set<NamespaceId>> missing_;
  ProviderNodes providers_;
};

}  // namespace pemu::docs::engine
