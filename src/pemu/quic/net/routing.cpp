// Receiving: routing datagrams by connection id, version negotiation, stateless resets, and new attempts
// (validated by our tokens, retried or refused automatically under load, otherwise offered as incoming).
#include "pemu/quic/net/core.hpp"

#include "base/random.hpp"

#include <cstring>

namespace pemu::quic::net::detail {

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxHeldDatagrams = 8;
constexpr std::size_t kMaxAnsweredIds = 4096;
// A stateless reset never answers a packet too short to have been a real short-header packet of ours.
constexpr std::size_t kMinResetTrigger = 1 + kCidLen + 22;

ngtcp2_cid cid_of(const std::uint8_t* p, std::size_t n) {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, p, n);
  return c;
}

}  // namespace

asio::awaitable<void> EndpointCore::receive_loop() {
  std::vector<Datagram> batch;
  for (;;) {
    batch.clear();
    auto got = co_await socket->recv(batch, kRecvBatch);
    if (!got) {
      // Nothing will arrive any more: shut down, so that every connection ends now (its users see it closed)
      // rather than waiting out its idle timeout, and accept ends.
      shut_down(0, {});
      co_return;
    }
    std::lock_guard g(mu);
    // A connection in its handshake answers a flight as soon as it has read it (the flight's datagrams come one
    // after another in a batch), before the next connection's flight is read: the peer waits on that answer.
    std::shared_ptr<ConnState> answer_due;
    for (Datagram& d : batch) {
      ConnState* read_by = on_datagram(d);  // after close too: closed connections drain
      if (answer_due && answer_due.get() != read_by) send_now(*answer_due);
      if (!read_by) {
        answer_due.reset();
      } else if (answer_due.get() != read_by) {
        answer_due = read_by->self.lock();
      }
    }
    if (answer_due) send_now(*answer_due);
  }
}

ConnState* EndpointCore::on_datagram(Datagram& d) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::array<std::uint8_t, kMaxPacket> buf;
    std::uint8_t unused;
    if (!random_bytes(&unused, 1)) return nullptr;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    if (n > 0) send(d.source, {buf.data(), static_cast<std::size_t>(n)});
    return nullptr;
  }
  if (rv != 0) return nullptr;
  if (auto it = by_cid.find(key_view(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    ConnState& c = *it->second;
    if (c.reading || !c.unread.empty() || reads_off_lock(c)) {
      // The driver reads it, off the lock: other connections' flights are not held up by this one's.
      if (c.unread.size() < kMaxUnread) c.unread.push_back(std::move(d));
      wake(c);
      return nullptr;
    }
    // Before the read: the flight that completes the handshake is answered at once too.
    const bool handshaking = !c.error && (!c.confirmed || c.confirmed_untold);
    feed(c, d);
    return handshaking && !c.error ? &c : nullptr;
  }
  const bool long_header = (d.data[0] & 0x80) != 0;
  if (!long_header) {
    // An unknown connection: tell the peer it is gone, with the token its id would have had.
    if (d.data.size() < kMinResetTrigger || !hmac_key) return nullptr;
    const auto token = tls::stateless_reset_token(*hmac_key, {vc.dcid, vc.dcidlen});
    std::array<std::uint8_t, kMaxPacket> buf;
    std::array<std::uint8_t, 64> rnd;
    const std::size_t rlen = std::min(rnd.size(), d.data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
    if (!random_bytes(rnd.data(), rlen)) return nullptr;
    const auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rnd.data(), rlen);
    if (n > 0) send(d.source, {buf.data(), static_cast<std::size_t>(n)});
    return nullptr;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) != 0 || closed) return nullptr;
  const std::string key = key_of(hd.dcid.data, hd.dcid.datalen);
  if (auto it = pending.find(key); it != pending.end()) {
    if (it->second->more_.size() < kMaxHeldDatagrams) it->second->more_.push_back(std::move(d));
    return nullptr;
  }
  if (auto it = answered_ids.find(key); it != answered_ids.end()) {
    if (it->second == Answer::Refused) send_refusal(d, hd);
    if (it->second != Answer::Retried || hd.token.len == 0) return nullptr;
  }
  start_incoming(d, hd);
  return nullptr;
}

void EndpointCore::start_incoming(Datagram& d, const ngtcp2_pkt_hd& hd) {
  bool validated = false;
  Bytes original_dcid;
  bool retried = false;
  if (hd.token.len > 0 && token_key) {
    const auto opened = tls::open_token(*token_key, {hd.token.base, hd.token.len}, d.source, now_ns(),
                                        {config.retry_token_lifetime, config.new_token_lifetime});
    if (opened) {
      validated = true;
      retried = opened->kind == tls::TokenKind::Retry;
      original_dcid = opened->original_dcid;
    }
  }
  if (handshakes >= config.max_handshakes) {
    send_refusal(d, hd);
    return;
  }
  if (!validated && handshakes >= config.retry_threshold) {
    send_retry(d, hd);
    return;
  }
  auto in = std::unique_ptr<QuicIncoming>(new QuicIncoming());
  in->ep_ = shared_from_this();
  in->first_ = std::move(d);
  in->validated_ = validated;
  in->retried_ = retried;
  in->original_dcid_ = std::move(original_dcid);
  in->key_ = key_of(hd.dcid.data, hd.dcid.datalen);
  pending[in->key_] = in.get();
  ++handshakes;
  incoming.push_back(std::move(in));
  incoming_changed.notify_one();
}

bool EndpointCore::send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd) {
  if (!token_key) return false;
  const auto token = tls::seal_retry_token(*token_key, d.source, {hd.dcid.data, hd.dcid.datalen}, now_ns());
  if (!token) return false;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (!random_bytes(scid.data, kCidLen)) return false;
  std::array<std::uint8_t, kMaxPacket> buf;
  const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token->data(), token->size());
  if (n <= 0) return false;
  send(d.source, {buf.data(), static_cast<std::size_t>(n)});
  remember(key_of(hd.dcid.data, hd.dcid.datalen), Answer::Retried);
  return true;
}

void EndpointCore::remember(const std::string& key, Answer answer) {
  if (!answered_ids.insert_or_assign(key, answer).second) return;
  answered_order.push_back(key);
  if (answered_order.size() > kMaxAnsweredIds) {
    answered_ids.erase(answered_order.front());
    answered_order.pop_front();
  }
}

void EndpointCore::answered(QuicIncoming& in) {
  in.answered_ = true;
  if (auto it = pending.find(in.key_); it != pending.end() && it->second == &in) pending.erase(it);
  --handshakes;
}

void EndpointCore::send_refusal(const Datagram& d, const ngtcp2_pkt_hd& hd) {
  remember(key_of(hd.dcid.data, hd.dcid.datalen), Answer::Refused);
  std::array<std::uint8_t, kMaxPacket> buf;
  const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send(d.source, {buf.data(), static_cast<std::size_t>(n)});
}

std::expected<std::shared_ptr<ConnState>, ConnectionError> EndpointCore::accept_incoming(QuicIncoming& in) {
  ngtcp2_pkt_hd hd;
  if (closed) return std::unexpected(ConnectionError::LocallyClosed);
  if (ngtcp2_accept(&hd, in.first_.data.data(), in.first_.data.size()) != 0) {
    return std::unexpected(ConnectionError::transport_error(NGTCP2_PROTOCOL_VIOLATION, "malformed Initial"));
  }
  auto c = std::make_shared<ConnState>();
  c->self = c;
  c->ep = this;
  c->side = Side::Acceptor;
  c->remote = in.first_.source;
  auto sa = [](const SocketAddr& a) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(a.port);
    std::memcpy(&s.sin6_addr, a.ip.data(), 16);
    return s;
  };
  c->local_sa = sa(local);
  c->remote_sa = sa(c->remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->transport = config.transport;
  fill_settings(*c, settings, params);
  c->max_payload = socket->max_payload_to(c->remote);
  settings.max_tx_udp_payload_size = c->max_payload;
  settings.token = hd.token;
  if (in.retried_) {
    params.original_dcid = cid_of(in.original_dcid_.data(), in.original_dcid_.size());
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (!random_bytes(scid.data, kCidLen)) {
    return std::unexpected(ConnectionError::transport_error(NGTCP2_INTERNAL_ERROR, "no random bytes for a connection id"));
  }
  params.stateless_reset_token_present = 1;
  const auto reset = tls::stateless_reset_token(*hmac_key, {scid.data, scid.datalen});
  std::copy(reset.begin(), reset.end(), params.stateless_reset_token);
  const ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), sizeof c->local_sa};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), sizeof c->remote_sa};
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0 ||
      c->random_failed) {
    return std::unexpected(ConnectionError::transport_error(NGTCP2_INTERNAL_ERROR, "cannot create connection"));
  }
  if (!setup_tls(*c, true, config.alpns)) {
    release(*c);
    return std::unexpected(ConnectionError::transport_error(NGTCP2_INTERNAL_ERROR, "cannot create TLS session"));
  }
  // Packets to the client's chosen id reach the connection too, until the client switches to ours.
  by_cid[std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)] = c;
  c->cids.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  register_cid(*c, scid);
  // Counted before its first packets are read: a handshake that fails on them (an ALPN this endpoint does not
  // serve) ends the connection at once, and the end gives back exactly what was counted.
  c->counted = true;
  ++handshakes;
  open_connection(*c);
  feed(*c, in.first_);  // the caller starts the driver
  for (const Datagram& d : in.more_) feed(*c, d);
  in.more_.clear();
  return c;
}

}  // namespace pemu::quic::net::detail
