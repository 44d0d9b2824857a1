/*
 * Connects to a relay's address-discovery service and turns the bytes of one stream into socket
 * addresses. A connection from create_conn goes to ObservedAddrs::open, which opens the stream;
 * each call of next() then gives one address until the stream ends. Addresses are mapped into IPv6
 * on their way to the QUIC layer, and mapped ones read from records are turned back into IPv4.
 */
#include "pemu/net_report/qad_client.hpp"

#include "base/log.hpp"
#include "pemu/net_report/qad_wire.hpp"

#include <algorithm>

namespace pemu::net_report {

namespace {

const auto& qad_logger() {
  static const auto log = base::log::logger("pemu::net_report");
  return log;
}

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills bytes 12 to 15.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string_view describe(QuicErrorKind) { return ""; }

// The keep-alive must stay shorter than the idle timeout: a packet every 25 s keeps a quiet
// connection from reaching 35 s. The zero stream limits bind the relay only, so our own stream can
// still be opened.
quic::TransportSettings qad_transport_settings() {
  quic::TransportSettings t;
  t.idle_timeout = std::chrono::seconds(35);
  t.keep_alive_interval = std::chrono::seconds(25);
  t.initial_rtt = std::chrono::milliseconds(111);
  t.max_concurrent_bidi_streams = 0;
  t.max_concurrent_uni_streams = 0;
  return t;
}

quic::SocketAddr to_quic_addr(const pemu_base::SocketAddr& a) {
  quic::SocketAddr q;
  if (a.v6) {
    q.ip = a.ip;
  } else {
    std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), q.ip.begin());
    std::copy_n(a.ip.begin(), 4, q.ip.begin() + 12);
  }
  q.port = a.port;
  return q;
}

pemu_base::SocketAddr canonical_addr(const pemu_base::SocketAddr& a) {
  if (a.v6 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.ip.begin())) {
    return pemu_base::SocketAddr::v4_of({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
  }
  return a;
}

QuicClient::QuicClient(quic::Endpoint endpoint, pemu_base::CaTlsConfig trust)
    : endpoint_(std::move(endpoint)), trust_(std::move(trust)), transport_(qad_transport_settings()) {}

asio::awaitable<std::expected<quic::Connection, QuicError>> QuicClient::create_conn(pemu_base::SocketAddr addr,
                                                                                    std::string server_name) const {
  // Whatever protocols the trust's users offer elsewhere, these connections offer only the service's.
  std::vector<quic::Bytes> alpns;
  alpns.push_back(quic::alpn_bytes(kQadAlpn));
  auto connecting = endpoint_.connect_to_server(to_quic_addr(addr), server_name, std::move(alpns), trust_,
                                                &transport_);
  if (!connecting) co_return std::unexpected(QuicError(QuicError::Connect, base::AnyError(connecting.error())));
  auto conn = co_await std::move(*connecting).established();
  if (!conn) co_return std::unexpected(QuicError(QuicError::Connection, base::AnyError(conn.error())));
  co_return std::move(*conn);
}

asio::awaitable<std::expected<ObservedAddrs, quic::ConnectionError>> ObservedAddrs::open(quic::Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  // The stream reaches the relay with its end: we send nothing on it.
  (void)bi->send.finish();
  co_return ObservedAddrs(std::move(conn), std::move(bi->recv));
}

// Decoding comes before reading because one read may bring several records: the rest stays in buf_
// for the next call. Once ended_ is set, each call returns nullopt at once.
asio::awaitable<std::optional<pemu_base::SocketAddr>> ObservedAddrs::next() {
  std::array<std::uint8_t, kQadRecordMax> chunk{};
  while (!ended_) {
    // Three results are possible: an error for bytes that are no record, an empty optional when
    // more bytes are needed, or a record with the count of bytes it used.
    auto decoded = decode_qad_record(buf_);
    if (!decoded) {
      qad_logger()->warn("address record refused: {}", decoded.error().to_string());
      ended_ = true;
      close_finished(conn_);
      break;
    }
    if (decoded->has_value()) {
      const auto addr = canonical_addr((*decoded)->record.addr);
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>((*decoded)->used));
      co_return addr;
    }
    // Never more than one record's bytes are held: read only what completes the longest record.
    const std::size_t room = buf_.size() < kQadRecordMax ? kQadRecordMax - buf_.size() : 0;
    // The buffer is as long as the longest record and still holds no complete one, so reading on
    // could not help.
    if (room == 0) {
      qad_logger()->warn("address record refused: longer than any record");
      ended_ = true;
      close_finished(conn_);
      break;
    }
    auto n = co_await recv_.read(std::span(chunk).first(room));
    // A read error and the stream's end are treated alike, and a partial record left in buf_ is
    // never returned.
    if (!n || !*n) {
      ended_ = true;
      break;
    }
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(**n));
  }
  co_return std::nullopt;
}

void close_finished(quic::Connection conn) {
  static constexpr std::string_view kReason = "finished";
  conn.close(
      1, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
}

}  // namespace pemu::net_report
