/*
 * Gathers one network report in two stages and merges the results. The report generator is started
 * first, so it can work while the address-discovery stage is awaited; its queue is read only
 * afterwards. If the stage's results don't suffice, a loop merges new observations from the kept
 * connections with the generator's messages until there is enough or the queue closes. The history
 * is used at both ends of a run: begin_run decides between full and incremental, and the finished
 * report is stored there before it is returned.
 */
#include "pemu/net_report/client.hpp"

#include "base/async/select.hpp"
#include "base/log.hpp"

namespace pemu::net_report {

namespace {

const auto& client_logger() {
  static const auto log = base::log::logger("pemu::net_report");
  return log;
}

// The receiver of a kept connection's observations, already marked seen; none without a kept connection.
std::optional<base::async::WatchReceiver<std::optional<QadProbeReport>>> watch_kept(
    const std::optional<std::pair<pemu_base::RelayUrl, QadConn>>& slot) {
  if (!slot) return std::nullopt;
  // Works on a copy, as the slot is const. With the present value marked seen, changed() waits for
  // a newer one instead of completing at once.
  auto rx = slot->second.observer;
  (void)rx.borrow_and_update();
  return rx;
}

}  // namespace

// Only tls_config and proxy_url are moved out of options, so quic_config is still intact in the
// body. Null metrics are replaced by a set of the client's own, so get_report can count without a
// check.
Client::Client(base::async::RuntimeHandle rt, base::async::Clock& clock, pemu_dns::DnsResolver resolver,
               relay::RelayMap relay_map, Options options, std::shared_ptr<Metrics> metrics)
    : rt_(rt),
      clock_(clock),
      tls_config_(std::move(options.tls_config)),
      proxy_url_(std::move(options.proxy_url)),
      captive_portal_check_(options.captive_portal_check),
      resolver_(resolver),
      relay_map_(relay_map),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      reports_(clock.now()),
      qad_{run_probe, rt, &clock, std::nullopt, relay_map, resolver, {}} {
  if (options.https_probes) probes_.insert(Probe::Https);
  if (options.quic_config) {
    if (options.quic_config->ipv4) probes_.insert(Probe::QadIpv4);
    if (options.quic_config->ipv6) probes_.insert(Probe::QadIpv6);
    // Set whenever a QUIC config is given, even with both families switched off; the probe set
    // alone says which families are wanted.
    qad_.quic_client.emplace(options.quic_config->endpoint, options.quic_config->client_config);
  }
}

// The token is handed on only as child tokens; the loop below doesn't watch it. A cancelled run
// therefore ends through the stage and the generator, and still stores and returns what it has.
asio::awaitable<Report> Client::get_report(IfStateDetails if_state, bool force_full,
                                           base::async::CancellationToken token) {
  const auto start = clock_.now();
  client_logger()->debug("net_report starting do_full={}", force_full || reports_.next_full ||
                                                               start - reports_.last_full > kFullReportInterval);
  const bool do_full = reports_.begin_run(start, force_full);
  if (do_full) ++metrics_->reports_full;
  ++metrics_->reports;
  const std::size_t num_relays = relay_map_.len();
  // At most three, and no more than there are relays: 2 relays give 2, 5 give 3, an empty map
  // gives 0.
  const std::size_t enough_qad_reports = std::min<std::size_t>(num_relays, 3);
  Report report;

  auto [gen, msgs] = ReportGen::start(
      rt_, clock_,
      ReportGenParams{reports_.last, relay_map_, probes_, captive_portal_check_, if_state, token.child_token(),
                      SocketState{proxy_url_, resolver_, qad_.quic_client}, tls_config_});

  const base::async::CancellationToken stage_token = token.child_token();
  auto stage = spawn_qad_probes(qad_, if_state.have_v4, if_state.have_v6, do_full, stage_token, enough_qad_reports);
  auto qad_reports = co_await std::move(stage);
  for (auto& r : qad_reports) report.update(std::move(r));

  if (have_enough_reports(if_state.have_v4, if_state.have_v6, do_full, num_relays, report)) {
    client_logger()->trace("have enough probe reports, aborting further probes");
    gen.abort();
  } else {
    // Taken after the stage, which may have filled these slots; its own results are already merged
    // above.
    auto v4 = watch_kept(qad_.conns.v4);
    auto v6 = watch_kept(qad_.conns.v6);
    // Stand-ins for a family without a kept connection: their arm never takes part.
    auto [dummy_tx, dummy_rx] = base::async::watch<std::optional<QadProbeReport>>(std::nullopt);
    base::async::WatchReceiver<std::optional<QadProbeReport>> dummy4 = dummy_rx, dummy6 = dummy_rx;
    auto& rx4 = v4 ? *v4 : dummy4;
    auto& rx6 = v6 ? *v6 : dummy6;
    bool live4 = v4.has_value();
    bool live6 = v6.has_value();
    bool done = false;
    while (!done) {
      auto selecting = base::async::select(base::async::when(live4, base::async::changed(rx4)),
                                           base::async::when(live6, base::async::changed(rx6)),
                                           base::async::recv(msgs));
      auto ev = co_await std::move(selecting);
      if (ev.index() == 0 || ev.index() == 1) {
        const bool is_v6 = ev.index() == 1;
        const bool ok = is_v6 ? std::get<1>(ev).has_value() : std::get<0>(ev).has_value();
        // The channel has closed. Its arm is switched off, or changed() would keep failing at once
        // and the loop would spin.
        if (!ok) {
          (is_v6 ? live6 : live4) = false;
          continue;
        }
        // Copies the value out, so no borrow is held while the report is updated. An empty value
        // carries no observation and is skipped.
        auto seen = *(is_v6 ? rx6 : rx4).borrow();
        if (!seen) continue;
        client_logger()->trace("new report from QAD V{} r={}", is_v6 ? 6 : 4, seen->debug());
        if (is_v6) {
          report.update(QadIpv6Report{*seen});
        } else {
          report.update(QadIpv4Report{*seen});
        }
        // An observation alone doesn't end the loop: whether there is enough is checked again only
        // after a probe report.
        continue;
      }
      auto msg = std::get<2>(std::move(ev));
      if (!msg) break;  // the generator has ended
      if (auto* regular = std::get_if<ProbeFinished::Regular>(&msg->msg)) {
        if (auto* r = std::get_if<ProbeReport>(&regular->outcome)) {
          report.update(*r);
          if (have_enough_reports(if_state.have_v4, if_state.have_v6, do_full, num_relays, report)) {
            client_logger()->trace("have enough probe reports, aborting further probes");
            gen.abort();
            done = true;
          }
        } else {
          client_logger()->trace("probe failed: {}", std::get<ProbesError>(regular->outcome).to_string());
        }
      } else {
        report.captive_portal = std::get<ProbeFinished::CaptivePortal>(msg->msg).found;
      }
    }
  }
  // Has to come before the log and the return, as it also completes `report` itself with the
  // preferred relay.
  reports_.add_report_history_and_set_preferred_relay(report, clock_.now());
  client_logger()->debug("net_report generated report={} duration={}ns", report.debug(),
                         std::chrono::nanoseconds(clock_.now() - start).count());
  // Reached on every path, also after an abort above, so a second abort of the same generator must
  // be harmless.
  gen.abort();
  co_return report;
}

}  // namespace pemu::net_report
