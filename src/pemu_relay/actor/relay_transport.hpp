// The relay transport: relays as one more datagram socket of the endpoint. Outgoing batches go on the send
// queue (256, a full queue holds the sender back), incoming ones come off the receive queue (512) into the
// caller's buffers, segment by segment, and control messages reach the relay actor on the control queue (256,
// never waited on). It owns the relay actor's task.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "pemu_relay/actor/relay_actor.hpp"
#include "pemu_relay/actor/send_queue.hpp"

namespace pemu::relay::actor {

// What the receive side fills per slot besides the bytes.
struct RecvMeta {
  std::size_t len = 0;     // bytes copied into the buffer
  std::size_t stride = 0;  // size of each datagram in it (the last may be shorter)
};
struct RelaySource {
  pemu_base::RelayUrl url;
  EndpointIdBytes endpoint_id{};
};

// The socket core's end of the control queue: never blocks, drops (with a warning) when full or closed.
class RelayNetworkChangeSender {
 public:
  explicit RelayNetworkChangeSender(base::async::Sender<RelayActorMessage> tx) : tx_(std::move(tx)) {}
  void send_relay_actor(RelayActorMessage msg);
  void on_network_change(std::optional<pemu_base::RelayUrl> preferred_relay) {
    send_relay_actor(NetworkChange{std::move(preferred_relay)});
  }

 private:
  base::async::Sender<RelayActorMessage> tx_;
};

// The receive side of the transport: the receive queue's end and the batch of which some datagrams have not
// been handed over yet.
class RelayRecvSide {
 public:
  explicit RelayRecvSide(base::async::Receiver<RelayRecvDatagram> rx) : recv_(std::move(rx)) {}

  // Fills slots 0.. of the equally long spans with received datagrams, without waiting: the count filled (at
  // least 1), 0 when nothing is there yet (wait with recv_ready and call again), or not_connected once the
  // receive queue has ended. Each datagram handed over or dropped and each empty batch uses one unit of a budget
  // of bufs.size(), so a long run of undeliverable datagrams cannot take over one call.
  std::expected<std::size_t, std::error_code> poll_recv(std::span<const std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> metas,
                                                        std::span<std::optional<RelaySource>> srcs);
  // Completes when poll_recv may have something (a queued batch, the queue's end, or work left over from a
  // call that ran out of budget).
  asio::awaitable<void> recv_ready();

 private:
  base::async::Receiver<RelayRecvDatagram> recv_;
  std::optional<RelayRecvDatagram> pending_item_;
  bool again_ = false;  // the last poll_recv ran out of budget with work left
};

class RelayTransport {
 public:
  // Creates the queues and starts the relay actor on `rt`, under a child of `cancel`.
  RelayTransport(RelayActorConfig config, base::async::CancellationToken cancel, base::async::RuntimeHandle rt,
                 EndpointIdBytes my_endpoint_id);
  // Drops the queue ends and any pending batch and aborts the relay actor.
  ~RelayTransport();
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  RelaySender sender() const { return sender_; }
  RelayNetworkChangeSender network_change_sender() const { return RelayNetworkChangeSender(control_); }

  // The receive side (RelayRecvSide::poll_recv and recv_ready).
  RelayRecvSide& recv() { return *recv_; }

  // (home relay URL, own id) while a home relay is chosen, whatever its connection state.
  std::optional<RelaySource> local_addr() const;
  const HomeRelayWatch& home_relay() const { return home_relay_; }
  const std::shared_ptr<RelayMetrics>& metrics() const { return metrics_; }

 private:
  std::unique_ptr<RelayRecvSide> recv_;
  RelaySender sender_;
  base::async::Sender<RelayActorMessage> control_;
  HomeRelayWatch home_relay_;
  std::shared_ptr<RelayMetrics> metrics_;
  EndpointIdBytes my_endpoint_id_;
  base::async::CancellationToken cancel_;
  base::async::JoinSet<void> actor_task_;  // aborts the relay actor when dropped
};

}  // namespace pemu::relay::actor
