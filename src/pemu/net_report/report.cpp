/*
 * Folds probe results one at a time into a picture of the network: the smallest latency per relay
 * and probe kind, and per family whether UDP worked, which address was seen and whether it
 * differed between reports. Report::update chooses the latency map by the kind of result and
 * passes address results on to fold_addr. The rest merges latency tables and writes debug text.
 * Nothing here locks, so updates to one report must not run at the same time.
 */
#include "pemu/net_report/report.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace pemu::net_report {

namespace {

const auto& report_logger() {
  static const auto log = base::log::logger("pemu::net_report");
  return log;
}

// try_emplace leaves an existing entry alone, and the smaller value then wins: 30 ms, 20 ms, 25 ms
// for one relay ends at 20 ms.
void keep_smaller(std::map<pemu_base::RelayUrl, Latency>& m, const pemu_base::RelayUrl& url, Latency l) {
  auto [it, inserted] = m.try_emplace(url, l);
  if (!inserted) it->second = std::min(it->second, l);
}

std::string latency_text(Latency l) {
  return std::to_string(std::chrono::duration<double, std::milli>(l).count()) + "ms";
}

std::string map_debug(const std::map<pemu_base::RelayUrl, Latency>& m) {
  std::string out = "{";
  for (const auto& [url, l] : m) {
    // Only the opening brace is there before the first entry, so a longer text means a separator
    // is due.
    if (out.size() > 1) out += ", ";
    out += url.debug() + ": " + latency_text(l);
  }
  return out + "}";
}

template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  // bool has no to_string and a relay URL is shown through debug(); any other type used here must
  // offer to_string().
  if constexpr (std::is_same_v<T, bool>) {
    return *v ? "Some(true)" : "Some(false)";
  } else if constexpr (std::is_same_v<T, pemu_base::RelayUrl>) {
    return "Some(" + v->debug() + ")";
  } else {
    return "Some(" + v->to_string() + ")";
  }
}

// One address report of a family into the report's fields of that family.
void fold_addr(const QadProbeReport& r, bool want_v6, bool& udp, std::optional<pemu_base::SocketAddr>& global,
               std::optional<bool>& varies) {
  // An address of the wrong family changes none of the address fields, though update has already
  // recorded the latency by then.
  if (r.addr.v6 != want_v6) {
    report_logger()->warn("received {} address from {} QAD: {}", want_v6 ? "IPv4" : "IPv6", want_v6 ? "IPv6" : "IPv4",
                          r.addr.to_string());
    return;
  }
  udp = true;
  // The first address stays in global for good. Reports A, A, B, A leave varies unset, then false,
  // then true, and still true: one report proves nothing, and a difference once seen is not taken
  // back.
  if (!global) {
    global = r.addr;
  } else if (*global == r.addr) {
    if (!varies) varies = false;
  } else {
    varies = true;
    report_logger()->warn("{} address detected by QAD varies by destination", want_v6 ? "IPv6" : "IPv4");
  }
  report_logger()->trace("stored report self.global_v{}={} self.mapping_varies_by_dest_ipv{}={} ipp={}",
                         want_v6 ? 6 : 4, opt_debug(global), want_v6 ? 6 : 4, opt_debug(varies), r.addr.to_string());
}

}  // namespace

void RelayLatencies::merge(const RelayLatencies& other) {
  // Merging a table into itself could change nothing, as each value is already its own minimum.
  if (&other == this) return;
  for (const auto& [u, l] : other.https) keep_smaller(https, u, l);
  for (const auto& [u, l] : other.ipv4) keep_smaller(ipv4, u, l);
  for (const auto& [u, l] : other.ipv6) keep_smaller(ipv6, u, l);
}

std::optional<Latency> RelayLatencies::get(const pemu_base::RelayUrl& url) const {
  std::optional<Latency> best;
  for (const auto* m : {&https, &ipv4, &ipv6}) {
    // Takes the smallest over the three maps: 12 ms by HTTPS and 9 ms by IPv4 give 9 ms. A relay
    // found in none of them gives nullopt.
    if (auto it = m->find(url); it != m->end() && (!best || it->second < *best)) best = it->second;
  }
  return best;
}

std::string RelayLatencies::debug() const {
  return "RelayLatencies { ipv4: " + map_debug(ipv4) + ", ipv6: " + map_debug(ipv6) + ", https: " + map_debug(https) +
         " }";
}

std::string QadProbeReport::debug() const {
  return "QadProbeReport { relay: " + relay.debug() + ", addr: " + addr.to_string() + ", latency: " +
         latency_text(latency) + " }";
}

void Report::update(ProbeReport report) {
  if (auto* h = std::get_if<HttpsProbeReport>(&report)) {
    keep_smaller(relay_latency.https, h->relay, h->latency);
  } else if (auto* v4 = std::get_if<QadIpv4Report>(&report)) {
    keep_smaller(relay_latency.ipv4, v4->r.relay, v4->r.latency);
    fold_addr(v4->r, false, udp_v4, global_v4, mapping_varies_by_dest_ipv4);
  } else if (auto* v6 = std::get_if<QadIpv6Report>(&report)) {
    keep_smaller(relay_latency.ipv6, v6->r.relay, v6->r.latency);
    fold_addr(v6->r, true, udp_v6, global_v6, mapping_varies_by_dest_ipv6);
  }
}

std::string Report::debug() const {
  return std::string("Report { udp_v4: ") + (udp_v4 ? "true" : "false") + ", udp_v6: " + (udp_v6 ? "true" : "false") +
         ", mapping_varies_by_dest_ipv4: " + opt_debug(mapping_varies_by_dest_ipv4) +
         ", mapping_varies_by_dest_ipv6: " + opt_debug(mapping_varies_by_dest_ipv6) +
         ", preferred_relay: " + opt_debug(preferred_relay) + ", relay_latency: " + relay_latency.debug() +
         ", global_v4: " + opt_debug(global_v4) + ", global_v6: " + opt_debug(global_v6) +
         ", captive_portal: " + opt_debug(captive_portal) + " }";
}

}  // namespace pemu::net_report
