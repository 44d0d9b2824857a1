/*
 * Turns probes into datagrams and back, and keeps the per-connection state that matches answers to
 * challenges. Everything sent goes through encode, which appends a MAC over all bytes before it;
 * everything received goes through on_datagram, which decodes, compares the channel, verifies the
 * MAC and then acts on the type. A challenge records its nonce, destination and time in sent_; an
 * answer must find that nonce there and come from that destination, and it uses the entry up.
 * Notices, candidate sets and punches are handed to the caller with their numbers, and
 * NoticeWindow is a separate filter for those numbers.
 */
#include "pemu/socket/probe/path_probe.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"
#include "base/random.hpp"

namespace pemu::socket::probe {
namespace {

std::array<std::uint8_t, kMacLen> mac_of(const ProbeKey& key, std::span<const std::uint8_t> body) {
  auto h = base::crypto::blake3::keyed_hash(std::span<const std::uint8_t, 32>(key), body);
  std::array<std::uint8_t, kMacLen> out{};
  std::copy_n(h.begin(), kMacLen, out.begin());
  return out;
}

// Zero stands for an unknown family, which read_addr treats as malformed.
std::size_t ip_len_of(std::uint8_t family) { return family == 4 ? 4 : family == 6 ? 16 : 0; }

// One address as family, address and port; nullopt (nothing consumed) when malformed.
std::optional<pemu_base::SocketAddr> read_addr(std::span<const std::uint8_t>& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t ip_len = ip_len_of(rest[0]);
  // The whole address must be present before anything is read: 1 + 4 + 2 = 7 bytes for IPv4, 1 +
  // 16 + 2 = 19 for IPv6.
  if (ip_len == 0 || rest.size() < 1 + ip_len + 2) return std::nullopt;
  pemu_base::SocketAddr a;
  a.v6 = ip_len == 16;
  std::copy_n(rest.data() + 1, ip_len, a.ip.begin());
  a.port = base::endian::load_be<std::uint16_t>(rest.data() + 1 + ip_len);
  // The caller's span moves on here, after every check, so a failed read leaves it untouched.
  rest = rest.subspan(1 + ip_len + 2);
  return a;
}

// The inverse of read_addr; an IPv4 address occupies the first 4 bytes of the ip array.
void write_addr(std::vector<std::uint8_t>& out, const pemu_base::SocketAddr& a) {
  out.push_back(a.v6 ? 6 : 4);
  out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
  out.resize(out.size() + 2);
  base::endian::store_be<std::uint16_t>(out.data() + out.size() - 2, a.port);
}

// Differences are gathered over the full length with no early exit, so the time taken does not
// tell how many leading bytes of a MAC matched.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

// The first 8 bytes of a keyed hash over a fixed label, so both ends compute the same id without
// exchanging it. The label starts with 'c' and a probe body with the marker 0x81, so this hash
// input never equals one that mac_of signs for a probe.
std::uint64_t channel_id(const ProbeKey& key) {
  static constexpr std::string_view kLabel = "channel id";
  auto h = base::crypto::blake3::keyed_hash(
      std::span<const std::uint8_t, 32>(key),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()));
  return base::endian::load_be<std::uint64_t>(h.data());
}

std::expected<Probe, ProbeError> decode(std::span<const std::uint8_t> d) {
  // At least 27 + 32 = 59 bytes are needed; this covers the fixed header offsets read below and
  // keeps the length subtraction for `rest` from wrapping.
  if (d.size() < kHeaderLen + kMacLen || d[0] != kProbeMarker) return std::unexpected(ProbeError::Malformed);
  if (d[1] != kProbeVersion) return std::unexpected(ProbeError::WrongVersion);
  Probe p;
  p.channel = base::endian::load_be<std::uint64_t>(d.data() + 2);
  const std::uint8_t type = d[10];
  std::copy_n(d.data() + 11, kNonceLen, p.nonce.begin());
  // The body between header and MAC. Each type must account for it exactly, so surplus or absent
  // bytes make the probe malformed.
  auto rest = d.subspan(kHeaderLen, d.size() - kHeaderLen - kMacLen);
  if (type == static_cast<std::uint8_t>(ProbeType::Challenge)) {
    p.type = ProbeType::Challenge;
    // The fixed length is what lets on_datagram answer without sending more than it received.
    if (rest.size() != kMaxSourceLen) return std::unexpected(ProbeError::Malformed);
    return p;
  }
  if (type == static_cast<std::uint8_t>(ProbeType::Notice)) {
    p.type = ProbeType::Notice;
    if (rest.size() != kNoticeBodyLen) return std::unexpected(ProbeError::Malformed);
    const std::uint8_t what = rest[8];
    // Checked before the cast, so that `notice` holds one of the three named kinds.
    if (what < 1 || what > 3) return std::unexpected(ProbeError::Malformed);
    p.seq = base::endian::load_be<std::uint64_t>(rest.data());
    p.notice = static_cast<NoticeKind>(what);
    return p;
  }
  if (type == static_cast<std::uint8_t>(ProbeType::Punch)) {
    p.type = ProbeType::Punch;
    if (rest.size() != kPunchBodyLen) return std::unexpected(ProbeError::Malformed);
    p.seq = base::endian::load_be<std::uint64_t>(rest.data());
    return p;
  }
  if (type == static_cast<std::uint8_t>(ProbeType::Candidates)) {
    p.type = ProbeType::Candidates;
    if (rest.size() < 8 + 1) return std::unexpected(ProbeError::Malformed);
    p.seq = base::endian::load_be<std::uint64_t>(rest.data());
    const std::size_t n = rest[8];
    // The count comes off the wire, so it is bounded before it sizes the reservation and the loop.
    if (n > kMaxWireCandidates) return std::unexpected(ProbeError::Malformed);
    rest = rest.subspan(9);
    p.candidates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto a = read_addr(rest);
      if (!a) return std::unexpected(ProbeError::Malformed);
      p.candidates.push_back(*a);
    }
    // Bytes left over mean the count was smaller than the number of addresses sent.
    if (!rest.empty()) return std::unexpected(ProbeError::Malformed);
    return p;
  }
  if (type != static_cast<std::uint8_t>(ProbeType::Answer)) return std::unexpected(ProbeError::Malformed);
  p.type = ProbeType::Answer;
  auto a = read_addr(rest);
  // A decoded answer therefore has `observed` set, and on_datagram relies on this when it
  // dereferences it.
  if (!a || !rest.empty()) return std::unexpected(ProbeError::Malformed);
  p.observed = a;
  return p;
}

bool verify(const ProbeKey& key, std::span<const std::uint8_t> d) {
  // Without this check the subtraction below could wrap for a datagram shorter than a MAC.
  if (d.size() < kHeaderLen + kMacLen) return false;
  const auto body = d.first(d.size() - kMacLen);
  const auto want = mac_of(key, body);
  return equal_ct(want, d.last(kMacLen));
}

// An answer must have `observed` set, and the candidate count must fit in its single byte; neither
// is checked here. Larger candidate sets outgrow the reserved 78 bytes, and the vector
// reallocates.
std::vector<std::uint8_t> encode(const ProbeKey& key, const Probe& p) {
  std::vector<std::uint8_t> out;
  out.reserve(kChallengeLen);
  out.push_back(kProbeMarker);
  out.push_back(kProbeVersion);
  // Two bytes are already written; this makes room for the 8-byte channel id at offsets 2 to 9, so
  // the type lands at offset 10, where decode reads it.
  out.resize(10);
  base::endian::store_be<std::uint64_t>(out.data() + 2, p.channel);
  out.push_back(static_cast<std::uint8_t>(p.type));
  out.insert(out.end(), p.nonce.begin(), p.nonce.end());
  if (p.type == ProbeType::Challenge) {
    out.resize(out.size() + kMaxSourceLen, 0);
  } else if (p.type == ProbeType::Notice) {
    out.resize(out.size() + 8);
    base::endian::store_be<std::uint64_t>(out.data() + out.size() - 8, p.seq);
    out.push_back(static_cast<std::uint8_t>(p.notice));
  } else if (p.type == ProbeType::Punch) {
    out.resize(out.size() + 8);
    base::endian::store_be<std::uint64_t>(out.data() + out.size() - 8, p.seq);
  } else if (p.type == ProbeType::Candidates) {
    out.resize(out.size() + 8);
    base::endian::store_be<std::uint64_t>(out.data() + out.size() - 8, p.seq);
    out.push_back(static_cast<std::uint8_t>(p.candidates.size()));
    for (const auto& a : p.candidates) write_addr(out, a);
  } else {
    write_addr(out, *p.observed);
  }
  // Computed while `out` holds just header and body, the same range verify hashes.
  const auto mac = mac_of(key, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// Keys in the map are nonces this end drew at random, so their first 8 bytes serve as the hash
// without mixing. Equality still compares all 16.
std::size_t ProbeTracker::NonceHash::operator()(const Nonce& n) const {
  return base::endian::load_le<std::uint64_t>(n.data());
}

// The clock is kept as a pointer, so it must outlive the tracker.
ProbeTracker::ProbeTracker(const ProbeKey& key, base::async::Clock& clock)
    : key_(key), channel_(channel_id(key)), clock_(&clock) {}

std::expected<std::vector<std::uint8_t>, ProbeError> ProbeTracker::challenge(const pemu_base::SocketAddr& to) {
  Probe p;
  p.channel = channel_;
  p.type = ProbeType::Challenge;
  if (!base::random::fill(p.nonce)) return std::unexpected(ProbeError::Malformed);
  // Evicting before inserting keeps the map at kMaxOutstanding entries or fewer. Age is judged by
  // the send counter, which stays distinct when several challenges share one clock reading; the
  // linear scan covers at most 64 entries.
  if (sent_.size() >= kMaxOutstanding) {
    auto oldest = std::ranges::min_element(sent_, {}, [](const auto& kv) { return kv.second.seq; });
    sent_.erase(oldest);
  }
  // The round trip is measured from this moment, before the caller has sent the datagram.
  sent_.insert_or_assign(p.nonce, Sent{to, clock_->now(), seq_++});
  return encode(key_, p);
}

// Taking 3 sets highest_ to 3 and seen_ to binary 1; a late 1 is 2 behind, so it sets bit 2 and
// seen_ becomes 101; a second 1 finds that bit set and is refused. Zero is refused because
// highest_ uses it for "nothing taken yet".
bool NoticeWindow::take(std::uint64_t seq) {
  if (seq == 0) return false;
  if (seq > highest_) {
    const std::uint64_t shift = seq - highest_;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so a jump that large clears the
    // window instead.
    seen_ = shift >= kSize ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = seq;
    return true;
  }
  const std::uint64_t behind = highest_ - seq;
  // This also keeps the shift below within 0 to 63.
  if (behind >= kSize) return false;
  const std::uint64_t bit = std::uint64_t{1} << behind;
  if (seen_ & bit) return false;
  seen_ |= bit;
  return true;
}

void ProbeTracker::forget(const pemu_base::SocketAddr& to) {
  std::erase_if(sent_, [&](const auto& kv) { return kv.second.to == to; });
}

std::expected<std::vector<std::uint8_t>, ProbeError> ProbeTracker::notice(std::uint64_t seq, NoticeKind kind) {
  Probe p;
  p.channel = channel_;
  p.type = ProbeType::Notice;
  if (!base::random::fill(p.nonce)) return std::unexpected(ProbeError::Malformed);
  p.seq = seq;
  p.notice = kind;
  return encode(key_, p);
}

std::expected<std::vector<std::uint8_t>, ProbeError> ProbeTracker::candidates(
    std::uint64_t seq, std::span<const pemu_base::SocketAddr> addrs) {
  // Refused here because decode at the other end would reject a larger count; an empty set is
  // allowed.
  if (addrs.size() > kMaxWireCandidates) return std::unexpected(ProbeError::Malformed);
  Probe p;
  p.channel = channel_;
  p.type = ProbeType::Candidates;
  if (!base::random::fill(p.nonce)) return std::unexpected(ProbeError::Malformed);
  p.seq = seq;
  p.candidates.assign(addrs.begin(), addrs.end());
  return encode(key_, p);
}

std::expected<std::vector<std::uint8_t>, ProbeError> ProbeTracker::punch(std::uint64_t round) {
  Probe p;
  p.channel = channel_;
  p.type = ProbeType::Punch;
  if (!base::random::fill(p.nonce)) return std::unexpected(ProbeError::Malformed);
  p.seq = round;
  return encode(key_, p);
}

ProbeTracker::Outcome ProbeTracker::on_datagram(std::span<const std::uint8_t> d, const pemu_base::SocketAddr& from) {
  auto p = decode(d);
  if (!p) return Rejected{"malformed"};
  // The cheap channel comparison comes first and spares the hash for probes of other connections.
  // No field is acted on until the MAC holds.
  if (p->channel != channel_ || !verify(key_, d)) return Rejected{"unauthenticated"};
  if (p->type == ProbeType::Challenge) {
    Probe a;
    a.channel = channel_;
    a.type = ProbeType::Answer;
    // The echoed nonce is how the challenger finds its entry again.
    a.nonce = p->nonce;
    a.observed = from;
    auto out = encode(key_, a);
    // An answer reporting an IPv6 source is 27 + 19 + 32 = 78 bytes, exactly a challenge's size;
    // one reporting IPv4 is 66.
    if (out.size() > d.size()) return Rejected{"answer larger than challenge"};
    return Reply{std::move(out)};
  }
  if (p->type == ProbeType::Notice) return Notice{p->seq, p->notice};
  if (p->type == ProbeType::Candidates) return Candidates{p->seq, std::move(p->candidates)};
  if (p->type == ProbeType::Punch) return Punch{p->seq};
  // Just answers reach this point, the other types having returned above.
  auto it = sent_.find(p->nonce);
  if (it == sent_.end()) return Rejected{"no such challenge"};
  // The entry stays in place, so the genuine answer from the challenged address can still validate
  // the path.
  if (!(it->second.to == from)) return Rejected{"answer from another address"};
  // Built before the erase, which invalidates the iterator it reads from. After the erase a replay
  // of the same answer finds no challenge.
  Validated v{from, std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - it->second.at), *p->observed};
  sent_.erase(it);
  return v;
}

}  // namespace pemu::socket::probe
