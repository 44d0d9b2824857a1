// Both sides of a sync exchange over one bidirectional stream under "/pemu-sync/1": the connecting side
// (`connect_and_sync`, `run_alice`) and the accepting side (`handle_connection`, `BobState`).
//
// Neither side touches a replica: every reconciliation step is an action on the document store's thread. Once
// the stream exists both sides end the same way: finish their half, wait until the peer has taken it, read the
// peer's half to its end (nothing more may come), count, log and return. Every wait on the peer (connecting,
// opening or accepting the stream, each read and write, each closing step) is bounded by the idle deadline, and
// each received frame, from its first byte, by the idle deadline plus its length at the minimum frame rate. A
// peer gets that deadline once per exchange: after a wait that ran out, the closing steps wait on nothing. When
// the conversation failed, the caller sees its error, whatever the closing steps met afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu_docs/actor/sync_handle.hpp"
#include "pemu_docs/net/codec.hpp"
#include "pemu_docs/net/errors.hpp"

namespace spdlog {
class logger;
}

namespace pemu::docs::net {

// The protocol's ALPN.
inline constexpr std::string_view kAlpn = "/pemu-sync/1";

// The application code with which a side stops the peer's half when an oversized frame left it unreadable as
// frames: the closing steps then stop that half instead of reading it to its end.
inline constexpr quic::VarInt kStopUnframed = 1;

struct SyncOptions {
  // The longest any one wait on the peer may last.
  base::async::Duration idle_timeout = std::chrono::seconds(60);
  // Times the deadlines and the timings; the steady clock when null. Must outlive the exchange.
  base::async::Clock* clock = nullptr;
  // The largest frame accepted from the peer (clamped to the protocol's 1 GiB).
  size_t receive_cap = codec::SyncCodec::kDefaultReceiveCap;
  // A frame from the peer must be whole within the idle deadline plus its length at this many bytes a second,
  // counted from its first byte; 0: no bound beyond the idle deadline of each read.
  size_t min_frame_rate = codec::SyncCodec::kDefaultMinFrameRate;
  // Target "pemu_docs::net" when null.
  std::shared_ptr<spdlog::logger> log;
};

struct Timings {
  // From the start until the stream was open (connecting side) or accepted (accepting side).
  base::async::Duration connect{};
  // From the start until the closing steps were done, less the connect time.
  base::async::Duration process{};
  friend bool operator==(const Timings&, const Timings&) = default;
};

struct SyncFinished {
  NamespaceId namespace_id;
  pemu_base::PublicKey peer;
  sync::SyncOutcome outcome;
  Timings timings;
};

// The accept callback's answer: Allow, or Reject with the reason sent to the peer.
struct AcceptOutcome {
  static AcceptOutcome allow() { return {}; }
  static AcceptOutcome reject(AbortReason reason) { return {reason}; }
  std::optional<AbortReason> rejected;  // nullopt: Allow
};

// Asked with the requested namespace and the peer, once per accepted exchange.
using AcceptCallback = std::function<asio::awaitable<AcceptOutcome>(NamespaceId, pemu_base::PublicKey)>;

// The engine's counters; an exchange adds one to one of its four sync counters. Null: not counted.
using Counters = actor::Metrics*;

// Dials `peer` under kAlpn, opens the stream and runs `run_alice` on it; then the closing steps.
asio::awaitable<std::expected<SyncFinished, ConnectError>> connect_and_sync(const Dialer& dialer,
                                                                            actor::SyncHandle sync,
                                                                            NamespaceId namespace_id,
                                                                            pemu_base::EndpointAddr peer,
                                                                            Counters counters = nullptr,
                                                                            SyncOptions options = {});

// The connecting side's conversation: Init with the replica's first message, then a reconciliation step for
// every Sync received until the replica has no answer or the peer finishes.
asio::awaitable<std::expected<sync::SyncOutcome, ConnectError>> run_alice(quic::SendStream& send,
                                                                          quic::RecvStream& recv,
                                                                          const actor::SyncHandle& sync,
                                                                          NamespaceId namespace_id,
                                                                          pemu_base::PublicKey peer,
                                                                          const SyncOptions& options = {});

// Accepts the stream the peer opens on `conn` and runs `BobState::run` on it; then the closing steps.
asio::awaitable<std::expected<SyncFinished, AcceptError>> handle_connection(actor::SyncHandle sync, Connection conn,
                                                                            AcceptCallback accept_cb,
                                                                            Counters counters = nullptr,
                                                                            SyncOptions options = {});

// The accepting side's state for one connection.
class BobState {
 public:
  explicit BobState(pemu_base::PublicKey peer) : peer_(peer) {}

  // Waits for Init, asks `accept_cb`, then takes a reconciliation step for every message until the replica has
  // no answer or the peer finishes. The accepted namespace, or the error.
  asio::awaitable<std::expected<NamespaceId, AcceptError>> run(quic::SendStream& send, quic::RecvStream& recv,
                                                               const actor::SyncHandle& sync,
                                                               const AcceptCallback& accept_cb,
                                                               const SyncOptions& options = {});
  // The outcome; present after a successful run.
  std::optional<sync::SyncOutcome> into_outcome() && { return std::move(progress_); }

  const pemu_base::PublicKey& peer() const { return peer_; }
  const std::optional<NamespaceId>& namespace_id() const { return namespace_; }

 private:
  friend asio::awaitable<std::expected<SyncFinished, AcceptError>> handle_connection(actor::SyncHandle, Connection,
                                                                                     AcceptCallback, Counters,
                                                                                     SyncOptions);
  pemu_base::PublicKey peer_;
  std::optional<NamespaceId> namespace_;
  std::optional<sync::SyncOutcome> progress_ = sync::SyncOutcome{};
  std::string* span_ = nullptr;  // the accept span's prefix, when run by handle_connection
};

}  // namespace pemu::docs::net
