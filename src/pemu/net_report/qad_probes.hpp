// The address-discovery stage of a report run: the relay's probe address per family, one probe (connect, first
// observed address, RTT, a reader task following later observations), the kept connection of each family, and
// the stage that reuses kept connections, probes the first five relays per family in parallel within 3 s each,
// and stops once it has enough.
#pragma once

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "pemu/net_report/qad_client.hpp"
#include "pemu/net_report/report.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_relay/relay_map.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pemu::net_report {

inline constexpr base::async::Duration kQadProbeTimeout = std::chrono::seconds(3);
inline constexpr std::size_t kQadRelayLimit = 5;

enum class GetRelayAddrErrorKind { InvalidHostname, NoAddrFound, DnsLookup, MissingPort };
std::string_view describe(GetRelayAddrErrorKind kind);
struct GetRelayAddrError : base::Error<GetRelayAddrErrorKind> {
  using Error::Error;
  using enum GetRelayAddrErrorKind;
  // "No suitable relay address found for <url> (A)".
  static GetRelayAddrError no_addr_found(const pemu_base::RelayUrl& url, std::string_view addr_type);
};

asio::awaitable<std::expected<pemu_base::SocketAddr, GetRelayAddrError>> get_relay_addr_ipv4(
    pemu_dns::DnsResolver resolver, std::shared_ptr<const relay::RelayConfig> relay);
asio::awaitable<std::expected<pemu_base::SocketAddr, GetRelayAddrError>> get_relay_addr_ipv6(
    pemu_dns::DnsResolver resolver, std::shared_ptr<const relay::RelayConfig> relay);

// The TLS server name of a relay: its host as text (IPv6 without brackets); none without a host.
std::optional<std::string> relay_tls_server_name(const pemu_base::RelayUrl& url);

enum class QadProbeErrorKind { GetRelayAddr, MissingHost, Quic, ReceiverDropped };
std::string_view describe(QadProbeErrorKind kind);
struct QadProbeError : base::Error<QadProbeErrorKind> {
  using Error::Error;
  using enum QadProbeErrorKind;
};

// A kept address-discovery connection: the latest observation, kept current by its reader task while it runs.
struct QadConn {
  quic::Connection conn;
  base::async::WatchReceiver<std::optional<QadProbeReport>> observer;
  base::async::AbortOnDropHandle<> reader;  // dropping it aborts the reader task
};

struct QadConns {
  std::optional<std::pair<pemu_base::RelayUrl, QadConn>> v4;
  std::optional<std::pair<pemu_base::RelayUrl, QadConn>> v6;
  // Closes (code 1, "finished") and forgets both.
  void clear();
};

struct QadProbeResult {
  QadProbeReport report;
  QadConn conn;
};

// One probe of one family: the relay's address, the connection, the first observed address and the RTT; the
// reader task (on `rt`) follows later observations until `reader_token` is cancelled or the stream ends.
asio::awaitable<std::expected<QadProbeResult, QadProbeError>> run_probe(
    bool v6, std::shared_ptr<const relay::RelayConfig> relay, pemu_dns::DnsResolver resolver, QuicClient client,
    base::async::RuntimeHandle rt, base::async::CancellationToken reader_token);

using ProbeFn = std::function<asio::awaitable<std::expected<QadProbeResult, QadProbeError>>(
    bool v6, std::shared_ptr<const relay::RelayConfig> relay, pemu_dns::DnsResolver resolver, QuicClient client,
    base::async::RuntimeHandle rt, base::async::CancellationToken reader_token)>;

// What the stage uses of the report client.
struct QadStage {
  ProbeFn probe = run_probe;  // tests put a probe of their own here
  base::async::RuntimeHandle rt;
  base::async::Clock* clock = nullptr;  // the probes' limit
  std::optional<QuicClient> quic_client;
  relay::RelayMap relay_map = relay::RelayMap::empty();
  pemu_dns::DnsResolver resolver;
  QadConns conns;
};

// The stage: the reports of kept connections and of new probes (IPv4 first), possibly none.
asio::awaitable<std::vector<ProbeReport>> spawn_qad_probes(QadStage& stage, bool have_v4, bool have_v6, bool do_full,
                                                           base::async::CancellationToken token,
                                                           std::size_t enough_qad_reports);

}  // namespace pemu::net_report
