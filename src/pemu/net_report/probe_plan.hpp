// The probe plan of one report run: which HTTPS latency probes start, against which relay, after which delay.
#pragma once

#include "pemu_relay/relay_map.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu::net_report {

// Ordered by declaration: sets of kinds iterate Https first.
enum class Probe { Https, QadIpv4, QadIpv6 };
std::string_view to_string(Probe p);
using ProbeKinds = std::set<Probe>;

// The delays of the three HTTPS probes of one relay.
inline constexpr std::chrono::milliseconds kHttpsProbeDelays[3] = {std::chrono::milliseconds(200),
                                                                   std::chrono::milliseconds(300),
                                                                   std::chrono::milliseconds(400)};

struct PlannedProbe {
  std::chrono::nanoseconds delay{0};
  std::shared_ptr<const relay::RelayConfig> relay;
};

struct ProbeSet {
  Probe proto = Probe::Https;
  std::vector<PlannedProbe> probes;
  // By kind, then probe by probe (delay, then the relay's URL text, QUIC port and token); a prefix first.
  friend bool operator<(const ProbeSet& a, const ProbeSet& b);
  friend bool operator==(const ProbeSet& a, const ProbeSet& b) { return !(a < b) && !(b < a); }
};

class ProbePlan {
 public:
  ProbePlan() = default;  // the empty plan
  // Three HTTPS probes per relay of the map when `kinds` holds Https; the address-discovery kinds plan nothing.
  static ProbePlan initial(const relay::RelayMap& map, const ProbeKinds& kinds);

  bool empty() const { return sets_.empty(); }
  std::size_t size() const { return sets_.size(); }
  auto begin() const { return sets_.begin(); }
  auto end() const { return sets_.end(); }
  // "ProbePlan {\n", per set "    ProbeSet(\"Https\") {\n", per probe "        200ms to <relay>,\n",
  // "    }\n", then "}\n".
  std::string display() const;
  friend bool operator==(const ProbePlan&, const ProbePlan&) = default;

 private:
  std::set<ProbeSet> sets_;
};

}  // namespace pemu::net_report
