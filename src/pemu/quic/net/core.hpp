// The endpoint's shared state: connections by connection id, incoming attempts, the TLS credentials and keys.
// One mutex guards all of it, every ngtcp2 and GnuTLS call included (ngtcp2 callbacks run under it).
#pragma once

#include "base/async/notify.hpp"
#include "base/async/task_set.hpp"
#include "pemu/quic/address_token.hpp"
#include "pemu/quic/net/endpoint.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <netinet/in.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pemu::quic::net::detail {

// Nanoseconds of the steady clock, as ngtcp2 counts time.
std::uint64_t now_ns();

struct ConnState {
  Side side = Side::Dialler;
  SocketAddr remote;
  sockaddr_in6 local_sa{};
  sockaddr_in6 remote_sa{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  EndpointCore* ep = nullptr;
  std::weak_ptr<ConnState> self;

  std::optional<RemoteId> expected;  // the dialler's pinned key
  std::optional<RemoteId> remote_id;  // set by the certificate check
  Bytes alpn;
  bool confirmed = false;
  bool counted = false;          // counts among the endpoint's handshakes in progress
  bool new_token_due = false;    // the acceptor sends a NEW_TOKEN once the handshake is complete
  std::optional<VarInt> close_code;  // close() asked for; the driver writes the CONNECTION_CLOSE
  Bytes close_reason;
  std::optional<ConnectionError> error;  // the connection ended
  bool finished = false;                 // the driver has released the ngtcp2 objects
  std::vector<std::string> cids;

  std::shared_ptr<asio::steady_timer> timer;
  std::optional<asio::any_io_executor> driver;
  base::async::Notify changed;  // handshake confirmed or connection ended
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(base::async::RuntimeHandle rt, std::unique_ptr<DatagramSocket> socket, EndpointConfig config);
  ~EndpointCore();

  std::expected<void, StartError> init();
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> drive(std::shared_ptr<ConnState> c);

  // All below: mu held.
  void on_datagram(Datagram& d);
  void start_incoming(Datagram& d, const ngtcp2_pkt_hd& hd);
  bool send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd);
  void send_refusal(const Datagram& d, const ngtcp2_pkt_hd& hd);
  std::expected<std::shared_ptr<ConnState>, ConnectionError> accept_incoming(QuicIncoming& in);
  void answered(QuicIncoming& in);
  bool setup_tls(ConnState& c, bool server, std::span<const Bytes> alpns);
  void feed(ConnState& c, const Datagram& d);
  void fail(ConnState& c, int liberr);
  void end(ConnState& c, ConnectionError e);
  void write_packets(ConnState& c);
  void wake(ConnState& c);
  void register_cid(ConnState& c, const ngtcp2_cid& cid);
  void release(ConnState& c);
  void uncount(ConnState& c);
  void send(const SocketAddr& to, std::span<const std::uint8_t> data);
  ngtcp2_callbacks callbacks(bool server) const;
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;

  base::async::RuntimeHandle rt;
  std::unique_ptr<DatagramSocket> socket;
  EndpointConfig config;
  RemoteId id{};
  SocketAddr local;
  std::optional<tls::TokenKey> token_key;
  std::optional<tls::HmacKey> hmac_key;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_credentials_t test_cred = nullptr;  // presented_keys_for_tests
  base::async::TaskTracker tasks;
  base::async::JoinHandle<> receiver;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::deque<std::unique_ptr<QuicIncoming>> incoming;
  // Attempts not yet answered, by the client's destination id: its repeated Initials join the attempt.
  std::unordered_map<std::string, QuicIncoming*> pending;
  // Destination ids of attempts recently answered with a Retry, a refusal or silence: late repeats of their
  // Initial get the same answer (a refusal again, otherwise nothing) instead of making a new attempt.
  enum class Answer { Retried, Refused, Ignored };
  std::unordered_map<std::string, Answer> answered_ids;
  std::deque<std::string> answered_order;
  void remember(const std::string& key, Answer answer);
  base::async::Notify incoming_changed;
  std::size_t handshakes = 0;
  bool closed = false;
};

}  // namespace pemu::quic::net::detail
