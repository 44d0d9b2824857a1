// The endpoint's engine: receiving and routing datagrams, incoming attempts, the connection drivers.
#include "pemu/quic/net/core.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/blocking.hpp"
#include "base/random.hpp"

#include <algorithm>

namespace pemu::quic::net::detail {

bool random_bytes(std::uint8_t* p, std::size_t n) { return base::random::fill({p, n}).has_value(); }

namespace {

ngtcp2_path path_of(ConnState& c) {
  ngtcp2_path p{};
  p.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c.local_sa), sizeof c.local_sa};
  p.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c.remote_sa), sizeof c.remote_sa};
  return p;
}

// ngtcp2's random callback cannot fail: the bytes are zero then, and the connection fails as soon as the call
// into ngtcp2 that asked for them returns (random_failed).
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  if (random_bytes(dest, len)) return;
  std::fill(dest, dest + len, std::uint8_t{0});
  if (ctx && ctx->native_handle) static_cast<ConnState*>(ctx->native_handle)->random_failed = true;
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  ConnState& c = state_of(user_data);
  cid->datalen = cidlen;
  if (!random_bytes(cid->data, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto t = tls::stateless_reset_token(*c.ep->hmac_key, {cid->data, cidlen});
  std::copy(t.begin(), t.end(), token);
  if (c.reading) {
    // Read off the lock: the endpoint's table learns of it once the lock is back, before any packet of ours
    // can carry the id.
    c.cids.push_back(key_of(*cid));
    c.cid_changes.emplace_back(true, c.cids.back());
    return 0;
  }
  c.ep->register_cid(c, *cid);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState& c = state_of(user_data);
  const std::string k = key_of(*cid);
  if (c.reading) {
    c.cid_changes.emplace_back(false, k);
  } else {
    c.ep->by_cid.erase(k);
  }
  std::erase(c.cids, k);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  ConnState& c = state_of(user_data);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0) c.alpn.assign(proto.data, proto.data + proto.size);
  if (c.side == Side::Acceptor) {
    // The server's handshake is confirmed when it completes: the client's Finished, after its CertificateVerify.
    // Its waiters are told once what completion brought has been sent (HANDSHAKE_DONE above all, which the
    // dialler waits for), by the receive task or the driver: woken here, they would run first on the worker and
    // hold that flight up.
    c.confirmed = true;
    c.new_token_due = true;
    c.confirmed_untold = true;
    c.ep->uncount(c);
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  ConnState& c = state_of(user_data);
  if (c.side == Side::Dialler) {
    c.confirmed = true;
    c.changed.notify_waiters();
  }
  return 0;
}

// ngtcp2 reads one datagram of `c` (with the lock held, or by the driver while `c.reading`).
int read_packet(ConnState& c, const Datagram& d) {
  const ngtcp2_path path = path_of(c);
  ngtcp2_pkt_info pi{};
  ReadingGuard reading(c);
  return ngtcp2_conn_read_pkt(c.conn, &path, &pi, d.data.data(), d.data.size(), now_ns());
}

ConnectionError from_ccerr(const ngtcp2_connection_close_error& e) {
  const std::span<const std::uint8_t> reason(e.reason, e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return ConnectionError::application_closed(e.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return ConnectionError::TimedOut;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return ConnectionError::VersionMismatch;
    default: return ConnectionError::connection_closed(e.error_code, reason);
  }
}

}  // namespace

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

EndpointCore::EndpointCore(base::async::RuntimeHandle rt_, std::unique_ptr<DatagramSocket> socket_,
                           EndpointConfig config_)
    : rt(rt_), socket(std::move(socket_)), config(std::move(config_)), local(socket->local_addr()), tasks(rt_) {}

EndpointCore::~EndpointCore() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (test_cred) gnutls_certificate_free_credentials(test_cred);
  if (x509_cred) gnutls_certificate_free_credentials(x509_cred);
}

ngtcp2_callbacks EndpointCore::callbacks(bool server) const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  install_stream_callbacks(cb);
  return cb;
}

void apply_transport(const TransportSettings& t, std::uint64_t now, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  auto ns = [](auto d) { return static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()); };
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = ns(t.initial_rtt);
  s.handshake_timeout = ns(t.handshake_timeout);
  s.max_tx_udp_payload_size = kMaxPacket;  // the real path beneath can change: no PMTU discovery
  s.no_tx_udp_payload_size_shaping = 1;
  s.max_stream_window = std::max(t.stream_receive_window, t.max_stream_receive_window);
  s.max_window = t.receive_window;
  s.cc_algo = t.congestion_control == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = ns(t.idle_timeout);
  p.disable_active_migration = 1;
  p.grease_quic_bit = 0;
}

void EndpointCore::fill_settings(ConnState& c, ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  apply_transport(c.transport, now_ns(), s, p);
  s.rand_ctx.native_handle = &c;  // where rand_cb marks a failed random source
}

bool EndpointCore::fail_if_random_failed(ConnState& c) {
  if (!c.random_failed || c.error) return c.error.has_value();
  fail(c, NGTCP2_ERR_CALLBACK_FAILURE);
  return true;
}

void EndpointCore::send(const SocketAddr& to, std::span<const std::uint8_t> data) {
  (void)socket->send(to, data);  // a lost datagram is QUIC's to recover
}

void EndpointCore::register_cid(ConnState& c, const ngtcp2_cid& cid) {
  const std::string k = key_of(cid);
  c.cids.push_back(k);
  by_cid[k] = c.self.lock();
}

void EndpointCore::undial(ConnState& c) {
  if (!c.dialling) return;
  c.dialling = false;
  --dials_in_handshake;
}

void EndpointCore::uncount(ConnState& c) {
  if (!c.counted) return;
  c.counted = false;
  --handshakes;
}

// The wake-up runs on the driver's strand, so only while the driver is suspended; it cuts the driver's wait short,
// and the driver then looks at everything that changed. So one wake-up on its way stands for every later call
// until it runs: a burst of datagrams costs one post and one timer cancel, not one of each per datagram. The
// wake-up takes the flag back with an exchange, which makes what a skipped caller changed before its own
// exchange visible to the driver.
void EndpointCore::wake(ConnState& c) {
  if (!c.driver || !c.timer) return;
  if (c.wake_posted->exchange(true, std::memory_order_acq_rel)) return;
  asio::post(*c.driver, [t = c.timer, posted = c.wake_posted] {
    posted->exchange(false, std::memory_order_acq_rel);
    t->cancel();
  });
}

void EndpointCore::end(ConnState& c, ConnectionError e) {
  if (c.error) return;
  c.error = std::move(e);
  uncount(c);
  undial(c);
  if (c.opened) {
    c.opened = false;
    --open;
    idle_waiters.wake_all();
  }
  end_streams(c);
  c.changed.notify_waiters();
  wake(c);
}

// The time a closed connection keeps its ids: three probe timeouts, within a bound.
std::uint64_t drain_period(ngtcp2_conn* conn) {
  constexpr std::uint64_t kMaxDrain = 2'000'000'000;  // ns
  return std::min<std::uint64_t>(3 * ngtcp2_conn_get_pto(conn), kMaxDrain);
}

// Writes our CONNECTION_CLOSE, keeps it to repeat while draining, and sends it. A peer with nothing to send
// would never hear a repeat if this one were lost, and would wait out its idle timeout; so the close also goes
// out again unasked, one and two probe timeouts later.
void EndpointCore::write_close(ConnState& c, const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const std::uint64_t now = now_ns();
  const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, buf.data(), buf.size(), &ccerr, now);
  if (n <= 0) return;
  c.close_packet.assign(buf.data(), buf.data() + n);
  c.draining_until = now + drain_period(c.conn);
  c.close_resend_gap = std::max<std::uint64_t>(ngtcp2_conn_get_pto(c.conn), 1'000'000);
  c.close_resend_at = now + c.close_resend_gap;
  send(c.remote, c.close_packet);
}

// Sends our close again when its time has come; returns when the next resend is due (0: none).
std::uint64_t EndpointCore::resend_close(ConnState& c, std::uint64_t now) {
  if (c.close_resend_at == 0 || c.close_packet.empty()) return 0;
  if (now >= c.close_resend_at) {
    send(c.remote, c.close_packet);
    c.close_resend_at += c.close_resend_gap;
  }
  if (c.close_resend_at >= c.draining_until) c.close_resend_at = 0;
  return c.close_resend_at;
}

// A failure reported by ngtcp2: tell the peer why when that is still due, then end.
void EndpointCore::fail(ConnState& c, int liberr) {
  if (c.error) return;
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    end(c, ConnectionError::TimedOut);  // silently: the peer is gone or will time out too
    return;
  }
  if (liberr == NGTCP2_ERR_DRAINING) {
    // The peer closed (or reset) the connection: no more packets from us; its ids stay routed for a while.
    if (c.got_stateless_reset) {
      end(c, ConnectionError::Reset);
      return;
    }
    ngtcp2_connection_close_error remote;
    ngtcp2_conn_get_connection_close_error(c.conn, &remote);
    c.draining_until = now_ns() + drain_period(c.conn);
    end(c, from_ccerr(remote));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr,
                                                               0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  if (liberr != NGTCP2_ERR_DROP_CONN && liberr != NGTCP2_ERR_CLOSING) write_close(c, ccerr);
  end(c, ConnectionError::transport_error(ccerr.error_code, ngtcp2_strerror(liberr)));
}

void EndpointCore::feed(ConnState& c, const Datagram& d) {
  if (c.error) {
    // Closing: a peer that keeps sending has not seen our close yet.
    constexpr int kMaxCloseRepeats = 8;
    if (!c.close_packet.empty() && c.close_repeats < kMaxCloseRepeats) {
      ++c.close_repeats;
      send(c.remote, c.close_packet);
    }
    return;
  }
  const std::uint64_t decrypted = c.decrypted;
  const int rv = read_packet(c, d);
  after_read(c, d, rv, decrypted);
}

void EndpointCore::after_read(ConnState& c, const Datagram& d, int rv, std::uint64_t decrypted) {
  if (!c.peer_stops.empty()) apply_peer_stops(c);
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  if (fail_if_random_failed(c)) return;
  if (c.dialling && ngtcp2_conn_get_handshake_completed(c.conn)) undial(c);
  // The nominal path hides where the packet came from: a source that carried an authenticated packet of the
  // established connection is where the peer is.
  if (c.decrypted != decrypted && c.remote_id && ngtcp2_conn_get_handshake_completed(c.conn)) {
    if (!c.server_name && !x509_cred && c.proven_source != d.source) {
      c.proven_source = d.source;
      socket->source_proven(c.stable_id, c.remote, d.source, *c.remote_id);
    }
    c.source_tx.send_if_modified([&](std::optional<SocketAddr>& v) {
      if (v == d.source) return false;
      v = d.source;
      return true;
    });
  }
  // The peer may have granted credit.
  if (!c.blocked.empty()) unblock_streams(c);
  c.writers.wake_all();
  wake(c);
}

bool EndpointCore::reads_off_lock(const ConnState& c) const {
  return c.side == Side::Dialler && c.driver && c.conn && !c.error && !c.close_code && c.streams.empty() &&
         !ngtcp2_conn_get_handshake_completed(c.conn);
}

void EndpointCore::read_done(ConnState& c, const Datagram& d, int rv, std::uint64_t decrypted) {
  c.reading = false;
  for (auto& [issued, k] : c.cid_changes) {
    if (issued) {
      by_cid[k] = c.self.lock();
    } else {
      by_cid.erase(k);
    }
  }
  c.cid_changes.clear();
  after_read(c, d, rv, decrypted);
  // Whoever waited for the read looks again.
  c.changed.notify_waiters();
  for (int kind : {0, 1}) {
    c.open_waiters[kind].wake_all();
    c.accept_waiters[kind].wake_all();
  }
}

void EndpointCore::start_driver(const std::shared_ptr<ConnState>& c) {
  {
    std::lock_guard g(mu);
    c->has_driver = true;
    ++drivers;
  }
  tasks.spawn([](std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnState> c) -> asio::awaitable<void> {
    co_await ep->drive(std::move(c));
  }(shared_from_this(), c));
}

// The driver: writes what the connection has to send, handles its timer, keeps a closed connection's ids
// for its draining period, and releases it at the end.
namespace {

asio::awaitable<void> wait_timer(std::shared_ptr<asio::steady_timer> timer) {
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> EndpointCore::drive(std::shared_ptr<ConnState> c) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard g(mu);
    c->timer = timer;
    c->driver = executor;
    const auto keep_alive = std::chrono::nanoseconds(c->transport.keep_alive_interval).count();
    if (c->conn && keep_alive > 0) {
      ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(keep_alive));
    }
  }
  for (;;) {
    // Handshake flights the receive task queued, read off the lock: while other dials are in their handshake too,
    // on the blocking pool, so that connections whose drivers share a worker are read side by side; there too
    // when the caller's own verifier checks the chain (it may take any time, which a worker must not); else
    // here. The answer goes out below.
    for (;;) {
      std::shared_ptr<Datagram> d;
      std::uint64_t decrypted = 0;
      bool on_pool = false;
      {
        std::lock_guard g(mu);
        while (!c->unread.empty() && !reads_off_lock(*c)) {
          const Datagram late = std::move(c->unread.front());
          c->unread.pop_front();
          feed(*c, late);  // the handshake (or the connection) is over: in order, with the lock
        }
        if (c->unread.empty()) break;
        d = std::make_shared<Datagram>(std::move(c->unread.front()));
        c->unread.pop_front();
        decrypted = c->decrypted;
        c->reading = true;
        on_pool = dials_in_handshake > 1 || c->verifier;
      }
      int rv = NGTCP2_ERR_INTERNAL;
      if (on_pool) {
        // The job owns what it touches: abandoned (the driver aborted), it reads on to its end.
        auto job = [ep = shared_from_this(), c, d] { return read_packet(*c, *d); };
        auto read = co_await base::async::spawn_blocking(std::move(job));
        if (read) {
          rv = *read;
        } else if (read.error().kind() == base::async::BlockingError::Shutdown) {
          rv = read_packet(*c, *d);  // the pool did not take the job (shutting down): here, still off the lock
        }
      } else {
        rv = read_packet(*c, *d);
      }
      std::lock_guard g(mu);
      read_done(*c, *d, rv, decrypted);
    }
    std::uint64_t expiry = 0;
    bool blocked = false;
    {
      std::lock_guard g(mu);
      const std::uint64_t now = now_ns();
      if (!c->error && c->close_code) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, *c->close_code, c->close_reason.data(),
                                                            c->close_reason.size());
        write_close(*c, ccerr);
        end(*c, ConnectionError::LocallyClosed);
      }
      if (c->error) {
        if (now >= c->draining_until) {
          release(*c);
          co_return;
        }
        expiry = c->draining_until;
        if (const auto resend = resend_close(*c, now); resend != 0) expiry = std::min(expiry, resend);
      } else {
        if (ngtcp2_conn_get_expiry(c->conn) <= now) {
          if (const int rv = ngtcp2_conn_handle_expiry(c->conn, now); rv != 0) {
            fail(*c, rv);
            continue;
          }
          if (fail_if_random_failed(*c)) continue;
        }
        return_held_credit(*c);  // what readers took while the lock was busy
        if (!write_due(*c, now)) continue;
        blocked = !c->held.empty();
        expiry = ngtcp2_conn_get_expiry(c->conn);
      }
    }
    const std::uint64_t now = now_ns();
    timer->expires_after(std::chrono::nanoseconds(expiry > now ? std::min<std::uint64_t>(expiry - now, 3600'000'000'000)
                                                               : 0));
    if (blocked) {
      // Whichever comes first: room in the socket, the connection's next expiry, or a wake-up.
      using namespace asio::experimental::awaitable_operators;
      auto room = socket->writable();
      auto expired = wait_timer(timer);
      co_await (std::move(room) || std::move(expired));
      continue;
    }
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool EndpointCore::write_due(ConnState& c, std::uint64_t now) {
  if (c.new_token_due && token_key) {
    c.new_token_due = false;
    if (auto t = tls::seal_new_token(*token_key, c.remote, now)) {
      (void)ngtcp2_conn_submit_new_token(c.conn, t->data(), t->size());
    }
  }
  // Packets the socket refused go first; while it still refuses, no new ones are made.
  if (send_held(c)) {
    write_streams(c, now);
    if (fail_if_random_failed(c)) return false;
  }
  if (c.confirmed_untold) {
    c.confirmed_untold = false;
    c.changed.notify_waiters();
  }
  return true;
}

void EndpointCore::send_now(ConnState& c) {
  // Only for a connection whose driver runs: the close, the draining and the release stay the driver's; and not
  // while the driver reads a flight off the lock (the connection is then the driver's alone).
  if (!c.driver || c.error || c.close_code || !c.conn || c.reading) return;
  (void)write_due(c, now_ns());
}

ConnState::ConnState() {
  auto [tx, rx] = base::async::watch<std::optional<SocketAddr>>(std::nullopt);
  source_tx = std::move(tx);
  source_rx = std::move(rx);
}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
  if (x509_trust) gnutls_certificate_free_credentials(x509_trust);
}

// Drops the connection's ids and its ngtcp2 and GnuTLS objects. mu held.
void EndpointCore::release(ConnState& c) {
  if (c.finished) return;
  c.finished = true;
  undial(c);
  if (c.announced || c.proven_source) {
    std::optional<std::chrono::nanoseconds> rtt;
    if (c.conn) {
      ngtcp2_conn_stat stat{};
      ngtcp2_conn_get_conn_stat(c.conn, &stat);
      if (stat.latest_rtt != 0) rtt = std::chrono::nanoseconds(stat.smoothed_rtt);  // else nothing was measured
    }
    socket->connection_finished(c.stable_id, rtt);
  }
  for (const auto& k : c.cids) by_cid.erase(k);
  c.cids.clear();
  if (c.conn) ngtcp2_conn_del(c.conn);
  c.conn = nullptr;
  if (c.tls) gnutls_deinit(c.tls);
  c.tls = nullptr;
  c.source_tx.reset();  // watchers of the source learn the end
  c.driver.reset();
  c.timer.reset();
  if (c.has_driver) {
    c.has_driver = false;
    --drivers;
    idle_waiters.wake_all();
  }
}

}  // namespace pemu::quic::net::detail
