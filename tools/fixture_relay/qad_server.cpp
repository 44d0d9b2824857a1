/*
 * Runs a QUIC server that tells each client the address its packets come from, and tells it again
 * when that changes, with a script that can replace or disturb the answers. Starting it binds a
 * UDP socket and spawns an accept loop, which spawns one coroutine per connection attempt; that
 * coroutine does the handshake and then serves a single stream opened by the client. The script,
 * counters and connection handles are shared between these coroutines and the caller's threads,
 * under one mutex.
 */
#include "qad_server.hpp"

#include "base/async/runtime.hpp"
#include "base/random.hpp"
#include "pemu/net_report/qad_wire.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/path_info.hpp"

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fixture_relay {

namespace quic = pemu::quic;

struct QadServer::Impl : std::enable_shared_from_this<Impl> {
  std::unique_ptr<base::async::Runtime> rt;
  quic::Endpoint endpoint;
  std::uint16_t port = 0;

  // Guards script, counters and conns. The port needs no lock, being set before the accept loop is
  // spawned and not changed afterwards.
  mutable std::mutex mu;
  QadScript script;
  QadCounters counters;
  std::vector<quic::WeakConnectionHandle> conns;

  QadScript current() const {
    std::lock_guard g(mu);
    return script;
  }
  void count(std::uint64_t QadCounters::*field, int delta = 1) {
    std::lock_guard g(mu);
    // A delta of -1 becomes the largest 64-bit value, and unsigned addition wraps: 3 plus that
    // value gives 2.
    counters.*field += static_cast<std::uint64_t>(delta);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto in = co_await endpoint.accept();
      if (!in) co_return;
      count(&QadCounters::attempts);
      // A coroutine per attempt keeps a slow handshake from holding up the next one. It owns a
      // reference to Impl, which requires that Impl is already held by a shared_ptr, as start()
      // ensures.
      rt->spawn(serve(shared_from_this(), std::move(*in)));
    }
  }

  static pemu_base::SocketAddr to_base(const quic::SocketAddr& a) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), a.ip.begin())) {
      return pemu_base::SocketAddr::v4_of({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
    }
    return pemu_base::SocketAddr::v6_of(a.ip, a.port);
  }

  // The server's own stream attempt: the client's limits never let it through, so it ends with the connection.
  static asio::awaitable<void> try_own_stream(std::shared_ptr<Impl> self, quic::Connection conn) {
    auto s = co_await conn.open_bi();
    if (s) {
      (void)s->send.finish();
    } else {
      self->count(&QadCounters::server_streams_refused);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, quic::Incoming in) {
    // One copy decides how this connection is handled from here on. A later set_script affects it
    // only through fake_addr, which is read afresh for each report.
    const QadScript script = self->current();
    if (script.refuse) {
      std::move(in).refuse();
      co_return;
    }
    if (script.silent) {
      std::move(in).ignore();
      co_return;
    }
    auto connecting = std::move(in).accept();
    if (!connecting) co_return;
    auto conn = co_await std::move(*connecting).established();
    if (!conn) co_return;
    self->count(&QadCounters::accepted);
    self->count(&QadCounters::open);
    {
      std::lock_guard g(self->mu);
      self->conns.push_back(conn->weak_handle());
    }
    if (script.open_stream) self->rt->spawn(try_own_stream(self, *conn));
    co_await serve_stream(self, *conn, script);
    // Lowered once the stream is done with, which can be before the connection itself closes.
    self->count(&QadCounters::open, -1);
    co_await conn->closed();
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<Impl> self, quic::Connection conn, QadScript script) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto source = quic::watch_source(conn);
    if (!source) co_return;
    std::uint64_t seq = 0;
    std::optional<pemu_base::SocketAddr> last;
    // The address to report now: the script's, or where the client's packets come from.
    auto report = [&]() -> std::optional<pemu_base::SocketAddr> {
      const QadScript now = self->current();
      if (now.fake_addr) return now.fake_addr;
      auto observed = *source->borrow_and_update();
      if (!observed) return std::nullopt;
      return to_base(*observed);
    };
    // Sequence numbers start at 0 for each connection and go up by one per record. The last
    // address is remembered only after a successful write, for the repeat check in the final loop.
    auto write = [&](pemu_base::SocketAddr a) -> asio::awaitable<bool> {
      const auto bytes = pemu::net_report::encode_qad_record({seq++, a});
      auto w = co_await bi->send.write_all(bytes);
      if (!w) co_return false;
      self->count(&QadCounters::records);
      last = a;
      co_return true;
    };
    // The first packet after the handshake may still be on its way: wait for a known source.
    auto first = report();
    while (!first) {
      if (!co_await source->changed()) co_return;
      first = report();
    }
    if (!co_await write(*first)) co_return;
    if (script.raw_after_first) {
      // Sent as given, outside the numbering and not counted as a record.
      if (!co_await bi->send.write_all(*script.raw_after_first)) co_return;
    }
    // A scripted change sends exactly one more record, after the delay. Real changes of the source
    // are then ignored until the connection closes.
    if (script.change) {
      asio::steady_timer t(co_await asio::this_coro::executor, script.change->after);
      co_await t.async_wait(asio::use_awaitable);
      if (!co_await write(script.change->to)) co_return;
      co_await conn.closed();
      co_return;
    }
    for (;;) {
      if (!co_await source->changed()) co_return;
      auto now = report();
      // A wake-up need not mean a new address, so unknown and repeated ones are skipped: reports
      // of A, A, B send only A and B. With a fake address set, a client that moves gets nothing
      // new unless the script's address has changed too.
      if (now && now != last && !co_await write(*now)) co_return;
    }
  }
};

std::expected<std::unique_ptr<QadServer>, std::string> QadServer::start(QadOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->script = std::move(options.script);
  auto rt = base::async::Runtime::multi_thread({.name = "fixture-qad", .worker_threads = 1});
  if (!rt) return std::unexpected("run time: " + rt.error().to_string());
  impl->rt = std::move(*rt);
  std::error_code ec;
  const auto ip = asio::ip::make_address(options.listen_ip, ec);
  if (ec) return std::unexpected("listen address: " + ec.message());
  quic::SocketAddr at;
  if (ip.is_v4()) {
    at = quic::ipv4_addr(ip.to_v4().to_bytes()[0], ip.to_v4().to_bytes()[1], ip.to_v4().to_bytes()[2],
                         ip.to_v4().to_bytes()[3], options.port);
  } else {
    const auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), at.ip.begin());
    at.port = options.port;
  }
  auto socket = quic::bind_udp(at);
  if (!socket) return std::unexpected("bind: " + socket.error().message());
  // Read here because the socket is moved into the endpoint below. With port 0 requested, this is
  // the number the system chose.
  impl->port = (*socket)->local_addr().port;
  quic::net::EndpointConfig config;
  std::array<std::uint8_t, 32> seed{};
  if (!base::random::fill(seed)) return std::unexpected("no random bytes");
  config.key = base::crypto::ed25519::Seed(seed);
  config.alpns = {quic::alpn_bytes(pemu::net_report::kQadAlpn)};
  config.server_certificate =
      quic::net::EndpointConfig::CertificateAndKey{options.identity.server.cert_pem, options.identity.server.key_pem};
  auto ep = quic::net::bind_endpoint(impl->rt->handle(), std::move(*socket), std::move(config), {});
  if (!ep) return std::unexpected("endpoint: " + ep.error().to_string());
  impl->endpoint = *ep;
  // Spawned last, once the endpoint it reads is in place. The loop holds only a plain pointer to
  // Impl, so the server object must keep Impl alive until the run time has shut down.
  impl->rt->spawn(impl->accept_loop());
  return std::unique_ptr<QadServer>(new QadServer(std::move(impl)));
}

QadServer::QadServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

QadServer::~QadServer() {
  // The connections' timers belong to the run time: they must be gone before it stops.
  impl_->endpoint.close(0, {});
  impl_->rt->block_on(impl_->endpoint.wait_idle());
  impl_->endpoint = {};
  {
    std::lock_guard g(impl_->mu);
    impl_->conns.clear();
  }
  impl_->rt->shutdown();
}

std::uint16_t QadServer::port() const { return impl_->port; }

void QadServer::set_script(QadScript script) {
  std::lock_guard g(impl_->mu);
  impl_->script = std::move(script);
}

void QadServer::close_all(std::uint64_t code, const std::string& reason) {
  std::vector<quic::WeakConnectionHandle> conns;
  {
    std::lock_guard g(impl_->mu);
    // Copied so that the mutex is not held while connections are being closed, as their coroutines
    // take it too.
    conns = impl_->conns;
  }
  const std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  for (auto& w : conns) {
    // The list holds weak handles and is not pruned as connections end, so those already gone fail
    // to upgrade and are passed over.
    if (auto c = w.upgrade()) c->close(code, r);
  }
}

QadCounters QadServer::counters() const {
  std::lock_guard g(impl_->mu);
  return impl_->counters;
}

}  // namespace fixture_relay
