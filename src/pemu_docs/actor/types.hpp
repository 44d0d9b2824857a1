// What callers of the document store's thread see: its error and result types, the open options and state of a
// replica, the items of the list streams, and the counters of the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "pemu_docs/capability.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/sync/event.hpp"

namespace pemu::docs::actor {

// Errors of the thread: a message and a chain of causes.
using Error = base::AnyError;
template <class T>
using Result = std::expected<T, Error>;

// The error of a closed action channel.
inline constexpr std::string_view kSendFailed = "sending to pemu_docs actor failed";

// What `shutdown` hands back: the store, after the final flush, with that flush's result.
struct ShutdownOutcome {
  std::unique_ptr<store::fs::Store> store;
  Result<void> flushed;
};

struct OpenOpts {
  // When set, the replica takes part in sync from now on.
  bool sync = false;
  std::optional<sync::EventSender> subscribe;

  // These options with `subscribe` set to `sender`; a sender set earlier is dropped.
  OpenOpts with_subscribe(sync::EventSender sender) && {
    subscribe = std::move(sender);
    return std::move(*this);
  }
};

// The state of an open replica.
struct OpenState {
  bool sync = false;
  size_t subscribers = 0;
  size_t handles = 0;
  friend bool operator==(const OpenState&, const OpenState&) = default;
};

struct AuthorListResponse {
  AuthorId author_id;
  friend bool operator==(const AuthorListResponse&, const AuthorListResponse&) = default;
};
struct ListResponse {
  NamespaceId id;
  CapabilityKind capability;
  friend bool operator==(const ListResponse&, const ListResponse&) = default;
};

// The store's counters; only ever increased, from any thread.
struct Metrics {
  std::atomic<uint64_t> new_entries_local{0};
  std::atomic<uint64_t> new_entries_remote{0};
  std::atomic<uint64_t> new_entries_local_size{0};
  std::atomic<uint64_t> new_entries_remote_size{0};
  std::atomic<uint64_t> sync_via_accept_success{0};
  std::atomic<uint64_t> sync_via_accept_failure{0};
  std::atomic<uint64_t> sync_via_connect_success{0};
  std::atomic<uint64_t> sync_via_connect_failure{0};
  std::atomic<uint64_t> actor_tick_main{0};
  std::atomic<uint64_t> doc_gossip_tick_main{0};
  std::atomic<uint64_t> doc_gossip_tick_event{0};
  std::atomic<uint64_t> doc_gossip_tick_actor{0};
  std::atomic<uint64_t> doc_gossip_tick_pending_join{0};
  std::atomic<uint64_t> doc_live_tick_main{0};
  std::atomic<uint64_t> doc_live_tick_actor{0};
  std::atomic<uint64_t> doc_live_tick_replica_event{0};
  std::atomic<uint64_t> doc_live_tick_running_sync_connect{0};
  std::atomic<uint64_t> doc_live_tick_running_sync_accept{0};
  std::atomic<uint64_t> doc_live_tick_pending_downloads{0};

  static void inc(std::atomic<uint64_t>& c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }
  static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

}  // namespace pemu::docs::actor
