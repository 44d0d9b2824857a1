/*
 * Runs the probes of one report as tasks of a single actor coroutine and passes their outcomes on
 * through a channel. `ReportGen::start` creates the channel and spawns `actor_run`, which puts the
 * overall time limit around `run_inner`. That loop spawns a task per planned probe and possibly a
 * captive-portal check, then joins them one by one and sends what they return. A probe that fails
 * or times out is still a normal message carrying a `ProbesError`; a task that could not be joined
 * sends nothing. The parameters and the sender live in `actor_run`'s frame, and the loop only
 * borrows them.
 */
#include "pemu/net_report/reportgen.hpp"

#include "base/async/join_set.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"

namespace pemu::net_report {

namespace {

const auto& gen_logger() {
  static const auto log = base::log::logger("pemu::net_report::reportgen");
  return log;
}

// The cast truncates towards zero: 1.9 ms prints as "1ms" and 0.4 ms as "0ms".
std::string ms_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// The alternatives are tested in turn and the final `std::get` takes what is left, so a further
// kind of probe report needs its own branch or that call throws.
std::string outcome_debug(const std::variant<ProbeReport, ProbesError>& o) {
  if (auto* e = std::get_if<ProbesError>(&o)) return "Err(" + e->to_string() + ")";
  const auto& r = std::get<ProbeReport>(o);
  if (auto* h = std::get_if<HttpsProbeReport>(&r)) {
    return "Ok(Https(HttpsProbeReport { relay: " + h->relay.debug() + ", latency: " + ms_text(h->latency) + " }))";
  }
  if (auto* v4 = std::get_if<QadIpv4Report>(&r)) return "Ok(QadIpv4(" + v4->r.debug() + "))";
  return "Ok(QadIpv6(" + std::get<QadIpv6Report>(r).r.debug() + "))";
}

// One probe: its delay, then the measurement.
asio::awaitable<std::expected<ProbeReport, ProbeError>> probe_run(base::async::Clock& clock, Probe kind,
                                                                 std::chrono::nanoseconds delay,
                                                                 std::shared_ptr<const relay::RelayConfig> relay,
                                                                 pemu_base::CaTlsConfig tls, SocketState ss) {
  // The wait runs inside the caller's deadline: a delay of 1 s leaves 2 s of the 3 s for the
  // measurement.
  if (delay.count() != 0) {
    gen_logger()->trace("delaying probe");
    co_await clock.sleep(delay);
  }
  gen_logger()->trace("starting probe");
  // This starting value is what a kind other than Https returns, since only Https is measured
  // below.
  std::expected<ProbeReport, ProbeError> out = std::unexpected(ProbeError(ProbeError::NotUseful));
  if (kind == Probe::Https) {
    auto l = co_await run_https_probe(ss.dns_resolver, relay->url, ss.proxy_url, std::move(tls));
    if (l) {
      out = ProbeReport(HttpsProbeReport{relay->url, *l});
    } else {
      out = std::unexpected(ProbeError(ProbeError::Https, base::AnyError(l.error())));
    }
  }
  gen_logger()->debug("probe finished report={}", out ? "Ok" : out.error().to_string());
  co_return out;
}

// A probe task: the probe within 3 s of its creation, its outcome as a Regular message.
asio::awaitable<ProbeFinished> probe_task(base::async::Clock& clock, base::async::CancellationToken token, Probe kind,
                                          std::chrono::nanoseconds delay,
                                          std::shared_ptr<const relay::RelayConfig> relay, pemu_base::CaTlsConfig tls,
                                          SocketState ss, base::async::TimePoint deadline) {
  // Stays empty unless the probe ran to its end, which separates "no outcome" from an outcome that
  // is an error.
  std::optional<std::expected<ProbeReport, ProbeError>> got;
  // The coroutine reaches its captures through this closure, so the closure has to be a named
  // local that outlives the awaited run.
  auto run = [&]() -> asio::awaitable<void> {
    got.emplace(co_await probe_run(clock, kind, delay, relay, std::move(tls), std::move(ss)));
  };
  auto running = run();
  auto limited = base::async::timeout_at(clock, deadline, std::move(running));
  const bool elapsed = !(co_await std::move(limited)).has_value();
  // Timeout is the starting outcome and survives only if the deadline passed before the probe
  // stored anything.
  ProbeFinished::Regular r{ProbesError(ProbesError::Timeout)};
  // Cancellation is tested first and so wins even over a measurement that succeeded.
  if (token.is_cancelled()) {
    r.outcome = ProbesError(ProbesError::Cancelled);
  } else if (got && *got) {
    r.outcome = std::move(**got);
  } else if (got) {
    gen_logger()->debug("probe failed: {}", got->error().to_string());
    r.outcome = ProbesError(ProbesError::ProbeFailure, base::AnyError(got->error()));
  } else if (!elapsed) {
    // Within the deadline, yet nothing was stored: the run was cut short by something other than
    // time, so it is reported as cancelled.
    r.outcome = ProbesError(ProbesError::Cancelled);
  }
  co_return ProbeFinished{std::move(r)};
}

// Sets no time limit of its own; the actor's overall limit still applies. An empty finding is sent
// on as it is.
asio::awaitable<ProbeFinished> captive_task(base::async::Clock& clock, base::async::CancellationToken token,
                                            pemu_dns::DnsResolver resolver, std::vector<pemu_base::RelayUrl> relays,
                                            pemu_base::CaTlsConfig tls, std::optional<std::string> proxy) {
  auto found = co_await captive_portal_task(clock, std::move(token), std::move(resolver), std::move(relays),
                                            std::move(tls), std::move(proxy));
  co_return ProbeFinished{ProbeFinished::CaptivePortal{found}};
}

// Lets `actor_run` tell the two ends apart for its log. Finished also covers leaving the loop
// early after a failed task.
enum class LoopEnd { Finished, Cancelled };

asio::awaitable<LoopEnd> run_inner(base::async::RuntimeHandle rt, base::async::Clock& clock, ReportGenParams& p,
                                   base::async::Sender<ProbeFinished>& tx) {
  gen_logger()->trace("reportgen actor starting");
  // The set belongs to this coroutine's frame, so whichever way the loop ends, tasks still running
  // end with it.
  base::async::JoinSet<ProbeFinished> tasks(rt);

  gen_logger()->trace("local interface details if_state={}", p.if_state.debug());
  // Earlier latencies make the plan empty. As a last report also rules out the captive-portal
  // check, no task is spawned and the loop ends on its first test.
  const bool measured = p.last_report && !p.last_report->relay_latency.empty();
  const ProbePlan plan = measured ? ProbePlan() : ProbePlan::initial(p.relay_map, p.probes);
  gen_logger()->trace("probe plan plan={}", plan.display());
  const base::async::CancellationToken root;
  for (const ProbeSet& set : plan) {
    const auto set_token = root.child_token();
    for (const PlannedProbe& probe : set.probes) {
      // The deadline is fixed at spawning, so time a task spends waiting to be scheduled counts
      // against it too.
      tasks.spawn(probe_task(clock, set_token.child_token(), set.proto, probe.delay, probe.relay, p.tls_config,
                             p.socket_state, clock.now() + kProbeTimeout));
    }
  }
  // Taken before the captive-portal task joins the set, so it counts probes only.
  std::size_t num_probes = tasks.size();
  const base::async::CancellationToken captive;
  // Any last report suppresses the check, even one without latencies, for which the probes above
  // do run again.
  if (p.captive_portal_check && !p.last_report) {
    tasks.spawn(captive_task(clock, captive, p.socket_state.dns_resolver, p.relay_map.urls(), p.tls_config,
                             p.socket_state.proxy_url));
  }

  for (;;) {
    // The normal end: each pass takes one finished task out, so an empty set means they have all
    // been handled.
    if (tasks.empty()) break;
    auto selecting = base::async::select(base::async::join_next(tasks), base::async::cancelled(p.token));
    auto ev = co_await std::move(selecting);
    // Index 1 is the second awaited operation, the cancellation of `p.token`. Outcomes not joined
    // by now are never sent.
    if (ev.index() == 1) co_return LoopEnd::Cancelled;
    auto done = std::get<0>(std::move(ev));
    if (!done.result) {
      gen_logger()->trace("processing finished probe probe_result=Err({}) num_probes={}",
                          done.result.error().to_string(), num_probes);
      // A failed task ends the whole run: the remaining outcomes are given up. Any other join
      // error costs only that task's message. `num_probes` is not lowered for it, which affects
      // only the log because the empty set ends the loop.
      if (done.result.error().failed()) {
        gen_logger()->error("Task panicked {}", done.result.error().to_string());
        break;
      }
      gen_logger()->warn("probes task join error: {}", done.result.error().to_string());
      continue;
    }
    ProbeFinished& msg = *done.result;
    gen_logger()->trace("processing finished probe probe_result={} num_probes={}", msg.debug(), num_probes);
    // Only Regular messages count down, and the test for zero keeps the unsigned count from
    // wrapping. With two probes it goes 2, 1, 0 and logs at 0; the loop continues, as the
    // captive-portal task may still be running. This must precede the send, which moves the
    // message away.
    if (std::holds_alternative<ProbeFinished::Regular>(msg.msg) && num_probes > 0 && --num_probes == 0) {
      gen_logger()->trace("all regular probes done");
    }
    (void)co_await tx.send(std::move(msg));  // a closed queue drops the message
  }
  co_return LoopEnd::Finished;
}

// `p` and `tx` are taken by value because `start` returns while this task runs on; `clock` is a
// reference and must outlive the task.
asio::awaitable<void> actor_run(base::async::RuntimeHandle rt, base::async::Clock& clock, ReportGenParams p,
                                base::async::Sender<ProbeFinished> tx) {
  // Remains empty when the time limit cuts the loop off. A cancelled loop sets it to Cancelled,
  // which logs nothing below.
  std::optional<LoopEnd> end;
  auto loop = [&]() -> asio::awaitable<void> { end = co_await run_inner(rt, clock, p, tx); };
  auto running = loop();
  auto limited = base::async::timeout(clock, kReportGenTimeout, std::move(running));
  const bool elapsed = !(co_await std::move(limited)).has_value();
  if (elapsed) {
    gen_logger()->debug("reportgen timed out");
  } else if (end == LoopEnd::Finished) {
    gen_logger()->trace("reportgen actor finished");
  }
}

}  // namespace

std::string IfStateDetails::debug() const {
  return std::string("IfStateDetails { have_v4: ") + (have_v4 ? "true" : "false") +
         ", have_v6: " + (have_v6 ? "true" : "false") + " }";
}

std::string_view describe(ProbeErrorKind kind) {
  switch (kind) {
    case ProbeErrorKind::ClientGone: return "Client is gone";
    case ProbeErrorKind::NotUseful: return "Probe is no longer useful";
    case ProbeErrorKind::Https: return "Failed to run HTTPS probe";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn about an enumerator left out.
  return "Probe is no longer useful";
}

std::string_view describe(ProbesErrorKind kind) {
  switch (kind) {
    case ProbesErrorKind::ProbeFailure: return "Probe failed";
    case ProbesErrorKind::AllProbesFailed: return "All probes failed";
    case ProbesErrorKind::Cancelled: return "Probe cancelled";
    case ProbesErrorKind::Timeout: return "Probe timed out";
  }
  return "Probe failed";
}

std::string ProbeFinished::debug() const {
  if (auto* r = std::get_if<Regular>(&msg)) return "Regular(" + outcome_debug(r->outcome) + ")";
  // Three states are kept apart: no finding prints None, which is not the same as Some(false).
  const auto& c = std::get<CaptivePortal>(msg).found;
  return std::string("CaptivePortal(") + (!c ? "None" : *c ? "Some(true)" : "Some(false)") + ")";
}

std::pair<ReportGen, base::async::Receiver<ProbeFinished>> ReportGen::start(base::async::RuntimeHandle rt,
                                                                           base::async::Clock& clock,
                                                                           ReportGenParams params) {
  auto [tx, rx] = base::async::make_channel<ProbeFinished>(kReportGenQueue);
  // The sender moves into the actor and no copy stays here, so the receiver closes once the actor
  // is gone.
  auto task = rt.spawn(actor_run(rt, clock, std::move(params), std::move(tx)));
  // The caller must hold on to the returned `ReportGen`: discarding it aborts the run even if the
  // receiver is kept.
  return {ReportGen(std::move(task).abort_on_drop()), std::move(rx)};
}

}  // namespace pemu::net_report
