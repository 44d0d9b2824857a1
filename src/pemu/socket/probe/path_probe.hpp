// Path probes: datagrams the socket takes before QUIC sees them, that check one real path of a connection and
// measure its round trip. Both ends authenticate them with a key exported from the connection's TLS session.
//
// Bit 0x40 of the first byte alone cannot tell them apart: the QUIC library always offers to accept a greased QUIC
// bit, so peers clear it at random, long headers included. A probe's first two bytes, 0x81 then 0x01, are never
// those of a QUIC version 1 packet: 0x81 is a long header, whose version field starts with 0x00.
//
//   marker 0x81 | version 1 | channel id (8) | type (1 challenge, 2 answer, 3 notice, 4 candidates, 5 punch now)
//   | nonce (16)
//   | challenge: 19 zero bytes of padding          | answer: observed source: family (4 or 6), address, port (BE)
//   | notice: sequence number (8, BE), what (1: available, 2: backup, 3: closed)
//   | candidates: sequence number (8, BE), count (1, at most kMaxWireCandidates), count times an address:
//     family (4 or 6), address, port (BE)
//   | punch now: round id (8, BE)
//   | MAC: keyed BLAKE3 of everything before it (32)
//
// A challenge is padded to the size of the largest answer, so an answer is never larger than its challenge. A
// notice tells the peer what the sender made of the path it travels on; it is never answered, and its sequence
// number (rising per sender, over all its paths) lets the peer drop a replayed one (NoticeWindow).
// Candidates are the whole set of addresses the sender advertises for hole punching; punch now starts a round in
// which both ends challenge each other's candidates at once. Neither is answered; their sequence number and round id
// rise per sender, so that the peer takes only newer ones.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/clock.hpp"
#include "pemu_base/addr.hpp"

namespace pemu::socket::probe {

inline constexpr std::uint8_t kProbeMarker = 0x81;
inline constexpr std::uint8_t kProbeVersion = 1;
inline constexpr std::size_t kNonceLen = 16;
inline constexpr std::size_t kMacLen = 32;
inline constexpr std::size_t kHeaderLen = 1 + 1 + 8 + 1 + kNonceLen;  // 27
inline constexpr std::size_t kMaxSourceLen = 1 + 16 + 2;
inline constexpr std::size_t kChallengeLen = kHeaderLen + kMaxSourceLen + kMacLen;  // 78
// At most this many challenges wait for answers per connection; the oldest gives way. Room for a hole-punching
// round's challenges (one per peer candidate) beside those of the open paths.
inline constexpr std::size_t kMaxOutstanding = 64;
// The TLS exporter label of the probe key.
inline constexpr std::string_view kProbeKeyLabel = "pemu path probe v1";

using ProbeKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, kNonceLen>;

// True for a datagram that is a probe and not a QUIC packet.
inline bool is_probe(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[0] == kProbeMarker && datagram[1] == kProbeVersion;
}

// The connection's probe channel id: derived from its key, so that only the two ends know it.
std::uint64_t channel_id(const ProbeKey& key);

enum class ProbeType : std::uint8_t { Challenge = 1, Answer = 2, Notice = 3, Candidates = 4, Punch = 5 };

// What a notice says of the path it came over.
enum class NoticeKind : std::uint8_t { Available = 1, Backup = 2, Closed = 3 };
inline constexpr std::size_t kNoticeBodyLen = 8 + 1;
// A candidate set on the wire holds at most this many addresses: its datagram stays under 1000 bytes. A receiver may
// keep fewer (PathSettings::max_remote_nat_candidates).
inline constexpr std::size_t kMaxWireCandidates = 48;
inline constexpr std::size_t kPunchBodyLen = 8;

struct Probe {
  std::uint64_t channel = 0;
  ProbeType type = ProbeType::Challenge;
  Nonce nonce{};
  std::optional<pemu_base::SocketAddr> observed;  // answers only
  std::uint64_t seq = 0;                          // notices and candidate sets: sequence number; punch: round id
  NoticeKind notice = NoticeKind::Available;      // notices only
  std::vector<pemu_base::SocketAddr> candidates;  // candidate sets only
};

enum class ProbeError { Malformed, WrongVersion, BadMac };

// Reads the fields without checking the MAC; then verify() checks it under a key.
std::expected<Probe, ProbeError> decode(std::span<const std::uint8_t> datagram);
bool verify(const ProbeKey& key, std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode(const ProbeKey& key, const Probe& p);

// The peer's notices taken so far on one connection: each sequence number once, and none older than the last 64
// below the highest seen. Notices travel on different paths of different speeds, so a newer one may well arrive
// before an older one; a window, unlike a high-water mark, takes both and still refuses a replay.
class NoticeWindow {
 public:
  static constexpr std::uint64_t kSize = 64;
  // True, and `seq` marked as taken, when it is new and inside the window.
  bool take(std::uint64_t seq);

 private:
  std::uint64_t highest_ = 0;  // 0: nothing taken yet (senders count from 1)
  std::uint64_t seen_ = 0;     // bit i: highest_ - i was taken
};

// One connection's probes: the challenges it sent and the answers it owes.
class ProbeTracker {
 public:
  ProbeTracker(const ProbeKey& key, base::async::Clock& clock);

  // A challenge to send to `to`; remembered until answered or pushed out.
  std::expected<std::vector<std::uint8_t>, ProbeError> challenge(const pemu_base::SocketAddr& to);

  struct Validated {
    pemu_base::SocketAddr path;  // where the challenge went, and the answer came from
    std::chrono::nanoseconds rtt;
    pemu_base::SocketAddr observed;  // how the other end saw us
  };
  struct Reply {
    std::vector<std::uint8_t> datagram;  // send back to the source
  };
  struct Rejected {
    std::string_view why;
  };
  // An authenticated notice; whether it is news (its sequence number) is the caller's to judge.
  struct Notice {
    std::uint64_t seq;
    NoticeKind kind;
  };
  // An authenticated candidate set or punch now; again, whether it is news is the caller's to judge.
  struct Candidates {
    std::uint64_t seq;
    std::vector<pemu_base::SocketAddr> addrs;
  };
  struct Punch {
    std::uint64_t round;
  };
  using Outcome = std::variant<Validated, Reply, Rejected, Notice, Candidates, Punch>;

  // A notice to send on a path: `seq` must rise with every notice of this end.
  std::expected<std::vector<std::uint8_t>, ProbeError> notice(std::uint64_t seq, NoticeKind kind);
  // The whole candidate set of this end (at most kMaxWireCandidates), `seq` rising with every set it sends.
  std::expected<std::vector<std::uint8_t>, ProbeError> candidates(std::uint64_t seq,
                                                                  std::span<const pemu_base::SocketAddr> addrs);
  // Punch now, for the round `round` (rising with every round this end starts).
  std::expected<std::vector<std::uint8_t>, ProbeError> punch(std::uint64_t round);

  // A probe datagram that came from `from`.
  Outcome on_datagram(std::span<const std::uint8_t> datagram, const pemu_base::SocketAddr& from);

  std::size_t outstanding() const { return sent_.size(); }
  // Forgets the challenges still waiting on `to`: a late answer to one of them proves nothing any more.
  void forget(const pemu_base::SocketAddr& to);

 private:
  struct Sent {
    pemu_base::SocketAddr to;
    base::async::TimePoint at;
    std::uint64_t seq;
  };
  struct NonceHash {
    std::size_t operator()(const Nonce& n) const;
  };
  ProbeKey key_;
  std::uint64_t channel_;
  base::async::Clock* clock_;
  std::unordered_map<Nonce, Sent, NonceHash> sent_;
  std::uint64_t seq_ = 0;
};

}  // namespace pemu::socket::probe
