/*
 * Decides whether a sync with a peer may begin and records how it ends, keeping one entry per
 * document and peer. A dial goes through start_connect and an incoming request through
 * accept_request; both write the same running slot, so at most one sync per document and peer is
 * recorded at a time. finish empties that slot and hands back the start time together with the
 * queued-resync flag. Each operation looks the document up first and adds nothing for one outside
 * the sync set.
 */
#include "pemu_docs/engine/state.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs::engine {

namespace {
const std::shared_ptr<spdlog::logger>& state_log() {
  static const auto l = base::log::logger("pemu_docs::engine::state");
  return l;
}
}  // namespace

std::string_view debug(SyncReason r) {
  switch (r) {
    case SyncReason::DirectJoin: return "DirectJoin";
    case SyncReason::NewNeighbor: return "NewNeighbor";
    case SyncReason::SyncReport: return "SyncReport";
    case SyncReason::Resync: return "Resync";
  }
  return "?";
}

std::string SyncOrigin::debug() const {
  if (accept_) return "Accept";
  return "Connect(" + std::string(engine::debug(reason_)) + ")";
}

bool NamespaceStates::start_connect(const NamespaceId& ns, const pemu_base::PublicKey& peer, SyncReason reason) {
  auto it = states_.find(ns);
  if (it == states_.end()) {
    state_log()->debug("abort connect: namespace is not in sync set");
    return false;
  }
  // operator[] creates an idle entry on first contact, so it has to come after the sync-set check.
  PeerState& state = it->second.peers[peer];
  state_log()->debug("start connect reason={}", debug(reason));
  if (!state.running) {
    state.running = PeerState::Running{now_(), SyncOrigin::connect(reason)};
    // The flag stands for reports that arrive during this run, so one left over from an earlier
    // run is cleared.
    state.resync_requested = false;
    return true;
  }
  state_log()->debug("abort connect: sync already running");
  // This is a flag and not a count: three reports during one run still lead to a single resync.
  if (reason == SyncReason::SyncReport) {
    state_log()->debug("resync queued");
    state.resync_requested = true;
  }
  return false;
}

std::expected<void, net::codec::AbortReason> NamespaceStates::accept_request(const pemu_base::PublicKey& me,
                                                                      const NamespaceId& ns,
                                                                      const pemu_base::PublicKey& peer) {
  auto it = states_.find(ns);
  if (it == states_.end()) return std::unexpected(net::codec::AbortReason::NotFound);
  PeerState& state = it->second.peers[peer];
  if (state.running) {
    // A sync already admitted is not replaced, whichever id is greater.
    if (state.running->origin.is_accept()) return std::unexpected(net::codec::AbortReason::AlreadySyncing);
    // Both dialled: std::array compares its uint8_t elements, so the bytes are taken unsigned.
    if (!(me.as_bytes() > peer.as_bytes())) return std::unexpected(net::codec::AbortReason::AlreadySyncing);
  }
  // In a crossing this overwrites the own dial's origin and start time, and the next line drops a
  // resync queued during it.
  state.running = PeerState::Running{now_(), SyncOrigin::accept()};
  state.resync_requested = false;
  return {};
}

std::optional<std::pair<WallClock::time_point, bool>> NamespaceStates::finish(const NamespaceId& ns,
                                                                              const pemu_base::PublicKey& peer,
                                                                              const SyncOrigin& origin) {
  auto it = states_.find(ns);
  if (it == states_.end()) return std::nullopt;
  PeerState& state = it->second.peers[peer];
  if (!state.running) {
    state_log()->warn("sync state finish called but not in running state");
    return std::nullopt;
  }
  // A mismatch is only logged; the run ends all the same.
  if (state.running->origin != origin)
    state_log()->warn("finished sync origin does not match state actual={} expected={}", origin.debug(),
                state.running->origin.debug());
  // Copied out before the reset destroys it. The resync flag is not reset here: it stays set until
  // the next admission.
  auto start = state.running->start;
  state.running.reset();
  return std::pair{start, state.resync_requested};
}

std::optional<bool> NamespaceStates::may_emit_ready(const NamespaceId& ns) {
  auto it = states_.find(ns);
  if (it == states_.end()) return std::nullopt;
  return std::exchange(it->second.may_emit_ready, false);
}

bool NamespaceStates::set_may_emit_ready(const NamespaceId& ns, bool value) {
  auto it = states_.find(ns);
  if (it == states_.end()) return false;
  it->second.may_emit_ready = value;
  return true;
}

// Uses find, so looking creates no entry. The pointer leads into the map and dangles once the
// document is removed.
const PeerState* NamespaceStates::peer(const NamespaceId& ns, const pemu_base::PublicKey& peer) const {
  auto it = states_.find(ns);
  if (it == states_.end()) return nullptr;
  auto p = it->second.peers.find(peer);
  return p == it->second.peers.end() ? nullptr : &p->second;
}

}  // namespace pemu::docs::engine
