// An active relay actor: the task that keeps the endpoint's connection to one relay server. It dials (at most
// 10 s an attempt), sends the batches queued for it in runs of up to 20, hands received batches to the relay
// transport, pings the relay 15 s after the last message it received, answers route queries from the
// endpoints present on its relay, reconnects with a backoff, and ends after 60 s without outgoing datagrams
// unless its relay is the home relay. Every timer runs on the given clock.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/actor/link.hpp"
#include "pemu_relay/actor/metrics.hpp"
#include "pemu_relay/home_relay_watch.hpp"
#include "pemu_relay/relay_actor_messages.hpp"

namespace pemu::relay::actor {

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kUndeliverableDatagramTimeout{3};
inline constexpr std::chrono::seconds kRelayInactiveCleanupTime{60};
inline constexpr std::chrono::seconds kPingInterval{15};
inline constexpr std::chrono::seconds kSendTimeout{15};
inline constexpr std::chrono::seconds kCloseTimeout{1};
inline constexpr std::size_t kSendBatch = 20;
// An Established failure restarts the backoff only when its connection lived at least this long; a relay that
// accepts and soon drops again is retried on the growing backoff, not at full speed.
inline constexpr std::chrono::seconds kStableConnection{10};

struct ActiveRelayActorOptions {
  pemu_base::RelayUrl url;
  Dialer dial;
  base::async::Clock* clock = nullptr;
  HomeRelayWatch home_relay;
  std::shared_ptr<RelayMetrics> metrics;
  base::async::Sender<RelayRecvDatagram> relay_datagrams_recv;
  ActiveRelayQueues queues;
  base::async::CancellationToken cancel;
  // Numbers in [0, 1) for the backoff's jitter; empty: the system's random source.
  std::function<double()> jitter;
};

// The actor's whole life; it ends on cancellation, a closed inbox or priority inbox, a closed send queue, or
// inactivity. requires: runs on a task of a base::async run time (it starts helper tasks there).
asio::awaitable<void> run_active_relay(ActiveRelayActorOptions options);

}  // namespace pemu::relay::actor
