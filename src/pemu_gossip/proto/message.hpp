// Gossip identifiers and wire messages: the membership messages, the broadcast messages and the topic message
// that one frame of a topic's stream carries, with their exact encoded size, encoding into a caller's buffer
// and checked decoding.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "pemu_base/key.hpp"

namespace pemu_gossip::proto {

using PublicKey = pemu_base::PublicKey;

// Immutable bytes shared between the cache, the sends and the delivered events; equality is by content.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v) : p_(std::make_shared<const std::vector<uint8_t>>(std::move(v))) {}
  static Bytes copy(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  std::span<const uint8_t> span() const { return p_ ? std::span<const uint8_t>(*p_) : std::span<const uint8_t>(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  friend bool operator==(const Bytes& a, const Bytes& b) {
    auto x = a.span(), y = b.span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> p_;
};

struct TopicId {
  std::array<uint8_t, 32> bytes{};
  // "TopicId(" + 64 hex digits + ")"
  std::string debug() const;
  void encode(base::codec::Writer& w) const { w.raw(bytes); }
  static base::codec::Result<TopicId> decode(base::codec::Reader& r);
  friend auto operator<=>(const TopicId&, const TopicId&) = default;
};

struct MessageId {
  std::array<uint8_t, 32> bytes{};
  // The BLAKE3 hash of the content.
  static MessageId of_content(std::span<const uint8_t> content);
  std::string to_string() const;  // 64 hex digits
  std::string debug() const;      // "MessageId(" + digits + ")"
  friend auto operator<=>(const MessageId&, const MessageId&) = default;
};

// What a peer attaches to itself (its encoded addressing information).
struct PeerData {
  Bytes bytes;
  size_t size() const { return bytes.size(); }
  std::string debug() const;  // "PeerData(<n>b)"
  friend bool operator==(const PeerData&, const PeerData&) = default;
};

// Peer data above this size is ignored where it is received, and our own is built to stay within it.
inline constexpr size_t kMaxPeerDataSize = 1024;

struct PeerInfo {
  PublicKey id;
  std::optional<PeerData> data;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

namespace hyparview {

enum class Priority : uint8_t { High = 0, Low = 1 };

struct Join {
  std::optional<PeerData> data;
  friend bool operator==(const Join&, const Join&) = default;
};
struct ForwardJoin {
  PeerInfo peer;
  uint16_t ttl = 0;
  friend bool operator==(const ForwardJoin&, const ForwardJoin&) = default;
};
struct Shuffle {
  PublicKey origin;
  std::vector<PeerInfo> nodes;
  uint16_t ttl = 0;
  friend bool operator==(const Shuffle&, const Shuffle&) = default;
};
struct ShuffleReply {
  std::vector<PeerInfo> nodes;
  friend bool operator==(const ShuffleReply&, const ShuffleReply&) = default;
};
struct Neighbor {
  Priority priority = Priority::High;
  std::optional<PeerData> data;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};
// `respond` travels on the wire and is never read; we always send false.
struct Disconnect {
  bool alive = false;
  bool respond = false;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

using Message = std::variant<Join, ForwardJoin, Shuffle, ShuffleReply, Neighbor, Disconnect>;

}  // namespace hyparview

namespace plumtree {

struct DeliveryScope {
  enum class Kind : uint8_t { Swarm = 0, Neighbors = 1 };
  Kind kind = Kind::Swarm;
  uint16_t round = 0;  // Swarm only
  static DeliveryScope swarm(uint16_t round) { return {Kind::Swarm, round}; }
  static DeliveryScope neighbors() { return {Kind::Neighbors, 0}; }
  bool is_swarm() const { return kind == Kind::Swarm; }
  friend bool operator==(const DeliveryScope&, const DeliveryScope&) = default;
};

struct Gossip {
  MessageId id;
  Bytes content;
  DeliveryScope scope;
  friend bool operator==(const Gossip&, const Gossip&) = default;
};
struct Prune {
  friend bool operator==(const Prune&, const Prune&) = default;
};
struct Graft {
  std::optional<MessageId> id;
  uint16_t round = 0;
  friend bool operator==(const Graft&, const Graft&) = default;
};
struct IHave {
  MessageId id;
  uint16_t round = 0;
  friend bool operator==(const IHave&, const IHave&) = default;
};
struct IHaves {
  std::vector<IHave> list;
  friend bool operator==(const IHaves&, const IHaves&) = default;
};

using Message = std::variant<Gossip, Prune, Graft, IHaves>;

// The largest encoded size of one announcement: the id and a three-byte round.
inline constexpr size_t kIHaveMaxSize = 35;

}  // namespace plumtree

namespace topic {

// What one frame of a topic's stream holds: a membership message (index 0) or a broadcast message (index 1).
struct Message {
  std::variant<hyparview::Message, plumtree::Message> v;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace topic

enum class EncodeError { BufferFull };

// The exact number of bytes `encode` writes, counted from `initial`.
size_t encoded_size(const topic::Message& m, size_t initial = 0);
// The size of the topic message that wraps a membership or broadcast message.
size_t encoded_size(const hyparview::Message& m);
size_t encoded_size(const plumtree::Message& m);
// Writes the message at the start of `out`; the number of bytes written, or BufferFull.
std::expected<size_t, EncodeError> encode(const topic::Message& m, std::span<uint8_t> out);
std::vector<uint8_t> encode_to_vector(const topic::Message& m);
// Decodes one message from a frame; bytes after it are ignored.
base::codec::Result<topic::Message> decode(std::span<const uint8_t> frame);

// A broadcast message is data, every other topic message control (for the metrics).
bool is_data(const topic::Message& m);

// The largest content whose swarm-scoped frame, with a round of three bytes, stays below the frame limit
// `max_message_size` (4,055 at 4,096). Local broadcasts above it are refused.
size_t content_budget(size_t max_message_size);

}  // namespace pemu_gossip::proto

template <>
struct std::hash<pemu_gossip::proto::MessageId> {
  size_t operator()(const pemu_gossip::proto::MessageId& id) const noexcept {
    size_t h;
    static_assert(sizeof h <= 32);
    std::memcpy(&h, id.bytes.data(), sizeof h);  // a hash already
    return h;
  }
};

template <>
struct std::hash<pemu_gossip::proto::TopicId> {
  size_t operator()(const pemu_gossip::proto::TopicId& id) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), 32));
  }
};
