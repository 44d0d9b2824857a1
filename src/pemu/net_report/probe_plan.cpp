/*
 * Builds the HTTPS probes for a relay map and gives plans an order and a text form. Each relay
 * yields one ProbeSet, and the plan keeps them in a std::set sorted by operator<, so iteration,
 * equality and display follow the relays' contents and not the order of the map. Relays with equal
 * configurations collapse into one set.
 */
#include "pemu/net_report/probe_plan.hpp"

#include <tuple>

namespace pemu::net_report {

std::string_view to_string(Probe p) {
  switch (p) {
    case Probe::Https: return "Https";
    case Probe::QadIpv4: return "QadIpv4";
    case Probe::QadIpv6: return "QadIpv6";
  }
  return "Https";
}

namespace {

// The relay configuration's order: URL text, then the QUIC port (absent first), then the token (absent first).
bool relay_less(const relay::RelayConfig& a, const relay::RelayConfig& b) {
  if (a.url != b.url) return a.url < b.url;
  const auto port = [](const relay::RelayConfig& c) { return c.quic ? std::optional(c.quic->port) : std::nullopt; };
  if (port(a) != port(b)) return port(a) < port(b);
  const auto token = [](const relay::RelayConfig& c) {
    return c.auth_token ? std::optional(c.auth_token->expose()) : std::nullopt;
  };
  return token(a) < token(b);
}

bool probe_less(const PlannedProbe& a, const PlannedProbe& b) {
  // Relays are compared by value through their pointers, which must not be null; plans built from
  // separate maps can therefore be equal.
  if (a.delay != b.delay) return a.delay < b.delay;
  return relay_less(*a.relay, *b.relay);
}

}  // namespace

bool operator<(const ProbeSet& a, const ProbeSet& b) {
  if (a.proto != b.proto) return a.proto < b.proto;
  return std::lexicographical_compare(a.probes.begin(), a.probes.end(), b.probes.begin(), b.probes.end(), probe_less);
}

ProbePlan ProbePlan::initial(const relay::RelayMap& map, const ProbeKinds& kinds) {
  ProbePlan plan;
  for (const auto& relay : map.relays()) {
    ProbeSet set{Probe::Https, {}};
    // The delays are the same for each relay, so two sets already differ, or not, at their first
    // 200 ms probe.
    for (const auto d : kHttpsProbeDelays) set.probes.push_back({d, relay});
    if (kinds.contains(Probe::Https)) plan.sets_.insert(std::move(set));
  }
  return plan;
}

std::string ProbePlan::display() const {
  std::string out = "ProbePlan {\n";
  for (const auto& set : sets_) {
    out += "    ProbeSet(\"" + std::string(to_string(set.proto)) + "\") {\n";
    for (const auto& p : set.probes) {
      out += "        " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.delay).count()) +
             "ms to " + p.relay->to_string() + ",\n";
    }
    out += "    }\n";
  }
  return out + "}\n";
}

}  // namespace pemu::net_report
