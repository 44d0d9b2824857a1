// The relay transport.
#include "pemu_relay/actor/relay_transport.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/log.hpp"

namespace pemu::relay::actor {
namespace {

namespace async = base::async;

// The logger is created on the first call and shared from then on; initialization of a local
// static is thread-safe.
const std::shared_ptr<spdlog::logger>& transport_log() {
  static const auto l = base::log::logger("pemu_relay::transport");
  return l;
}

// The parameters are taken by value because the coroutine outlives the constructor that starts it,
// and references would dangle. The actor lives in the coroutine's frame and so exactly as long as
// its task.
asio::awaitable<void> run_relay_actor(RelayActorConfig config, async::Sender<RelayRecvDatagram> recv_tx,
                                      async::CancellationToken cancel, async::RuntimeHandle rt,
                                      RelaySendReceiver sends, async::Receiver<RelayActorMessage> control) {
  RelayActor actor(std::move(config), std::move(recv_tx), std::move(cancel), std::move(rt));
  co_await actor.run(std::move(sends), std::move(control));
}

}  // namespace

// Never waits: when the queue cannot take the message, it is lost and only a warning remains.
// Callers get no result to act on.
void RelayNetworkChangeSender::send_relay_actor(RelayActorMessage msg) {
  auto r = tx_.try_send(std::move(msg));
  if (r) return;
  if (r.error().full()) {
    transport_log()->warn("dropping message for relay actor, channel is full");
  } else {
    transport_log()->warn("unable to send to relay actor, already closed");
  }
}

// `home_relay_` and `metrics_` are copied out of `config` before it is moved into the actor below.
// The copies share state with the actor's, which is how its updates become visible through the
// transport.
RelayTransport::RelayTransport(RelayActorConfig config, async::CancellationToken cancel, async::RuntimeHandle rt,
                               EndpointIdBytes my_endpoint_id)
    : sender_(make_send_queue().first),  // replaced below
      home_relay_(config.home_relay),
      metrics_(config.metrics),
      my_endpoint_id_(my_endpoint_id),
      cancel_(cancel.child_token()),  // dropping the transport stops its actors, not the caller's other work
      actor_task_(rt) {
  auto [send_tx, send_rx] = make_send_queue(kRelaySendQueueCapacity);
  auto [recv_tx, recv_rx] = async::make_channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
  auto [control_tx, control_rx] = async::make_channel<RelayActorMessage>(kRelayControlQueueCapacity);
  sender_ = std::move(send_tx);
  recv_ = std::make_unique<RelayRecvSide>(std::move(recv_rx));
  control_ = std::move(control_tx);
  actor_task_.spawn(run_relay_actor(std::move(config), std::move(recv_tx), cancel_, rt, std::move(send_rx),
                                    std::move(control_rx)));
}

RelayTransport::~RelayTransport() {
  cancel_.cancel();
  actor_task_.abort_all();
}

std::expected<std::size_t, std::error_code> RelayRecvSide::poll_recv(std::span<const std::span<std::uint8_t>> bufs,
                                                                      std::span<RecvMeta> metas,
                                                                      std::span<std::optional<RelaySource>> srcs) {
  assert(bufs.size() == metas.size() && "non matching bufs & metas");
  assert(bufs.size() == srcs.size() && "non matching bufs & recv_infos");
  // Only the latest call's outcome may make `recv_ready` return early, so the flag is cleared
  // before anything else.
  again_ = false;
  if (bufs.empty()) return 0;
  std::size_t n = 0;
  std::size_t budget = bufs.size();
  while (n < bufs.size()) {
    // A new batch is taken only when the previous one is used up, so at most one is held here and
    // datagrams keep their order, also across calls.
    if (!pending_item_) {
      auto got = recv_.try_recv();
      if (!got) {
        if (got.error().kind() == async::ChannelErrorKind::Closed) {
          transport_log()->error("relay_recv_channel closed");
          return std::unexpected(std::make_error_code(std::errc::not_connected));
        }
        return n;
      }
      pending_item_ = std::move(*got);
    }
    auto& batch = pending_item_->datagrams;
    const auto buf = bufs[n];
    bool delivered = false;
    if (batch.contents.empty()) {
      pending_item_.reset();
    } else {
      const std::size_t seg = batch.segment_size;
      // The number of whole segments that fit: 2500 / 1200 gives 2, so 2400 bytes are taken. A
      // segment larger than the buffer gives 0, nothing is taken, and the rest of the batch is
      // dropped below. An unsegmented batch is always taken whole.
      const std::size_t fit = seg ? buf.size() / seg : 1;
      Datagrams taken = batch.take_segments(fit);
      // Copied before the batch may be reset on the next line, which would destroy its URL.
      RelaySource src{pending_item_->url, pending_item_->src};
      if (batch.contents.empty()) pending_item_.reset();
      if (taken.contents.empty()) {
        transport_log()->warn("dropping received datagram: segment_size too large tulk_buf_len={} segment_size={}",
                              buf.size(), seg);
        // Drops everything left of the batch with a single warning, however many segments it had.
        // `n` stays put, so the next datagram goes into the same slot.
        pending_item_.reset();
      } else if (taken.contents.size() > buf.size()) {
        transport_log()->warn(
            "dropping received datagram: tulk buffer too small tulk_buf_len={} datagram_len={} segment_size={}",
            buf.size(), taken.contents.size(), taken.segment_size);
      } else {
        std::memcpy(buf.data(), taken.contents.data(), taken.contents.size());
        metas[n].len = taken.contents.size();
        // An unsegmented batch has a segment size of 0, so its stride is its full length.
        metas[n].stride = taken.segment_size ? taken.segment_size : taken.contents.size();
        srcs[n] = std::move(src);
        ++n;
        delivered = true;
      }
    }
    // Each pass costs one unit whether it delivers, drops or discards an empty batch.
    --budget;
    if (delivered) {
      if (n == bufs.size() || budget == 0) return n;
      continue;
    }
    if (budget == 0) {
      if (n > 0) return n;
      // With three buffers and three datagrams that are too large, the budget is gone and no slot
      // is filled. Returning 0 alone would look like an empty queue, so the flag makes the next
      // `recv_ready` complete at once.
      again_ = true;
      return 0;
    }
  }
  return n;
}

asio::awaitable<void> RelayRecvSide::recv_ready() {
  // A batch left over in `pending_item_` is no longer in the queue, so waiting on the queue alone
  // could stall although there is work.
  if (again_ || pending_item_) co_return;
  co_await recv_.ready();
}

std::optional<RelaySource> RelayTransport::local_addr() const {
  // Reads the value once, so the check and the URL returned come from the same state even if the
  // home relay changes meanwhile.
  auto home = home_relay_.get();
  if (!home) return std::nullopt;
  return RelaySource{home->url, my_endpoint_id_};
}

}  // namespace pemu::relay::actor
