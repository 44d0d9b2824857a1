// The report generator of one report run: the HTTPS latency probes of the run's plan and the captive-portal check
// as tasks of one actor task, every result sent the moment it is known on a queue of 32; at most 5 s, each probe
// at most 3 s (its start delay included). Dropping the generator's handle ends it and every task it started.
#pragma once

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "pemu/net_report/probe_plan.hpp"
#include "pemu/net_report/probes.hpp"
#include "pemu/net_report/qad_client.hpp"
#include "pemu/net_report/report.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pemu::net_report {

inline constexpr std::size_t kReportGenQueue = 32;
inline constexpr base::async::Duration kReportGenTimeout = std::chrono::seconds(5);
inline constexpr base::async::Duration kProbeTimeout = std::chrono::seconds(3);

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
  std::string debug() const;
};

struct SocketState {
  std::optional<std::string> proxy_url;
  pemu_dns::DnsResolver dns_resolver;
  std::optional<QuicClient> quic_client;  // carried along, not used here
};

enum class ProbeErrorKind { ClientGone, NotUseful, Https };
std::string_view describe(ProbeErrorKind kind);
struct ProbeError : base::Error<ProbeErrorKind> {
  using Error::Error;
  using enum ProbeErrorKind;
};

enum class ProbesErrorKind { ProbeFailure, AllProbesFailed, Cancelled, Timeout };
std::string_view describe(ProbesErrorKind kind);
struct ProbesError : base::Error<ProbesErrorKind> {
  using Error::Error;
  using enum ProbesErrorKind;
};

struct ProbeFinished {
  struct Regular {
    std::variant<ProbeReport, ProbesError> outcome;
  };
  struct CaptivePortal {
    std::optional<bool> found;
  };
  std::variant<Regular, CaptivePortal> msg;
  std::string debug() const;
};

struct ReportGenParams {
  std::optional<Report> last_report;
  relay::RelayMap relay_map = relay::RelayMap::empty();
  ProbeKinds probes;
  bool captive_portal_check = false;
  IfStateDetails if_state;
  base::async::CancellationToken token;
  SocketState socket_state;
  pemu_base::CaTlsConfig tls_config;
};

class ReportGen {
 public:
  // Starts the generator's task on `rt`; its results arrive on the returned receiver, which closes when it ends.
  static std::pair<ReportGen, base::async::Receiver<ProbeFinished>> start(base::async::RuntimeHandle rt,
                                                                         base::async::Clock& clock,
                                                                         ReportGenParams params);
  void abort() { task_ = {}; }

 private:
  explicit ReportGen(base::async::AbortOnDropHandle<> task) : task_(std::move(task)) {}
  base::async::AbortOnDropHandle<> task_;
};

}  // namespace pemu::net_report
