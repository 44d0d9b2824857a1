// The endpoint's shared state: connections by connection id, incoming attempts, the TLS credentials and keys.
// One mutex guards all of it, every ngtcp2 and GnuTLS call included (ngtcp2 callbacks run under it), with two
// exceptions: a dial makes its connection, and its driver reads its handshake flights, off the lock while the
// connection is marked `reading` (ConnState::unread says what the others leave alone meanwhile); and a stream's
// reader takes the bytes already received under the stream's own lock (StreamRec::in_mu).
#pragma once

#include "base/async/notify.hpp"
#include "base/async/task_set.hpp"
#include "base/async/waiters.hpp"
#include "base/async/watch.hpp"
#include "pemu/quic/address_token.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu/quic/net/endpoint.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pemu::quic::net::detail {

// Nanoseconds of the steady clock, as ngtcp2 counts time.
std::uint64_t now_ns();

using base::async::detail::Waiters;

// One stream of a connection, both halves as this side sees them. requires: every field is used with the
// endpoint's mutex held.
struct StreamRec {
  std::int64_t id = 0;
  bool can_send = false;  // a half this side writes
  bool can_recv = false;  // a half this side reads

  // Sending: bytes from `acked` up to `written` stay in `out` until the peer acknowledges them (ngtcp2 keeps
  // pointers into them); [acked, sent) is with ngtcp2, [sent, written) not handed over yet.
  // `out` holds chunks of at most kChunk bytes; out[next] is the first not wholly handed to ngtcp2.
  std::deque<Bytes> out;
  std::uint64_t out_base = 0;   // stream offset of out.front()[0]
  std::size_t next = 0;         // index in `out`
  std::uint64_t next_base = 0;  // stream offset of out[next][0]
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool finish_asked = false;  // finish() or a dropped SendStream
  bool fin_sent = false;
  bool fin_with_data = false;  // the FIN went out in a frame with the last bytes
  bool fin_acked = false;
  bool reset_by_us = false;
  std::optional<VarInt> stop_code;  // the peer's STOP_SENDING
  bool queued = false;              // in the connection's send queue or its blocked list

  // Receiving: delivered in order by ngtcp2, not read yet. The frames' bytes are gathered in blocks whose room
  // grows with the stream (see append_received), not kept a buffer per frame.
  //
  // `in`, `in_front`, `in_size`, `in_dropped` and `credit_held` are guarded by in_mu too: whoever changes them
  // holds the endpoint's mutex and then in_mu, except the stream's reader, which takes bytes that are there
  // holding in_mu alone. So a reader is not held up by the receive loop reading the next datagrams (it holds
  // the endpoint's mutex for a whole batch) when the bytes it wants have already come. What it took this way
  // is owed to the peer as credit (`credit_held`) until a holder of the endpoint's mutex gives it back
  // (EndpointCore::return_held_credit: the reader, or the connection's driver on its next turn).
  std::mutex in_mu;
  // Shared with a reader that copies from them after leaving in_mu; only bytes past a block's end are added.
  std::deque<std::shared_ptr<Bytes>> in;
  std::size_t in_front = 0;  // bytes of in.front() already read
  std::uint64_t in_size = 0;
  bool in_dropped = false;        // reset or stopped: the reader gets none of `in` any more
  std::uint64_t credit_held = 0;  // bytes read, not yet given back to the peer as credit
  std::size_t in_block = 0;  // the room of the last block made
  bool fin_received = false;
  bool end_read = false;
  std::optional<VarInt> reset_code;  // the peer's RESET_STREAM, unless we had stopped the stream
  bool reset_seen = false;           // a RESET_STREAM came
  bool stopped_by_us = false;

  bool closed = false;      // ngtcp2 has closed the stream
  bool handed_out = false;  // opened here or accepted
  bool retired = false;     // out of the connection's table
  Waiters readers;
  Waiters writers;
  Waiters stop_watchers;

  bool send_done() const { return finish_asked || reset_by_us; }
};

// Stream data waits for its acknowledgement in chunks of this size, recycled through the connection's spares so
// that a steady sender neither allocates nor touches fresh pages for each write.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxSpareChunks = 64;

struct ConnState {
  ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;
  ~ConnState();  // frees the ngtcp2 and GnuTLS objects the driver did not release

  Side side = Side::Dialler;
  std::uint64_t stable_id = 0;
  TransportSettings transport;  // the endpoint's, or a dial's own; fixed before the connection starts
  SocketAddr remote;
  sockaddr_in6 local_sa{};
  sockaddr_in6 remote_sa{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  EndpointCore* ep = nullptr;
  std::weak_ptr<ConnState> self;

  std::optional<RemoteId> expected;  // the dialler's pinned key
  // A connection to a server with an X.509 certificate: the name its chain must be valid for, and the trust it is
  // checked against (credentials of this connection, or a verifier of the caller's). No key is presented.
  std::optional<std::string> server_name;
  gnutls_certificate_credentials_t x509_trust = nullptr;
  std::shared_ptr<const pemu_base::CaTlsConfig::Verifier> verifier;
  std::string verify_failure;  // why the chain was refused (for the close reason)
  // The source of the last authenticated packet after the handshake completed (where the peer sends from).
  base::async::WatchSender<std::optional<SocketAddr>> source_tx;
  base::async::WatchReceiver<std::optional<SocketAddr>> source_rx;
  std::optional<RemoteId> remote_id;  // set by the certificate check
  Bytes alpn;
  bool confirmed = false;
  bool confirmed_untold = false;  // the acceptor's waiters learn of confirmation once what it brought is sent
  bool counted = false;          // counts among the endpoint's handshakes in progress
  bool new_token_due = false;    // the acceptor sends a NEW_TOKEN once the handshake is complete
  std::optional<VarInt> close_code;  // close() asked for; the driver writes the CONNECTION_CLOSE
  Bytes close_reason;
  std::optional<ConnectionError> error;  // the connection ended
  bool finished = false;                 // the driver has released the ngtcp2 objects
  std::vector<std::string> cids;
  std::size_t max_payload = 1200;  // UDP payload of its packets: what the socket says the route to `remote` carries
  std::vector<std::uint8_t> batch;  // packets being gathered for one send
  // Packets the socket refused for want of room (resource_unavailable_try_again), in order: they go out first
  // once it is writable again, before any new packet is made. What QUIC built is never dropped for a full queue.
  struct Held {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
  };
  std::deque<Held> held;
  std::uint64_t decrypted = 0;       // packets that passed decryption (counted in the decrypt callback)
  bool announced = false;            // the socket was told of the dialled connection's start
  std::optional<SocketAddr> proven_source;  // the source last told to the socket as proven
  bool opened = false;      // counted among the endpoint's open connections
  bool has_driver = false;  // counted among the endpoint's drivers
  bool got_stateless_reset = false;
  bool random_failed = false;  // the random source failed inside ngtcp2's random callback
  std::uint64_t draining_until = 0;  // ns: after the close, the ids stay routed until then
  Bytes close_packet;                // our CONNECTION_CLOSE, sent again when the peer keeps sending
  int close_repeats = 0;
  std::uint64_t close_resend_at = 0;   // ns: when our close goes out again unasked (0: no more)
  std::uint64_t close_resend_gap = 0;  // ns: one probe timeout

  // Streams, by id, from the open (or the peer's first frame) until ngtcp2 closes them.
  std::map<std::int64_t, std::shared_ptr<StreamRec>> streams;
  std::deque<std::shared_ptr<StreamRec>> send_queue;   // streams with data or a FIN to hand to ngtcp2
  // Sent, unacknowledged data of streams that left the table before ngtcp2 closed them (reset, or stopped by the
  // peer): ngtcp2 may still copy from it when a packet that carried it is lost, until it closes the stream.
  std::map<std::int64_t, std::deque<Bytes>> unacked_out;
  std::vector<std::shared_ptr<StreamRec>> blocked;     // queued streams held by flow control
  std::uint64_t unsent = 0;                            // bytes written by the application, not with ngtcp2 yet
  std::vector<Bytes> spare_chunks;                     // acknowledged chunks kept for reuse (capacity kChunk)
  std::uint64_t credit_due = 0;                        // connection credit to return (extend_max_offset)
  std::vector<std::pair<std::int64_t, VarInt>> peer_stops;  // STOP_SENDING frames seen while decrypting
  std::size_t streams_due[2] = {0, 0};                 // peer streams ended, not yet granted again (bidi, uni)
  std::uint64_t rx_unread = 0;                         // stream data received, not read or not credited yet
  std::atomic<std::uint64_t> credit_held{0};           // the streams' credit_held, summed
  std::uint64_t rx_bonus = 0;                          // connection credit granted beyond the window
  std::size_t readers_waiting = 0;                     // reads parked on a stream with nothing to read
  std::uint64_t next_accept[2] = {0, 0};               // the peer's next stream to accept, per kind (0 bidi)
  std::uint64_t peer_opened[2] = {0, 0};               // the peer's streams known, per kind
  Waiters open_waiters[2];
  Waiters accept_waiters[2];
  Waiters writers;  // writers waiting for connection credit

  // A dialler's handshake flights are read by its driver without the endpoint's lock, so that one connection's
  // certificate check holds up neither another connection's flight nor anything else of the endpoint. The
  // receive task queues them here (in order, at most kMaxUnread). While `reading`, the driver alone touches the
  // connection's ngtcp2 and TLS objects, its streams and what the callbacks write (alpn, remote_id, confirmed,
  // the counters), from the blocking pool; every other caller holding the lock leaves them alone and, if it
  // waits, is woken after.
  std::deque<Datagram> unread;
  bool reading = false;
  bool dialling = false;  // counted among the endpoint's dials whose handshake is in progress
  // Connection ids issued (true) or retired by the callbacks during such a read, for the endpoint's table.
  std::vector<std::pair<bool, std::string>> cid_changes;

  std::shared_ptr<asio::steady_timer> timer;
  std::optional<asio::any_io_executor> driver;
  // A wake-up of the driver is on its way (see EndpointCore::wake); shared with the wake-up itself.
  std::shared_ptr<std::atomic<bool>> wake_posted = std::make_shared<std::atomic<bool>>(false);
  base::async::Notify changed;  // handshake confirmed or connection ended
};

// The transport settings as ngtcp2 settings and our transport parameters (`now` is ngtcp2's clock, in ns).
void apply_transport(const TransportSettings& t, std::uint64_t now, ngtcp2_settings& s, ngtcp2_transport_params& p);

// GnuTLS credentials holding the trust of `trust` for a dial to an X.509 server (tls_session.cpp).
std::expected<gnutls_certificate_credentials_t, ConnectError> make_trust(const pemu_base::CaTlsConfig& trust);

// ngtcp2's stream callbacks (streams.cpp).
void install_stream_callbacks(ngtcp2_callbacks& cb);

// Marks `c` as the connection whose packet this thread is reading (for the frame scan in decrypt).
struct ReadingGuard {
  explicit ReadingGuard(ConnState& c);
  ~ReadingGuard();
  ReadingGuard(const ReadingGuard&) = delete;
  ReadingGuard& operator=(const ReadingGuard&) = delete;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(base::async::RuntimeHandle rt, std::unique_ptr<DatagramSocket> socket, EndpointConfig config);
  ~EndpointCore();

  std::expected<void, StartError> init();
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> drive(std::shared_ptr<ConnState> c);
  // requires: mu held.
  bool send_held(ConnState& c);
  // What the driver sends on each turn: a due NEW_TOKEN, held packets, then new ones; tells the acceptor's
  // waiters of confirmation once that is out. False when `c` has failed meanwhile. requires: mu held.
  bool write_due(ConnState& c, std::uint64_t now);
  // Stops accepting (unanswered attempts are refused) and closes every connection with `code` and `reason`.
  // mu not held.
  void shut_down(VarInt code, std::span<const std::uint8_t> reason);

  // All below: mu held.
  // Routes `d`; returns the connection it was read by while that connection's handshake was in progress (its
  // answer is due at once), else null.
  ConnState* on_datagram(Datagram& d);
  void start_incoming(Datagram& d, const ngtcp2_pkt_hd& hd);
  bool send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd);
  void send_refusal(const Datagram& d, const ngtcp2_pkt_hd& hd);
  std::expected<std::shared_ptr<ConnState>, ConnectionError> accept_incoming(QuicIncoming& in);
  void answered(QuicIncoming& in);
  bool setup_tls(ConnState& c, bool server, std::span<const Bytes> alpns);
  void feed(ConnState& c, const Datagram& d);
  // What feed does once ngtcp2 has read `d` (`rv` its result, `decrypted` the count before).
  void after_read(ConnState& c, const Datagram& d, int rv, std::uint64_t decrypted);
  // True when `c`'s datagrams go to its driver to be read off the lock: a dialler in its handshake with no
  // stream yet, whose driver runs. requires: !c.reading.
  bool reads_off_lock(const ConnState& c) const;
  // What the driver does once it has read `d` off the lock: the callbacks' id changes into the table, what feed
  // does after a read, and the callers that waited for the read woken.
  void read_done(ConnState& c, const Datagram& d, int rv, std::uint64_t decrypted);
  void fail(ConnState& c, int liberr);
  void end(ConnState& c, ConnectionError e);
  void write_close(ConnState& c, const ngtcp2_connection_close_error& ccerr);
  std::uint64_t resend_close(ConnState& c, std::uint64_t now);
  void start_driver(const std::shared_ptr<ConnState>& c);
  void wake(ConnState& c);
  // Sends what `c` has to send now, as its driver would, without waiting for the driver's turn: a handshake flight
  // answered by the task that read it, stream data and FINs by the task that wrote them. The driver, woken too,
  // still handles timers and closes. requires: mu held.
  void send_now(ConnState& c);
  void register_cid(ConnState& c, const ngtcp2_cid& cid);
  void release(ConnState& c);
  void uncount(ConnState& c);
  void send(const SocketAddr& to, std::span<const std::uint8_t> data);
  // Streams (streams.cpp).
  void write_streams(ConnState& c, std::uint64_t ts);
  void apply_peer_stops(ConnState& c);
  void unblock_streams(ConnState& c);
  void grow_window_if_held(ConnState& c);
  // Gives back the credit for `n` bytes the application read or dropped (of stream `id` too, if `stream_too`).
  void consumed(ConnState& c, std::int64_t id, std::uint64_t n, bool stream_too);
  // Gives back the credit a stream's reader owes for bytes it took without the endpoint's mutex: `st`'s, or
  // every stream's of `c`.
  void return_held_credit(ConnState& c, StreamRec& st);
  void return_held_credit(ConnState& c);
  void retire_if_done(ConnState& c, StreamRec& st);
  void end_streams(ConnState& c);
  void open_connection(ConnState& c);
  ngtcp2_callbacks callbacks(bool server) const;
  // From the connection's transport settings.
  void fill_settings(ConnState& c, ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  // Fails `c` (ngtcp2's callback failure) when its random callback found no random bytes; true when `c` has
  // ended. mu held.
  bool fail_if_random_failed(ConnState& c);

  base::async::RuntimeHandle rt;
  std::unique_ptr<DatagramSocket> socket;
  EndpointConfig config;
  RemoteId id{};
  SocketAddr local;
  std::optional<tls::TokenKey> token_key;
  std::optional<tls::HmacKey> hmac_key;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_credentials_t test_cred = nullptr;  // presented_keys_for_tests
  gnutls_certificate_credentials_t x509_cred = nullptr;  // server_certificate
  base::async::TaskTracker tasks;
  base::async::JoinHandle<> receiver;

  mutable std::mutex mu;
  // Looked up by a view of a datagram's connection id, without making a string of it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> by_cid;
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
  // Dials whose handshake is in progress: with more than one, their flights are read on the blocking pool, side
  // by side; a lone dial's driver reads its own (off the lock still), sparing the hop to the pool, unless a
  // verifier of the caller's checks the chain.
  std::size_t dials_in_handshake = 0;
  void undial(ConnState& c);
  std::size_t open = 0;     // connections started and not ended
  std::size_t drivers = 0;  // drivers started and not finished (a closed connection's drains)
  Waiters idle_waiters;     // open or drivers went down
  bool closed = false;
};

// Shared by the core's files.
constexpr std::size_t kMaxPacket = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kMaxUnread = 64;
inline std::string_view key_view(const std::uint8_t* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}
inline std::string key_of(const std::uint8_t* p, std::size_t n) { return std::string(key_view(p, n)); }
inline std::string key_of(const ngtcp2_cid& cid) { return key_of(cid.data, cid.datalen); }
inline ConnState& state_of(void* user_data) { return *static_cast<ConnState*>(user_data); }
// False when the random source failed: the caller fails what needed the bytes (or does not send), never the process.
bool random_bytes(std::uint8_t* p, std::size_t n);

}  // namespace pemu::quic::net::detail
