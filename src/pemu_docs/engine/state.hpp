// The live engine's bookkeeping of syncs: which documents are synced, and per document and peer whether a sync
// runs, who dialled it and why, whether another sync is due after it, and whether the document may announce that
// its pending content arrived. Owned by one task; every operation is synchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pemu_base/key.hpp"
#include "pemu_docs/keys.hpp"
#include "pemu_docs/net/codec.hpp"

namespace pemu::docs::engine {

using WallClock = std::chrono::system_clock;

// Why this endpoint dials a peer.
enum class SyncReason : uint8_t { DirectJoin = 0, NewNeighbor = 1, SyncReport = 2, Resync = 3 };
std::string_view debug(SyncReason r);

// Which side started a sync: this endpoint dialled (for a reason), or it admitted the peer's dial.
class SyncOrigin {
 public:
  static constexpr SyncOrigin connect(SyncReason reason) { return SyncOrigin(false, reason); }
  static constexpr SyncOrigin accept() { return SyncOrigin(true, SyncReason::DirectJoin); }
  bool is_accept() const { return accept_; }
  // Only meaningful for a Connect origin.
  SyncReason reason() const { return reason_; }
  // "Accept" or "Connect(<reason>)".
  std::string debug() const;
  friend bool operator==(const SyncOrigin& a, const SyncOrigin& b) {
    return a.accept_ == b.accept_ && (a.accept_ || a.reason_ == b.reason_);
  }

 private:
  constexpr SyncOrigin(bool accept, SyncReason reason) : accept_(accept), reason_(reason) {}
  bool accept_ = false;
  SyncReason reason_ = SyncReason::DirectJoin;
};

// Orders ids by their bytes taken unsigned.
struct PeerOrder {
  bool operator()(const pemu_base::PublicKey& a, const pemu_base::PublicKey& b) const {
    return a.as_bytes() < b.as_bytes();
  }
};

struct PeerState {
  struct Running {
    WallClock::time_point start;
    SyncOrigin origin = SyncOrigin::accept();
  };
  std::optional<Running> running;  // nullopt: Idle
  bool resync_requested = false;
};

struct NamespaceState {
  std::map<pemu_base::PublicKey, PeerState, PeerOrder> peers;
  bool may_emit_ready = false;
};

class NamespaceStates {
 public:
  // The wall clock that stamps admissions; tests may pin it.
  using Clock = WallClock::time_point (*)();
  explicit NamespaceStates(Clock now = &WallClock::now) : now_(now) {}

  bool is_syncing(const NamespaceId& ns) const { return states_.contains(ns); }
  // Adds the document to the sync set; one already there keeps its state.
  void insert(const NamespaceId& ns) { states_.try_emplace(ns); }
  // Drops the document with all its peer states; true if it was there.
  bool remove(const NamespaceId& ns) { return states_.erase(ns) > 0; }

  // True when this endpoint may dial `peer` now; the peer is then Running with origin Connect(reason). While
  // a sync runs, a SyncReport reason queues one more sync after it.
  bool start_connect(const NamespaceId& ns, const pemu_base::PublicKey& peer, SyncReason reason);
  // Admits the peer's incoming sync, or answers why not. When both sides dialled each other, the endpoint with
  // the greater id (bytes compared unsigned) admits the other's sync in place of its own.
  std::expected<void, net::codec::AbortReason> accept_request(const pemu_base::PublicKey& me, const NamespaceId& ns,
                                                       const pemu_base::PublicKey& peer);
  // Ends the running sync with `peer`: its start time and whether a resync is due; nullopt when none ran.
  // The result of the sync is the caller's to drop.
  std::optional<std::pair<WallClock::time_point, bool>> finish(const NamespaceId& ns,
                                                               const pemu_base::PublicKey& peer,
                                                               const SyncOrigin& origin);
  // Reads and clears the document's flag; nullopt when it is not synced.
  std::optional<bool> may_emit_ready(const NamespaceId& ns);
  // False when the document is not synced (nothing is created).
  bool set_may_emit_ready(const NamespaceId& ns, bool value);

  // For inspection: the peer's state, when it has one.
  const PeerState* peer(const NamespaceId& ns, const pemu_base::PublicKey& peer) const;

 private:
  Clock now_;
  std::map<NamespaceId, NamespaceState> states_;
};

}  // namespace pemu::docs::engine
