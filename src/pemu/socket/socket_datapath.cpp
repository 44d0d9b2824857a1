// The datagram path: the QUIC endpoint's datagram socket over the transports (the receive order, network-down
// after repeated failures of every transport), the receive tasks of the IP, relay and custom transports, and the
// way out of the remote-state actors.
#include "pemu/socket/socket_core.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pemu::socket {

// The spawns happen under the lock: a close that drops the unstarted tasks after this finds them either started
// (its task set's shutdown aborts them) or never started.
void Socket::Core::start_pumps() {
  std::vector<asio::awaitable<void>> pumps;
  std::lock_guard g(pumps_mu);
  pumps = std::move(unstarted_pumps);
  unstarted_pumps.clear();
  if (receiving->closing.load(std::memory_order_acquire)) return;
  for (auto& p : pumps) tasks.spawn_here(std::move(p));
}

void Socket::Core::drop_unstarted_pumps() {
  std::vector<asio::awaitable<void>> dropped;  // destroyed after the lock is released
  std::lock_guard g(pumps_mu);
  dropped = std::move(unstarted_pumps);
  unstarted_pumps.clear();
}

asio::awaitable<void> Socket::Core::writable() {
  const int b = blocked.exchange(-1, std::memory_order_relaxed);
  if (b == -2 && relay_sender) {
    auto room = relay_sender->writable();
    co_await std::move(room);
  } else if (b <= -3 && static_cast<std::size_t>(-3 - b) < custom_senders.size()) {
    auto room = custom_senders[-3 - b]->writable();
    co_await std::move(room);
  } else if (b >= 0 && static_cast<std::size_t>(b) < transports.all().size()) {
    auto room = transports.all()[b].socket->writable();
    co_await std::move(room);
  }
}

namespace {

// The actors' way out: one transmit to one path, waiting for room when the transport has none.
class ActorSink final : public remote_map::DatagramSink {
 public:
  explicit ActorSink(std::weak_ptr<Socket::Core> core) : core_(std::move(core)) {}
  asio::awaitable<std::expected<void, std::string>> send(
      pemu_base::FourTuple dst, std::shared_ptr<const remote_map::OwnedTransmit> transmit) override {
    auto core = core_.lock();
    if (!core) co_return std::unexpected(std::string("socket closed"));
    Socket::Core::Targets targets;
    if (auto ec = core->target_of(dst, targets)) co_return std::unexpected(ec.message());
    {
      std::lock_guard g(core->mu);
      if (targets.ip && core->is_own_locked(from_quic(targets.ip->to))) co_return std::unexpected(std::string("own address"));
    }
    const quic::Transmit t{targets.ip ? targets.ip->to : quic::SocketAddr{}, transmit->contents,
                           transmit->segment_size.value_or(0), 0};
    for (int tries = 0;; ++tries) {
      auto r = core->send_to(targets, t);
      if (r) co_return std::expected<void, std::string>{};
      if (r.error() != std::errc::resource_unavailable_try_again || tries >= kSinkRetries)
        co_return std::unexpected(r.error().message());
      auto room = core->writable();
      co_await std::move(room);
    }
  }

  bool try_send(const pemu_base::FourTuple& dst, const remote_map::OwnedTransmit& transmit) override {
    auto core = core_.lock();
    if (!core) return true;
    Socket::Core::Targets targets;
    if (auto ec = core->target_of(dst, targets)) {
      socket_log()->debug("failed to send datagram: {} target={}", ec.message(), dst.to_string());
      return true;
    }
    {
      std::lock_guard g(core->mu);
      if (targets.ip && core->is_own_locked(from_quic(targets.ip->to))) return true;
    }
    const quic::Transmit t{targets.ip ? targets.ip->to : quic::SocketAddr{}, transmit.contents,
                           transmit.segment_size.value_or(0), 0};
    auto r = core->send_to(targets, t);
    if (r || r.error() != std::errc::resource_unavailable_try_again) {
      if (!r) socket_log()->debug("failed to send datagram: {} target={}", r.error().message(), dst.to_string());
      return true;
    }
    return false;
  }

 private:
  static constexpr int kSinkRetries = 64;
  std::weak_ptr<Socket::Core> core_;
};

class QuicFacing final : public quic::DatagramSocket {
 public:
  QuicFacing(std::shared_ptr<Socket::Core> core, std::vector<Inbox> inboxes)
      : core_(std::move(core)), inboxes_(std::move(inboxes)) {
    for (std::size_t i = 0; i < inboxes_.size(); ++i) {
      if (inboxes_[i].kind == InboxKind::Ip) ip_.push_back(i);
      else if (inboxes_[i].kind == InboxKind::Relay) relay_.push_back(i);
      else custom_.push_back(i);
    }
  }

  // Polls the transports' receive queues, the order alternating between calls (custom, relay, IP transports,
  // each kind from last to first except IP; then IP, relay, custom, each from first to last), so that one busy
  // transport cannot starve the others. When every transport has failed, the call returns no datagrams, and the
  // eighth such call in a row ends with network-down.
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<quic::Datagram>& out,
                                                                    std::size_t max) override {
    auto& receiving = *core_->receiving;
    if (!pumps_started_) {
      pumps_started_ = true;
      core_->start_pumps();
    }
    for (;;) {
      auto woken = receiving.ready.notified();  // registered before the queues are looked at
      const bool even = poll_count_++ % 2 == 0;
      order_.clear();
      if (even) {
        order_.insert(order_.end(), custom_.rbegin(), custom_.rend());
        order_.insert(order_.end(), relay_.rbegin(), relay_.rend());
        order_.insert(order_.end(), ip_.begin(), ip_.end());
      } else {
        order_.insert(order_.end(), ip_.begin(), ip_.end());
        order_.insert(order_.end(), relay_.begin(), relay_.end());
        order_.insert(order_.end(), custom_.begin(), custom_.end());
      }
      std::size_t failures = 0;
      for (std::size_t i : order_) {
        Inbox& inbox = inboxes_[i];
        auto first = inbox.rx.try_recv();
        if (!first) {
          if (first.error().kind() == base::async::ChannelErrorKind::Closed) ++failures;
          continue;
        }
        failed_polls_ = 0;
        std::size_t n = take(inbox.kind, *first, out);
        while (n < max) {
          auto more = inbox.rx.try_recv();
          if (!more) break;
          n += take(inbox.kind, *more, out);
        }
        if (n > 0) co_return n;
        continue;  // nothing but probes
      }
      if (failures == order_.size()) {
        // The socket's own close ends every receive task too: that is no failure.
        if (receiving.closing.load(std::memory_order_acquire))
          co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        ++failed_polls_;
        if (failed_polls_ < kMaxFailedPolls) {
          socket_log()->debug("All transports failed to receive ({} remaining)", kMaxFailedPolls - failed_polls_);
          co_return 0;
        }
        receiving.failures.fetch_add(1, std::memory_order_relaxed);
        socket_log()->warn("All transports failed to receive. QUIC endpoint will be shutdown.");
        co_return std::unexpected(std::make_error_code(std::errc::network_down));
      }
      failed_polls_ = 0;
      co_await std::move(woken);
    }
  }

  std::expected<void, std::error_code> send(const quic::SocketAddr& to, std::span<const std::uint8_t> data) override {
    quic::Transmit t{to, data, 0, 0};
    auto r = send_batch(std::span(&t, 1));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return {};
  }

  // A transmit handed to a remote's actor counts as sent: the actor sends it on, or drops it with a log line.
  std::expected<std::size_t, std::error_code> send_batch(std::span<const quic::Transmit> batch) override {
    std::size_t sent = 0;
    for (const quic::Transmit& t : batch) {
      Socket::Core::Targets targets;
      if (auto ec = core_->route(t, targets)) {
        if (sent == 0) return std::unexpected(ec);
        return sent;
      }
      if (!targets.handed) {
        auto r = core_->send_to(targets, t);
        if (!r) {
          if (sent == 0) return std::unexpected(r.error());
          return sent;
        }
      }
      ++sent;
    }
    return sent;
  }

  asio::awaitable<void> writable() override {
    auto room = core_->writable();
    co_await std::move(room);
  }

  // The first IPv6 local address (a relay or custom transport's placeholder counts as one); else the first IPv4
  // one, v4-mapped; else, with a relay or custom transport, the placeholder; else unspecified.
  quic::SocketAddr local_addr() const override {
    std::optional<quic::SocketAddr> v4;
    for (const IpTransport& t : core_->transports.all()) {
      if (t.local.v6) return to_quic(t.local);
      if (!v4) v4 = to_quic(t.local);
    }
    const bool relay_addr = core_->relay && core_->relay->local_addr().has_value();
    const bool custom_addr = std::any_of(core_->options.custom.begin(), core_->options.custom.end(),
                                         [](const auto& c) { return !c->local_addrs().empty(); });
    if (relay_addr || custom_addr) return to_quic(pemu_base::kPlaceholderLocalAddr);
    if (v4) return *v4;
    if (core_->relay || !core_->options.custom.empty()) return to_quic(pemu_base::kPlaceholderLocalAddr);
    return quic::SocketAddr{};
  }

  std::size_t max_payload() const override {
    std::size_t m = quic::kEthernetPayload;
    for (const auto& t : core_->transports.all()) m = std::min(m, t.socket->max_payload());
    return std::max(m, quic::kMinPathPayload);
  }

  std::size_t max_payload_to(const quic::SocketAddr& to) const override {
    // A nominal address keeps one payload size for the connection's life, whatever real path it takes; relay and
    // custom paths carry the QUIC minimum.
    if (has_mapped_prefix(to)) return quic::kMinPathPayload;
    const pemu_base::SocketAddr real = from_quic(to);
    const IpTransport* t = core_->transports.choose(real);
    if (!t) return quic::kMinPathPayload;
    return t->socket->max_payload_to(to);
  }

  void connection_started(std::uint64_t conn, const quic::SocketAddr& nominal) override {
    core_->connection_started(conn, nominal);
  }
  void source_proven(std::uint64_t conn, const quic::SocketAddr&, const quic::SocketAddr& source,
                     const quic::RemoteId&) override {
    core_->source_proven(conn, source);
  }
  void connection_finished(std::uint64_t conn, std::optional<std::chrono::nanoseconds> rtt) override {
    core_->connection_finished(conn, rtt);
  }

 private:
  std::size_t take(InboxKind kind, Batch& b, std::vector<quic::Datagram>& out) {
    const std::size_t n = b.size();
    std::uint64_t bytes = 0;
    SocketMetrics& m = *core_->metrics;
    std::size_t probes = 0;
    for (auto& d : b) {
      bytes += d.data.size();
      // Our own datagrams (probes) never reach QUIC.
      if (probe::is_probe(d.data)) {
        ++probes;
        core_->on_probe(d.source, d.data, d.destination);
        continue;
      }
      if (kind == InboxKind::Relay) m.recv_data_relay.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (kind == InboxKind::Custom) m.recv_data_custom.fetch_add(d.data.size(), std::memory_order_relaxed);
      else if (from_quic(d.source).v6) m.recv_data_ipv6.fetch_add(d.data.size(), std::memory_order_relaxed);
      else m.recv_data_ipv4.fetch_add(d.data.size(), std::memory_order_relaxed);
      out.push_back(std::move(d));
    }
    m.recv_datagrams.fetch_add(n, std::memory_order_relaxed);
    core_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    return n - probes;
  }

  std::shared_ptr<Socket::Core> core_;
  std::vector<Inbox> inboxes_;
  std::vector<std::size_t> ip_, relay_, custom_, order_;
  bool pumps_started_ = false;  // the IP transports' receive tasks, started by the first receive
  std::uint64_t poll_count_ = 0;
  std::uint64_t failed_polls_ = 0;
};

// Ends a receive task however it ends, by leaving its loop or by an exception out of a wait (an aborted task's
// next wait throws): its queue closes, then the receiving side is woken to see it. Without the wake a receiver
// already waiting would wait for good on a queue that is closed.
struct PumpEnd {
  base::async::Sender<Batch>& out;
  Receiving& receiving;
  PumpEnd(base::async::Sender<Batch>& o, Receiving& r) : out(o), receiving(r) {}
  PumpEnd(const PumpEnd&) = delete;
  PumpEnd& operator=(const PumpEnd&) = delete;
  ~PumpEnd() {
    out.reset();
    receiving.ready.notify_waiters();
  }
};

asio::awaitable<void> pump(std::shared_ptr<quic::UdpSocket> socket, base::async::Sender<Batch> out,
                           std::shared_ptr<Receiving> receiving) {
  const PumpEnd end{out, *receiving};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    Batch batch;
    auto got = co_await socket->recv(batch, kRecvBatch);
    if (!got) {
      socket_log()->debug("recv error: {} transport=ip", got.error().message());
      break;
    }
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
    // The QUIC receiver just woken goes first: on this worker it is queued behind this task, and the next receive
    // (a read that finds nothing, then arming the wait) is work nobody waits for.
    try {
      co_await asio::post(executor, asio::use_awaitable);
    } catch (const asio::system_error&) {
      break;
    }
  }
}

// The relay transport's receive task: its batches split into datagrams whose source is the relay mapped address
// of (relay, sender), made on first sight. A full relay address map drops the datagram.
asio::awaitable<void> relay_pump(std::shared_ptr<relay::actor::RelayTransport> transport,
                                 base::async::Sender<Batch> out, std::shared_ptr<Receiving> receiving,
                                 pemu_base::RelayAddrMap relay_addrs, std::shared_ptr<SocketMetrics> metrics) {
  const PumpEnd end{out, *receiving};
  std::vector<std::vector<std::uint8_t>> storage(kRelaySlots, std::vector<std::uint8_t>(kRelaySlotBytes));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<relay::actor::RecvMeta> metas(kRelaySlots);
  std::vector<std::optional<relay::actor::RelaySource>> srcs(kRelaySlots);
  const quic::SocketAddr placeholder = to_quic(pemu_base::kPlaceholderLocalAddr);
  // The sender of the last datagram: a run of datagrams from one remote checks its key once.
  std::optional<pemu_base::PublicKey> last_sender;
  for (;;) {
    auto got = transport->recv().poll_recv(std::span<const std::span<std::uint8_t>>(bufs), metas, srcs);
    if (!got) {
      socket_log()->debug("recv error: {} transport=relay", got.error().message());
      break;
    }
    if (*got == 0) {
      auto ready = transport->recv().recv_ready();
      co_await std::move(ready);
      continue;
    }
    Batch batch;
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& src = *srcs[i];
      if (!last_sender || last_sender->as_bytes() != src.endpoint_id) {
        auto key = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(src.endpoint_id));
        if (!key) continue;
        last_sender = *key;
      }
      const pemu_base::PublicKey* id = &*last_sender;
      auto mapped = relay_addrs.get(pemu_base::RelayAddr{src.url, *id});
      if (!mapped) {
        socket_log()->warn("dropping relay datagram: no relay mapped address for it: {} src={}", mapped.error().message(),
                    id->fmt_short().view());
        metrics->recv_relay_unmapped.fetch_add(1, std::memory_order_release);  // after the line: readers see both
        continue;
      }
      const quic::SocketAddr from = to_quic(mapped->socket_addr());
      const std::size_t len = metas[i].len;
      const std::size_t stride = metas[i].stride ? metas[i].stride : len;
      if (stride < len) metrics->recv_gro_datagrams.fetch_add(1, std::memory_order_relaxed);
      for (std::size_t off = 0; off < len; off += stride) {
        const std::size_t n = std::min(stride, len - off);
        batch.push_back(quic::Datagram{from, placeholder, {bufs[i].begin() + off, bufs[i].begin() + off + n}, 0});
      }
    }
    if (batch.empty()) continue;
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
  }
}

// A custom transport's receive task: sources (and local addresses) become custom mapped addresses.
asio::awaitable<void> custom_pump(std::shared_ptr<CustomTransport> transport, base::async::Sender<Batch> out,
                                  std::shared_ptr<Receiving> receiving, pemu_base::CustomAddrMap custom_addrs) {
  const PumpEnd end{out, *receiving};
  const quic::SocketAddr placeholder = to_quic(pemu_base::kPlaceholderLocalAddr);
  for (;;) {
    std::vector<CustomDatagram> in;
    auto got = co_await transport->recv(in, kRecvBatch);
    if (!got) {
      socket_log()->debug("recv error: {} transport=custom", got.error().message());
      break;
    }
    Batch batch;
    for (auto& d : in) {
      auto from = custom_addrs.get(d.source);
      if (!from) {
        socket_log()->warn("dropping custom datagram: no custom mapped address for it: {}", from.error().message());
        continue;
      }
      quic::SocketAddr to = placeholder;
      if (d.local)
        if (auto local = custom_addrs.get(*d.local)) to = to_quic(local->socket_addr());
      batch.push_back(quic::Datagram{to_quic(from->socket_addr()), to, std::move(d.data), d.ecn});
    }
    if (batch.empty()) continue;
    auto sending = out.send(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    receiving->ready.notify_waiters();
  }
}

}  // namespace

namespace internal {

std::shared_ptr<remote_map::DatagramSink> make_actor_sink(std::weak_ptr<Socket::Core> core) {
  return std::make_shared<ActorSink>(std::move(core));
}

void start_receive_tasks(Socket::Core& core) {
  for (const IpTransport& t : core.transports.all()) {
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core.unstarted_pumps.push_back(pump(t.socket, std::move(tx), core.receiving));
    core.inboxes.push_back({InboxKind::Ip, std::move(rx)});
  }
  if (core.relay) {
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core.tasks.spawn(relay_pump(core.relay, std::move(tx), core.receiving, core.mapped.relay_addrs, core.metrics));
    core.inboxes.push_back({InboxKind::Relay, std::move(rx)});
  }
  for (const auto& c : core.options.custom) {
    core.custom_senders.push_back(c->sender());
    auto [tx, rx] = base::async::channel<Batch>(kQueuedBatches);
    core.tasks.spawn(custom_pump(c, std::move(tx), core.receiving, core.mapped.custom_addrs));
    core.inboxes.push_back({InboxKind::Custom, std::move(rx)});
  }
}

}  // namespace internal

std::unique_ptr<quic::DatagramSocket> Socket::datagram_socket() {
  auto inboxes = std::move(core_->inboxes);
  core_->inboxes.clear();
  return std::make_unique<QuicFacing>(core_, std::move(inboxes));
}

}  // namespace pemu::socket
