// Handling of the relay's messages on one connection.
#include "pemu_relay/actor/connected_state.hpp"

#include "base/log.hpp"
#include "pemu_relay/client/errors.hpp"
#include "pemu_relay/handshake.hpp"

namespace pemu::relay::actor {
namespace {

// Applies each message a relay sends on one connection to that connection's state, and separately
// maps a failed connection to the failure kind shown for the home relay. handle_relay_msg tests
// the message's alternatives in turn and returns at the first match. Datagram batches and gone
// reports update EndpointsPresent together with last_packet_src, which must stay in step.
// classify_failure reads only the error it is given.
const std::shared_ptr<spdlog::logger>& connected_log() {
  static const auto l = base::log::logger("pemu_relay::actor");
  return l;
}

std::size_t payload_len(const Datagrams& d) { return d.contents.size(); }

}  // namespace

// The two maps mirror each other, so a new stamp means replacing the order_ entry. With capacity
// 2, touching A, B, A, C gives A stamps 1 then 3, so C evicts B at stamp 2.
void EndpointsPresent::touch(const EndpointIdBytes& id) {
  if (auto it = seen_.find(id); it != seen_.end()) {
    order_.erase(it->second);
    it->second = ++clock_;
    order_.emplace(it->second, id);
    return;
  }
  // The emptiness check matters at capacity 0, where begin() would otherwise be dereferenced on an
  // empty map.
  if (seen_.size() >= capacity_ && !order_.empty()) {
    auto oldest = order_.begin();
    seen_.erase(oldest->second);
    order_.erase(oldest);
  }
  seen_.emplace(id, ++clock_);
  order_.emplace(clock_, id);
}

void EndpointsPresent::erase(const EndpointIdBytes& id) {
  auto it = seen_.find(id);
  if (it == seen_.end()) return;
  order_.erase(it->second);
  seen_.erase(it);
}

void handle_relay_msg(RelayToClientMsg msg, ConnectedRelayState& state, const RelayMsgContext& cx) {
  if (auto* d = std::get_if<RelayDatagrams>(&msg)) {
    connected_log()->trace("received msg len={}", payload_len(d->datagrams));
    // Counted before the batch is moved into the queue item below, so batches that get dropped
    // count as received too.
    cx.metrics->recv_relay += payload_len(d->datagrams);
    // A run of batches from one sender touches the maps once, so its recency is that of the run's
    // first batch.
    if (state.last_packet_src != d->remote_endpoint_id) {
      state.last_packet_src = d->remote_endpoint_id;
      state.endpoints_present.touch(d->remote_endpoint_id);
    }
    auto sent = cx.relay_datagrams_recv->try_send(
        RelayRecvDatagram{*cx.url, d->remote_endpoint_id, std::move(d->datagrams)});
    if (!sent) connected_log()->warn("Dropping received relay packet: {}", sent.error().error.to_string());
    return;
  }
  if (auto* g = std::get_if<EndpointGone>(&msg)) {
    state.endpoints_present.erase(g->endpoint_id);
    // The gone endpoint is no longer the last sender: its next batch must mark it present again.
    if (state.last_packet_src == g->endpoint_id) state.last_packet_src.reset();
    return;
  }
  if (auto* s = std::get_if<Status>(&msg)) {
    switch (s->kind()) {
      case Status::Kind::Healthy:
        connected_log()->info("Relay server reports: {}", s->to_string());
        break;
      case Status::Kind::RateLimited:
        connected_log()->warn("{}", s->to_string());
        // The flag lives in the connection's state, so repeated reports on one connection raise
        // the counter once.
        if (!state.rate_limited) {
          state.rate_limited = true;
          ++cx.metrics->relay_conns_ratelimited;
        }
        break;
      default:
        connected_log()->warn("Relay server reports problem: {}", s->to_string());
        break;
    }
    return;
  }
  if (auto* r = std::get_if<Restarting>(&msg)) {
    connected_log()->trace("Ignoring Restarting {{ reconnect_in: {}ms, try_for: {}ms }}", r->reconnect_in.count(),
                 r->try_for.count());
    return;
  }
  if (auto* p = std::get_if<Ping>(&msg)) {
    // Holds one payload: a second ping overwrites a pong still pending.
    state.pong_pending = p->payload;
    return;
  }
  if (auto* p = std::get_if<Pong>(&msg)) {
    state.ping_tracker.pong_received(p->payload);
    state.established = true;
    return;
  }
  if (auto* h = std::get_if<Health>(&msg)) connected_log()->warn("Relay server reports problem: {}", h->problem);
}

// Walks down the chain of causes and leaves it at the first level that does not match, ending in
// Other.
std::shared_ptr<const RelayConnectionFailure> classify_failure(const RelayConnectionError& err) {
  if (err.kind() == RelayConnectionError::Dial && err.cause()) {
    const auto* dial = err.cause()->as<DialError>();
    if (dial && dial->kind() == DialError::Connect && dial->cause()) {
      if (const auto* ce = dial->cause()->as<client::ConnectError>()) {
        if (ce->kind() == client::ConnectError::NoCommonProtocolVersion)
          return RelayConnectionFailure::make(err, FailureKind::NoCommonProtocolVersion);
        if (ce->kind() == client::ConnectError::Handshake && ce->cause()) {
          const auto* hs = ce->cause()->find<handshake::Error>();
          if (hs && hs->kind() == handshake::Error::ServerDeniedAuth)
            return RelayConnectionFailure::make(err, FailureKind::AuthDenied, hs->reason);
        }
      }
    }
  }
  return RelayConnectionFailure::make(err, FailureKind::Other);
}

}  // namespace pemu::relay::actor
