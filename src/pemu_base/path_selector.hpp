// The biased-RTT path selector: per-kind RTT biases, primary kinds before backup kinds, and a switch away from
// the current path only for a gain of at least 5 ms. Pure and stateless apart from its immutable bias table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pemu_base {

using i128 = __int128;

inline constexpr i128 kSwitchThresholdNanos = 5'000'000;  // 5 ms
inline constexpr i128 kIpv6BiasNanos = -3'000'000;        // -3 ms

enum class TransportType : std::uint8_t { Primary = 0, Backup = 1 };

struct TransportBias {
  TransportType transport_type = TransportType::Primary;
  i128 rtt_bias = 0;  // nanoseconds added to every RTT of the kind; negative favours it
  std::string debug_string() const;
  friend bool operator==(const TransportBias&, const TransportBias&) = default;
};

struct TransportKind {
  enum class Tag : std::uint8_t { IpV4, IpV6, Relay, Custom };
  Tag tag = Tag::IpV4;
  std::uint64_t custom_id = 0;  // the custom transport's id; 0 for the other kinds

  static TransportKind ipv4() { return {Tag::IpV4, 0}; }
  static TransportKind ipv6() { return {Tag::IpV6, 0}; }
  static TransportKind relay() { return {Tag::Relay, 0}; }
  static TransportKind custom(std::uint64_t id) { return {Tag::Custom, id}; }
  std::string debug_string() const;
  friend bool operator==(const TransportKind&, const TransportKind&) = default;
  struct Hash {
    std::size_t operator()(const TransportKind& k) const {
      return static_cast<std::size_t>(k.custom_id * 0x9e3779b97f4a7c15ULL) ^ static_cast<std::size_t>(k.tag);
    }
  };
};

// A measured round trip as the QUIC layer reports it: whole seconds and the nanoseconds below them.
struct PathRtt {
  std::uint64_t secs = 0;
  std::uint32_t subsec_nanos = 0;  // below 1,000,000,000
  static PathRtt from(std::chrono::nanoseconds d);
};

// One open path of a live connection, as the remote-state actor sees it for one selection.
struct PathCandidate {
  TransportKind kind;
  std::optional<PathRtt> rtt;  // none: the connection has no statistics for the path; the path is skipped
  bool is_current = false;     // the path is the remote's selected path (it may appear on several connections)
};

// a + b, held at the largest or smallest signed 128-bit value instead of overflowing.
i128 saturating_add(i128 a, i128 b);
std::string i128_to_string(i128 v);

// Logs the refusal of a second path for one selection (warn level, with the refused path's text).
void log_path_selection_refused(std::string_view path);

// The result of one selection: at most one path; empty means "keep the current path".
template <class Path>
class PathSelection {
 public:
  // Stores the path when the selection is empty; otherwise keeps the first, logs and returns false.
  // `describe` gives the path's text for the log line.
  template <class Describe>
  bool set(const Path& path, Describe&& describe) {
    if (path_) {
      log_path_selection_refused(describe(path));
      return false;
    }
    path_ = path;
    return true;
  }
  const std::optional<Path>& path() const { return path_; }
  bool empty() const { return !path_.has_value(); }

 private:
  std::optional<Path> path_;
};

class BiasedRttPathSelector {
 public:
  using BiasTable = std::unordered_map<TransportKind, TransportBias, TransportKind::Hash>;

  // IPv4 primary 0, IPv6 primary -3 ms, relay backup 0; any other kind is primary with bias 0.
  static BiasedRttPathSelector make_default();
  explicit BiasedRttPathSelector(BiasTable biases);

  // The candidate to switch to, or nothing to keep the current path. On equal (type, biased RTT) the earlier
  // candidate wins. Never returns a current-path candidate.
  std::optional<std::size_t> select(std::span<const PathCandidate> candidates) const;

  // The candidate's measured RTT in nanoseconds plus its kind's bias, saturating.
  i128 biased_rtt(const TransportKind& kind, const PathRtt& rtt) const;
  TransportBias bias_of(const TransportKind& kind) const;

  std::string debug_string() const;

 private:
  std::shared_ptr<const BiasTable> biases_;
};

}  // namespace pemu_base
