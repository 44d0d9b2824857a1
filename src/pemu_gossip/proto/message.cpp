// Gossip message encoding and decoding.
#include "pemu_gossip/proto/message.hpp"

#include <cstring>

#include "base/crypto/blake3.hpp"

namespace pemu_gossip::proto {

namespace {

using base::codec::CodecError;
using base::codec::Reader;
using base::codec::Result;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    // The high four bits come first, so the byte 0xAF becomes "af".
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

// Counts the bytes the same calls on a SpanSink would write.
struct Counter {
  size_t n = 0;
  void byte(uint8_t) { ++n; }
  // This must agree with the number of bytes SpanSink::varint emits for the same value, because
  // encode_to_vector sizes its buffer from this count.
  void varint(uint64_t v) { n += base::codec::varint_size(v); }
  void raw(std::span<const uint8_t> b) { n += b.size(); }
};

// Writes into a fixed buffer; remembers an overflow instead of writing past the end.
struct SpanSink {
  std::span<uint8_t> out;
  // n never exceeds out.size(). The subtraction in raw depends on that, since it would wrap around
  // otherwise.
  size_t n = 0;
  bool full = false;
  void byte(uint8_t b) {
    if (n >= out.size()) {
      full = true;
      return;
    }
    out[n++] = b;
  }
  // Writes seven bits per byte, lowest first, with the top bit set on each byte that has a
  // successor: 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  void raw(std::span<const uint8_t> b) {
    if (b.size() > out.size() - n) {
      full = true;
      // Moving n to the end makes later non-empty writes fail too, so a short field can't land in
      // the gap left by a long one that didn't fit.
      n = out.size();
      return;
    }
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(out.data() + n, b.data(), b.size());
    n += b.size();
  }
};

template <class S>
void put_bytes(S& s, std::span<const uint8_t> b) {
  s.varint(b.size());
  s.raw(b);
}

// Absent data is the single byte 0, while present but empty data is 1 followed by a zero length,
// so the two stay distinct after decoding.
template <class S>
void put_data(S& s, const std::optional<PeerData>& d) {
  if (!d) {
    s.byte(0);
    return;
  }
  s.byte(1);
  put_bytes(s, d->bytes.span());
}

template <class S>
void put_info(S& s, const PeerInfo& p) {
  s.raw(p.id.as_bytes());
  put_data(s, p.data);
}

template <class S>
void put(S& s, const hyparview::Message& m) {
  using namespace hyparview;
  // The position in the variant is the wire tag. Reordering the alternatives changes the format,
  // and the cases in get_membership have to follow the same order.
  s.varint(m.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Join>) {
          put_data(s, x.data);
        } else if constexpr (std::is_same_v<T, ForwardJoin>) {
          put_info(s, x.peer);
          s.varint(x.ttl);
        } else if constexpr (std::is_same_v<T, Shuffle>) {
          s.raw(x.origin.as_bytes());
          s.varint(x.nodes.size());
          for (const auto& p : x.nodes) put_info(s, p);
          s.varint(x.ttl);
        } else if constexpr (std::is_same_v<T, ShuffleReply>) {
          s.varint(x.nodes.size());
          for (const auto& p : x.nodes) put_info(s, p);
        } else if constexpr (std::is_same_v<T, Neighbor>) {
          s.varint(static_cast<uint8_t>(x.priority));
          put_data(s, x.data);
        } else {
          // This branch takes whatever the tests above don't name, which is now just Disconnect. A
          // new message type needs its own branch here and a case in get_membership.
          s.byte(x.alive ? 1 : 0);
          s.byte(x.respond ? 1 : 0);
        }
      },
      m);
}

template <class S>
void put(S& s, const plumtree::Message& m) {
  using namespace plumtree;
  s.varint(m.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Gossip>) {
          s.raw(x.id.bytes);
          put_bytes(s, x.content.span());
          s.varint(static_cast<uint8_t>(x.scope.kind));
          // A neighbors scope ends after its kind. get_broadcast reads a round only for kind 0, so
          // both sides must keep this condition the same.
          if (x.scope.is_swarm()) s.varint(x.scope.round);
        } else if constexpr (std::is_same_v<T, Prune>) {
        } else if constexpr (std::is_same_v<T, Graft>) {
          s.byte(x.id ? 1 : 0);
          if (x.id) s.raw(x.id->bytes);
          s.varint(x.round);
        } else {
          s.varint(x.list.size());
          for (const auto& h : x.list) {
            s.raw(h.id.bytes);
            s.varint(h.round);
          }
        }
      },
      m);
}

template <class S>
void put(S& s, const topic::Message& m) {
  s.varint(m.v.index());
  // The held alternative selects the overload of put, which then writes its own inner index after
  // the outer one.
  std::visit([&](const auto& x) { put(s, x); }, m.v);
}

// Expands to several statements that declare var and var_r in the enclosing scope and may return
// from the function. It therefore can't be the unbraced body of an if, and each switch case that
// uses it has its own braces.
#define TRY(var, expr)                                       \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

Result<std::optional<PeerData>> get_data(Reader& r) {
  TRY(present, r.boolean());
  if (!present) return std::optional<PeerData>();
  TRY(b, r.bytes());
  // The bytes are copied into owned storage, so the decoded message doesn't depend on the frame
  // staying alive.
  return std::optional<PeerData>(PeerData{Bytes::copy(b)});
}

Result<PeerInfo> get_info(Reader& r) {
  TRY(id, PublicKey::decode(r));
  TRY(data, get_data(r));
  return PeerInfo{id, std::move(data)};
}

// A peer info takes at least its 32 key bytes and the option byte.
constexpr size_t kMinPeerInfo = 33;

Result<std::vector<PeerInfo>> get_infos(Reader& r) {
  TRY(n, r.count(kMinPeerInfo));
  std::vector<PeerInfo> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    TRY(p, get_info(r));
    v.push_back(std::move(p));
  }
  return v;
}

Result<MessageId> get_id(Reader& r) {
  TRY(a, r.array<32>());
  return MessageId{a};
}

Result<hyparview::Message> get_membership(Reader& r) {
  using namespace hyparview;
  // The bound has to equal the number of hyparview alternatives. The default case decodes a
  // Disconnect for any index not listed, so it relies on indices above 5 being refused here.
  TRY(index, r.variant(6));
  switch (index) {
    case 0: {
      TRY(data, get_data(r));
      return Message(Join{std::move(data)});
    }
    case 1: {
      TRY(peer, get_info(r));
      TRY(ttl, r.varint16());
      return Message(ForwardJoin{std::move(peer), ttl});
    }
    case 2: {
      TRY(origin, PublicKey::decode(r));
      TRY(nodes, get_infos(r));
      TRY(ttl, r.varint16());
      return Message(Shuffle{origin, std::move(nodes), ttl});
    }
    case 3: {
      TRY(nodes, get_infos(r));
      return Message(ShuffleReply{std::move(nodes)});
    }
    case 4: {
      TRY(p, r.variant(2));
      // Fields are read in exactly the order put writes them, here the priority before the data,
      // as nothing on the wire labels them.
      TRY(data, get_data(r));
      return Message(Neighbor{static_cast<Priority>(p), std::move(data)});
    }
    default: {
      TRY(alive, r.boolean());
      TRY(respond, r.boolean());
      return Message(Disconnect{alive, respond});
    }
  }
}

Result<plumtree::Message> get_broadcast(Reader& r) {
  using namespace plumtree;
  TRY(index, r.variant(4));
  switch (index) {
    case 0: {
      TRY(id, get_id(r));
      TRY(content, r.bytes());
      TRY(kind, r.variant(2));
      // Kind 1 keeps this value, whose round is 0. Kind 0 replaces it once its round has been
      // read.
      DeliveryScope scope = DeliveryScope::neighbors();
      if (kind == 0) {
        TRY(round, r.varint16());
        scope = DeliveryScope::swarm(round);
      }
      return Message(Gossip{id, Bytes::copy(content), scope});
    }
    case 1:
      return Message(Prune{});
    case 2: {
      TRY(present, r.boolean());
      std::optional<MessageId> id;
      if (present) {
        TRY(i, get_id(r));
        id = i;
      }
      TRY(round, r.varint16());
      return Message(Graft{id, round});
    }
    default: {
      // The smallest announcement is 33 bytes: a 32-byte id and a one-byte round.
      TRY(n, r.count(33));
      IHaves h;
      h.list.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        TRY(id, get_id(r));
        TRY(round, r.varint16());
        h.list.push_back({id, round});
      }
      return Message(std::move(h));
    }
  }
}

}  // namespace

std::string TopicId::debug() const { return "TopicId(" + hex(bytes) + ")"; }

base::codec::Result<TopicId> TopicId::decode(base::codec::Reader& r) {
  TRY(a, r.array<32>());
  return TopicId{a};
}

MessageId MessageId::of_content(std::span<const uint8_t> content) {
  return MessageId{base::crypto::blake3::hash(content)};
}
std::string MessageId::to_string() const { return hex(bytes); }
std::string MessageId::debug() const { return "MessageId(" + hex(bytes) + ")"; }

std::string PeerData::debug() const { return "PeerData(" + std::to_string(size()) + "b)"; }

size_t encoded_size(const topic::Message& m, size_t initial) {
  // Counting starts at initial, so the result includes it: a Prune counted from 10 gives 12, one
  // byte for each of its two indices.
  Counter c{initial};
  put(c, m);
  return c.n;
}

size_t encoded_size(const hyparview::Message& m) {
  Counter c;
  put(c, m);
  // The extra byte is the outer topic index, which put for a bare membership message doesn't
  // write. Being 0 or 1, it takes one varint byte.
  return c.n + 1;
}

size_t encoded_size(const plumtree::Message& m) {
  Counter c;
  put(c, m);
  return c.n + 1;
}

std::expected<size_t, EncodeError> encode(const topic::Message& m, std::span<uint8_t> out) {
  SpanSink s{out};
  put(s, m);
  // Overflow is checked once, after the whole message has been put, so on BufferFull the start of
  // out may already hold part of the message.
  if (s.full) return std::unexpected(EncodeError::BufferFull);
  return s.n;
}

std::vector<uint8_t> encode_to_vector(const topic::Message& m) {
  // Both passes run the same put templates, so the counted size is the size encode needs and its
  // result can be ignored.
  std::vector<uint8_t> v(encoded_size(m));
  (void)encode(m, v);
  return v;
}

base::codec::Result<topic::Message> decode(std::span<const uint8_t> frame) {
  Reader r(frame);
  TRY(index, r.variant(2));
  if (index == 0) {
    TRY(m, get_membership(r));
    return topic::Message{std::move(m)};
  }
  TRY(m, get_broadcast(r));
  return topic::Message{std::move(m)};
}

bool is_data(const topic::Message& m) {
  auto* b = std::get_if<plumtree::Message>(&m.v);
  // Of the broadcast messages only Gossip counts as data; Prune, Graft and IHaves are control, as
  // is a membership message, for which b is null.
  return b && std::holds_alternative<plumtree::Gossip>(*b);
}

size_t content_budget(size_t max_message_size) {
  // A swarm frame: two variant indices, the id, the content's length and bytes, the scope and a round of at most
  // three bytes. The sender writes frames strictly below max_message_size.
  constexpr size_t kFixed = 2 + 32 + 1 + 3;
  // Returns before the unsigned subtraction below could wrap around. With kFixed at 38, limits up
  // to 39 leave no room for content.
  if (max_message_size <= kFixed + 1) return 0;
  size_t limit = max_message_size - 1 - kFixed;  // room for length prefix and content
  // The prefix length depends on the content length, so the search starts at the limit and steps
  // down until both fit. For 4,096 the limit is 4,057: 4,057 and 4,056 fail with their two-byte
  // prefix, and 4,055 + 2 fits. It takes no more steps than the prefix has bytes.
  size_t c = limit;
  while (c > 0 && base::codec::varint_size(c) + c > limit) --c;
  return c;
}

#undef TRY

}  // namespace pemu_gossip::proto
