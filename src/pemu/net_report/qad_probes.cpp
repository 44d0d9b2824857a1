/*
 * Learns which IPv4 and IPv6 address relays see us come from, by racing short QUIC probes against
 * several relays. A probe resolves the relay, connects, waits for the first address and leaves a
 * reader task behind that publishes later ones. The stage keeps one connection per address family
 * between calls, and spawn_qad_probes reports from those first, probing only for a family that
 * lacks a report. It then gathers results until there are enough, none are left or the token is
 * cancelled.
 */
#include "pemu/net_report/qad_probes.hpp"

#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "pemu/quic/path_info.hpp"
#include "base/log.hpp"
#include "base/url.hpp"


namespace pemu::net_report {

namespace {

const auto& stage_logger() {
  static const auto log = base::log::logger("pemu::net_report");
  return log;
}

}  // namespace

std::string_view describe(GetRelayAddrErrorKind kind) {
  switch (kind) {
    case GetRelayAddrErrorKind::InvalidHostname: return "No valid hostname in the relay URL";
    case GetRelayAddrErrorKind::NoAddrFound: return "No suitable relay address found";
    case GetRelayAddrErrorKind::DnsLookup: return "DNS lookup failed";
    case GetRelayAddrErrorKind::MissingPort: return "No port available for this protocol";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new kind has no text.
  return "DNS lookup failed";
}

GetRelayAddrError GetRelayAddrError::no_addr_found(const pemu_base::RelayUrl& url, std::string_view addr_type) {
  return GetRelayAddrError(NoAddrFound,
                           "No suitable relay address found for " + url.to_string() + " (" + std::string(addr_type) + ")");
}

std::string_view describe(QadProbeErrorKind kind) {
  switch (kind) {
    case QadProbeErrorKind::GetRelayAddr: return "Failed to resolve relay address";
    case QadProbeErrorKind::MissingHost: return "Missing host in relay URL";
    case QadProbeErrorKind::Quic: return "QUIC connection failed";
    case QadProbeErrorKind::ReceiverDropped: return "Receiver dropped";
  }
  return "QUIC connection failed";
}

namespace {

// Finds the relay's QUIC address in one family. An IP literal is used without any lookup, and one
// of the other family gives NoAddrFound; names go through DNS.
asio::awaitable<std::expected<pemu_base::SocketAddr, GetRelayAddrError>> get_relay_addr(
    bool v6, pemu_dns::DnsResolver resolver, std::shared_ptr<const relay::RelayConfig> relay) {
  if (!relay->quic) co_return std::unexpected(GetRelayAddrError(GetRelayAddrError::MissingPort));
  // Port 0 in the relay's configuration selects the default QUIC port.
  const std::uint16_t port = relay->quic->port == 0 ? relay::kDefaultRelayQuicPort : relay->quic->port;
  const auto& host = relay->url.url().host();
  if (!host || host->kind == base::url::HostKind::Empty || host->kind == base::url::HostKind::Opaque) {
    co_return std::unexpected(GetRelayAddrError(GetRelayAddrError::InvalidHostname));
  }
  const std::string_view addr_type = v6 ? "AAAA" : "A";
  std::optional<pemu_base::SocketAddr> out;
  if (host->kind == base::url::HostKind::Ipv4) {
    if (v6) co_return std::unexpected(GetRelayAddrError::no_addr_found(relay->url, addr_type));
    // The highest byte comes first: 0x0A000007 becomes 10.0.0.7.
    const std::uint32_t a = host->ipv4;
    out = pemu_base::SocketAddr::v4_of({std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8),
                                        std::uint8_t(a)},
                                       port);
  } else if (host->kind == base::url::HostKind::Ipv6) {
    if (!v6) co_return std::unexpected(GetRelayAddrError::no_addr_found(relay->url, addr_type));
    std::array<std::uint8_t, 16> ip{};
    // The host holds eight 16-bit groups, and each is split high byte first: 0x2001 gives the
    // bytes 0x20, 0x01.
    for (std::size_t i = 0; i < 8; ++i) {
      ip[2 * i] = std::uint8_t(host->ipv6[i] >> 8);
      ip[2 * i + 1] = std::uint8_t(host->ipv6[i]);
    }
    out = pemu_base::SocketAddr::v6_of(ip, port);
  } else {
    stage_logger()->trace("Performing DNS {} lookup for relay addr hostname={}", addr_type, host->text);
    std::string name = host->text;
    auto lookup = v6 ? resolver.lookup_ipv6_staggered(std::move(name), pemu_dns::kLookupTimeout,
                                                      pemu_dns::kStaggerDelaysMs)
                     : resolver.lookup_ipv4_staggered(std::move(name), pemu_dns::kLookupTimeout,
                                                      pemu_dns::kStaggerDelaysMs);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(GetRelayAddrError(GetRelayAddrError::DnsLookup, base::AnyError(found.error())));
    // The first address of the wanted family wins and later ones are not tried. A lookup that
    // succeeds without such an address ends as NoAddrFound below.
    for (const auto& ip : *found) {
      if (ip.v6 != v6) continue;
      out = v6 ? pemu_base::SocketAddr::v6_of(ip.ip, port)
               : pemu_base::SocketAddr::v4_of({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}, port);
      break;
    }
    if (!out) co_return std::unexpected(GetRelayAddrError::no_addr_found(relay->url, addr_type));
  }
  stage_logger()->trace("resolved relay server address relay_addr={}", out->to_string());
  co_return *out;
}

// The reader task of a kept connection: every later observation becomes the observer's value.
asio::awaitable<void> follow(ObservedAddrs addrs, quic::Connection conn, pemu_base::RelayUrl relay,
                             base::async::WatchSender<std::optional<QadProbeReport>> observer,
                             base::async::CancellationToken token) {
  // The token is looked at only after next() returns, so a cancelled reader to which nothing
  // arrives stays suspended until its task is aborted.
  for (;;) {
    auto addr = co_await addrs.next();
    // A cancelled reader stops following: the observation stays what it was.
    if (!addr || token.is_cancelled()) co_return;
    // The round-trip time is read anew for each address, and is zero while the connection has no
    // estimate.
    observer.send(QadProbeReport{relay, *addr, quic::smoothed_rtt(conn).value_or(Latency{0})});
  }
}

}  // namespace

asio::awaitable<std::expected<pemu_base::SocketAddr, GetRelayAddrError>> get_relay_addr_ipv4(
    pemu_dns::DnsResolver resolver, std::shared_ptr<const relay::RelayConfig> relay) {
  // This is no coroutine itself: it hands back the one get_relay_addr makes, whose parameters live
  // by value in its own frame.
  return get_relay_addr(false, std::move(resolver), std::move(relay));
}

asio::awaitable<std::expected<pemu_base::SocketAddr, GetRelayAddrError>> get_relay_addr_ipv6(
    pemu_dns::DnsResolver resolver, std::shared_ptr<const relay::RelayConfig> relay) {
  return get_relay_addr(true, std::move(resolver), std::move(relay));
}

// Opaque hosts give a name here although get_relay_addr refuses them. run_probe resolves the
// address first, so it stops at such a host before asking for the name.
std::optional<std::string> relay_tls_server_name(const pemu_base::RelayUrl& url) {
  const auto& host = url.url().host();
  if (!host || host->kind == base::url::HostKind::Empty) return std::nullopt;
  if (host->kind == base::url::HostKind::Ipv6) return base::url::ipv6_to_string(host->ipv6, false);
  if (host->kind == base::url::HostKind::Domain || host->kind == base::url::HostKind::Opaque) return host->text;
  return host->serialize();
}

void QadConns::clear() {
  for (auto* slot : {&v4, &v6}) {
    if (!*slot) continue;
    // A moved-from optional still holds a value, so the reset is what empties the slot. The
    // connection taken out is dropped at the end of the turn, which also aborts its reader task.
    auto taken = std::move(*slot);
    slot->reset();
    close_finished(taken->second.conn);
  }
}

// Each step needs the one before it, and the first failure ends the probe. There is no time limit
// here, although a relay may never send an address: probe_task sets the limit.
asio::awaitable<std::expected<QadProbeResult, QadProbeError>> run_probe(
    bool v6, std::shared_ptr<const relay::RelayConfig> relay, pemu_dns::DnsResolver resolver, QuicClient client,
    base::async::RuntimeHandle rt, base::async::CancellationToken reader_token) {
  auto addr = co_await get_relay_addr(v6, resolver, relay);
  if (!addr) co_return std::unexpected(QadProbeError(QadProbeError::GetRelayAddr, base::AnyError(addr.error())));
  auto name = relay_tls_server_name(relay->url);
  if (!name) co_return std::unexpected(QadProbeError(QadProbeError::MissingHost));
  auto conn = co_await client.create_conn(*addr, *name);
  if (!conn) co_return std::unexpected(QadProbeError(QadProbeError::Quic, base::AnyError(conn.error())));
  auto addrs = co_await ObservedAddrs::open(*conn);
  if (!addrs) co_return std::unexpected(QadProbeError(QadProbeError::ReceiverDropped));
  auto first = co_await addrs->next();
  if (!first) co_return std::unexpected(QadProbeError(QadProbeError::ReceiverDropped));
  QadProbeReport report{relay->url, *first, quic::smoothed_rtt(*conn).value_or(Latency{0})};
  // The first address is the watch's starting value, so the observer holds a report from the
  // outset; the reader supplies the second address onwards.
  auto [tx, rx] = base::async::watch<std::optional<QadProbeReport>>(report);
  auto reader = rt.spawn(follow(std::move(*addrs), *conn, relay->url, std::move(tx), std::move(reader_token)));
  // The reader's life is tied to the QadConn: dropping that aborts the task.
  co_return QadProbeResult{report, QadConn{*conn, std::move(rx), std::move(reader).abort_on_drop()}};
}

namespace {

// The result is set only for Ok and the error only for Failed, so check the kind before
// dereferencing either.
struct ProbeOutcome {
  enum class Kind { Ok, Failed, TimedOut, Cancelled } kind = Kind::Cancelled;
  std::optional<QadProbeResult> result;
  std::optional<QadProbeError> error;
};

// Runs one probe under its time limit and folds every ending into a ProbeOutcome. The reader has a
// token of its own because it lives on after this task.
asio::awaitable<ProbeOutcome> probe_task(ProbeFn probe, base::async::Clock& clock, base::async::CancellationToken token,
                                         bool v6, std::shared_ptr<const relay::RelayConfig> relay,
                                         pemu_dns::DnsResolver resolver, QuicClient client,
                                         base::async::RuntimeHandle rt, base::async::CancellationToken reader_token) {
  ProbeOutcome out;
  // A single deadline covers the name lookup, the handshake and the wait for the first address
  // together.
  const auto deadline = clock.now() + kQadProbeTimeout;
  std::optional<std::expected<QadProbeResult, QadProbeError>> got;
  // The stage aborts a probe whose token it cancelled; a probe that finishes after the cancellation counts as
  // cancelled.
  auto run = [&]() -> asio::awaitable<void> { got.emplace(co_await probe(v6, relay, resolver, client, rt, reader_token)); };
  // The coroutine reaches its captures through the lambda object, so run must be a named variable
  // that outlives it. Calling a temporary lambda would leave them dangling.
  auto running = run();
  auto limited = base::async::timeout_at(clock, deadline, std::move(running));
  const bool elapsed = !(co_await std::move(limited)).has_value();
  // The order of these tests matters: cancellation outranks a finished result, and a finished
  // result outranks the limit. A probe that completes just as time runs out therefore still
  // counts.
  if (token.is_cancelled()) {
    out.kind = ProbeOutcome::Kind::Cancelled;
  } else if (got && *got) {
    out.kind = ProbeOutcome::Kind::Ok;
    out.result.emplace(std::move(**got));
  } else if (got) {
    out.kind = ProbeOutcome::Kind::Failed;
    out.error.emplace(std::move(got->error()));
  } else {
    out.kind = elapsed ? ProbeOutcome::Kind::TimedOut : ProbeOutcome::Kind::Cancelled;
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<ProbeReport>> spawn_qad_probes(QadStage& stage, bool have_v4, bool have_v6, bool do_full,
                                                           base::async::CancellationToken token,
                                                           std::size_t enough_qad_reports) {
  std::vector<ProbeReport> reports;
  if (!stage.quic_client) co_return reports;
  // A full report starts from nothing: with the slots empty, each available family is probed
  // again.
  if (do_full) stage.conns.clear();
  // Closed connections must leave their slots before the reports are built, or their last address
  // would pass for a current one.
  for (auto [slot, name] : {std::pair{&stage.conns.v4, "v4"}, std::pair{&stage.conns.v6, "v6"}}) {
    if (*slot) {
      if (auto why = (*slot)->second.conn.close_reason()) {
        stage_logger()->trace("QAD {} conn closed: {} url={}", name, why->to_string(), (*slot)->first.to_string());
        slot->reset();
      }
    }
  }
  bool have_v4_report = false;
  bool have_v6_report = false;
  for (bool v6 : {false, true}) {
    auto& slot = v6 ? stage.conns.v6 : stage.conns.v4;
    if (!slot) continue;
    // This copies the observed value, so the latency set below changes the report and not what the
    // reader published.
    auto seen = *slot->second.observer.borrow();
    if (!seen) continue;
    if (auto rtt = quic::smoothed_rtt(slot->second.conn)) seen->latency = *rtt;
    if (v6) {
      reports.push_back(QadIpv6Report{*seen});
      have_v6_report = true;
    } else {
      reports.push_back(QadIpv4Report{*seen});
      have_v4_report = true;
    }
  }
  // IPv4 must be covered, and IPv6 exactly when the host has it. With an IPv4 report but no IPv6
  // one on a host that has both, the code goes on and probes IPv6 alone. A host without IPv4 goes
  // on too, but no IPv4 probe is wanted.
  if (have_v4_report && have_v6_report == have_v6) co_return reports;

  stage_logger()->trace("spawning QAD probes");
  // Index 0 is IPv4 and index 1 is IPv6. Separate sets show which family a finished task belongs
  // to, even when it threw and left no outcome.
  base::async::JoinSet<ProbeOutcome> sets[2] = {base::async::JoinSet<ProbeOutcome>(stage.rt),
                                                base::async::JoinSet<ProbeOutcome>(stage.rt)};
  // Each family's token is a child of the caller's, and both probes and readers get children of
  // the family's. Cancelling a family therefore reaches its readers as well.
  const base::async::CancellationToken family[2] = {token.child_token(), token.child_token()};
  base::async::Clock& clock = stage.clock ? *stage.clock : base::async::steady_clock();
  std::size_t n = 0;
  for (const auto& relay : stage.relay_map.relays()) {
    // Only the first kQadRelayLimit relays in the map's order are used, each with at most one
    // probe per family.
    if (n++ == kQadRelayLimit) break;
    for (bool v6 : {false, true}) {
      const bool wanted = v6 ? (!have_v6_report && have_v6) : (!have_v4_report && have_v4);
      if (!wanted) continue;
      stage_logger()->trace("{} QAD probe starting relay.url={}", v6 ? "v6" : "v4", relay->url.to_string());
      sets[v6].spawn(probe_task(stage.probe, clock, family[v6].child_token(), v6, relay, stage.resolver,
                                *stage.quic_client, stage.rt, family[v6].child_token()));
    }
  }
  // True while a family has probes running and none of them has finished yet.
  bool pending[2] = {!sets[0].empty(), !sets[1].empty()};

  for (;;) {
    if (sets[0].empty() && sets[1].empty()) break;
    // Enough reports alone do not end the wait: each family that was started must have had one
    // probe finish. If IPv4 delivers all the reports needed first, the loop still waits for the
    // first IPv6 probe. Reports from kept connections count too.
    if (reports.size() >= enough_qad_reports && !pending[0] && !pending[1]) {
      stage_logger()->debug("enough probes: {}", reports.size());
      family[0].cancel();
      family[1].cancel();
      break;
    }
    // The branch of an empty set is switched off, so the wait covers cancellation and the sets
    // that still have tasks. The event's index tells them apart: 0 cancelled, 1 IPv4, 2 IPv6.
    auto selecting = base::async::select(base::async::cancelled(token),
                                         base::async::when(!sets[0].empty(), base::async::join_next(sets[0])),
                                         base::async::when(!sets[1].empty(), base::async::join_next(sets[1])));
    auto ev = co_await std::move(selecting);
    if (ev.index() == 0) {
      stage_logger()->trace("qad report cancelled");
      // The reports gathered so far are still returned.
      break;
    }
    const bool v6 = ev.index() == 2;
    auto done = v6 ? std::get<2>(std::move(ev)) : std::get<1>(std::move(ev));
    // Cleared before the result is looked at, so a failed probe also ends the wait for its family.
    pending[v6] = false;
    // An error here means the task itself did not complete; a probe that merely failed arrives as
    // an outcome of kind Failed.
    if (!done.result) {
      if (done.result.error().failed()) {
        // A probe that threw is a failed probe: the stage goes on with the others.
        stage_logger()->error("probe panicked: {}", done.result.error().to_string());
      } else {
        stage_logger()->warn("probe failed: {}", done.result.error().to_string());
      }
      continue;
    }
    ProbeOutcome& o = *done.result;
    switch (o.kind) {
      case ProbeOutcome::Kind::Ok: {
        stage_logger()->debug("probe report r={}", o.result->report.debug());
        auto& slot = v6 ? stage.conns.v6 : stage.conns.v4;
        if (v6) {
          reports.push_back(QadIpv6Report{o.result->report});
        } else {
          reports.push_back(QadIpv4Report{o.result->report});
        }
        // The first success of a family fills an empty slot. Later ones still add their report,
        // but their connection is closed so that one per family remains.
        if (slot) {
          close_finished(o.result->conn.conn);
        } else {
          slot.emplace(o.result->report.relay, std::move(o.result->conn));
        }
        break;
      }
      case ProbeOutcome::Kind::Failed:
        stage_logger()->debug("probe failed: {}", o.error->to_string());
        break;
      case ProbeOutcome::Kind::TimedOut: stage_logger()->debug("probe timed out"); break;
      case ProbeOutcome::Kind::Cancelled: stage_logger()->debug("probe canceled"); break;
    }
  }
  // Every way out of the loop leads here. Probes still running after a cancellation or after
  // enough reports are stopped; when both sets are empty there is nothing to abort.
  sets[0].abort_all();
  sets[1].abort_all();
  co_return reports;
}

}  // namespace pemu::net_report
