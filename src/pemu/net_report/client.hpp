// The network report client: one report run at a time (the caller serialises runs) gathers the public addresses
// and relay latencies from the address-discovery stage and the report generator, stops early once it has enough,
// and completes the report from its history (preferred relay with hysteresis). A run never fails.
#pragma once

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu/net_report/history.hpp"
#include "pemu/net_report/qad_probes.hpp"
#include "pemu/net_report/reportgen.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace pemu::net_report {

struct QuicConfig {
  quic::Endpoint endpoint;  // the endpoint's own QUIC endpoint
  pemu_base::CaTlsConfig client_config;
  bool ipv4 = true;
  bool ipv6 = true;
};

struct Options {
  pemu_base::CaTlsConfig tls_config;
  std::optional<QuicConfig> quic_config;
  std::optional<std::string> proxy_url;
  bool https_probes = true;
  bool captive_portal_check = true;

  Options with_quic_config(std::optional<QuicConfig> c) && {
    quic_config = std::move(c);
    return std::move(*this);
  }
  Options with_proxy_url(std::optional<std::string> url) && {
    proxy_url = std::move(url);
    return std::move(*this);
  }
};

struct Metrics {
  std::atomic<std::uint64_t> reports{0};
  std::atomic<std::uint64_t> reports_full{0};
};

class Client {
 public:
  // `clock` drives every timer of the runs; it must outlive the client.
  Client(base::async::RuntimeHandle rt, base::async::Clock& clock, pemu_dns::DnsResolver resolver,
         relay::RelayMap relay_map, Options options, std::shared_ptr<Metrics> metrics);

  asio::awaitable<Report> get_report(IfStateDetails if_state, bool force_full, base::async::CancellationToken token);

  const ProbeKinds& probes() const { return probes_; }
  const Reports& reports() const { return reports_; }
  QadStage& qad() { return qad_; }

 private:
  base::async::RuntimeHandle rt_;
  base::async::Clock& clock_;
  pemu_base::CaTlsConfig tls_config_;
  std::optional<std::string> proxy_url_;
  bool captive_portal_check_;
  pemu_dns::DnsResolver resolver_;
  relay::RelayMap relay_map_;
  ProbeKinds probes_;
  std::shared_ptr<Metrics> metrics_;
  Reports reports_;
  QadStage qad_;
};

}  // namespace pemu::net_report
