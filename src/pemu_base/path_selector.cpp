// The biased-RTT path selector.
#include "pemu_base/path_selector.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"

namespace pemu_base {

namespace {
// Chooses which network path to move to by comparing round-trip times adjusted per transport kind.
// select ranks every candidate that has an RTT, using bias_of for the type and biased_rtt for the
// time, and returns an index only when a move is worthwhile; nullopt means stay. The bias table is
// immutable and held through a shared pointer. Sums saturate at the two limits below, so an
// extreme bias cannot wrap round and reverse the order.
constexpr i128 kMax = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kMin = -kMax - 1;

// Candidates order by (transport type, biased RTT): Primary before Backup, then the lower RTT.
using Rank = std::pair<TransportType, i128>;
}  // namespace

void log_path_selection_refused(std::string_view path) {
  static const auto log = base::log::logger("pemu::socket::path_selection");
  log->warn("PathSelection already contains a path; ignoring additional path path={}", path);
}

i128 saturating_add(i128 a, i128 b) {
  i128 r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

std::string i128_to_string(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Adding 1 before negating keeps kMin in range, whose magnitude does not fit i128: -5 becomes 4,
  // then 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  // Digits come out lowest first, so -120 is built as "021-" and then reversed.
  while (u) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

std::string TransportBias::debug_string() const {
  return std::string("TransportBias { transport_type: ") +
         (transport_type == TransportType::Primary ? "Primary" : "Backup") +
         ", rtt_bias: " + i128_to_string(rtt_bias) + " }";
}

std::string TransportKind::debug_string() const {
  switch (tag) {
    case Tag::IpV4: return "IpV4";
    case Tag::IpV6: return "IpV6";
    case Tag::Relay: return "Relay";
    case Tag::Custom: return "Custom(" + std::to_string(custom_id) + ")";
  }
  return "?";
}

PathRtt PathRtt::from(std::chrono::nanoseconds d) {
  // A negative duration counts as 0, which keeps the unsigned cast from producing a huge RTT.
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return PathRtt{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

BiasedRttPathSelector BiasedRttPathSelector::make_default() {
  return BiasedRttPathSelector(BiasTable{
      {TransportKind::ipv4(), {TransportType::Primary, 0}},
      {TransportKind::ipv6(), {TransportType::Primary, kIpv6BiasNanos}},
      {TransportKind::relay(), {TransportType::Backup, 0}},
  });
}

BiasedRttPathSelector::BiasedRttPathSelector(BiasTable biases)
    : biases_(std::make_shared<const BiasTable>(std::move(biases))) {}

TransportBias BiasedRttPathSelector::bias_of(const TransportKind& kind) const {
  auto it = biases_->find(kind);
  return it == biases_->end() ? TransportBias{} : it->second;
}

i128 BiasedRttPathSelector::biased_rtt(const TransportKind& kind, const PathRtt& rtt) const {
  // Widened before multiplying, so large second counts do not wrap in 64 bits.
  const i128 nanos = static_cast<i128>(rtt.secs) * 1'000'000'000 + rtt.subsec_nanos;
  return saturating_add(nanos, bias_of(kind).rtt_bias);
}

std::optional<std::size_t> BiasedRttPathSelector::select(std::span<const PathCandidate> candidates) const {
  std::optional<std::size_t> best;
  Rank best_rank{};
  std::optional<Rank> current;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PathCandidate& c = candidates[i];
    // A path without an RTT can be neither chosen nor counted as current, so if the path in use
    // has none, the best measured one wins without a margin.
    if (!c.rtt) continue;
    const Rank rank{bias_of(c.kind).transport_type, biased_rtt(c.kind, *c.rtt)};
    if (c.is_current && (!current || rank < *current)) current = rank;
    // Strictly less, so on a tie the earlier candidate stays.
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  if (!best) return std::nullopt;
  // Switching to the path in use changes nothing. Without saturation the margin alone rules it out; at the top
  // of the range it would not.
  if (candidates[*best].is_current) return std::nullopt;
  if (!current) return best;
  // best has the lowest rank, so a differing type means Backup is in use and a Primary path is
  // available: switch whatever the RTTs.
  if (best_rank.first != current->first) return best;
  // Within one type the gain must reach the threshold, which keeps near-equal paths from
  // alternating; a gain of exactly the threshold switches, one nanosecond less does not.
  if (current->second >= saturating_add(best_rank.second, kSwitchThresholdNanos)) return best;
  return std::nullopt;
}

std::string BiasedRttPathSelector::debug_string() const {
  std::string out = "BiasedRttPathSelector { biases: {";
  bool first = true;
  for (const auto& [k, b] : *biases_) {
    out += first ? " " : ", ";
    first = false;
    out += k.debug_string() + ": " + b.debug_string();
  }
  return out + " } }";
}

}  // namespace pemu_base
