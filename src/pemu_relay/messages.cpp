// The relay frame codec. Decoding checks, in order: the frame type, the body size, the direction, the body.
#include "pemu_relay/messages.hpp"

#include <algorithm>
#include <limits>

#include "base/endian.hpp"
#include "base/text.hpp"

namespace pemu::relay {

namespace proto {

// The switch names all seven kinds, so the return after it is reached only by a value outside the
// enumeration. The views point at string literals and stay valid for the whole run.
std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::FrameTypeError: return "frame type error";
    case ErrorKind::FrameTooLarge: return "Frame is too large";
    case ErrorKind::InvalidPublicKey: return "Invalid public key";
    case ErrorKind::InvalidFrame: return "Invalid frame encoding";
    case ErrorKind::InvalidFrameType: return "Invalid frame type";
    case ErrorKind::InvalidProtocolMessageEncoding: return "Invalid protocol message encoding";
    case ErrorKind::FrameNotAllowedInVersion: return "Received a frame not allowed in this protocol version.";
  }
  return "relay protocol error";
}

// The message is taken from the source, so an unknown type reads "frame type unknown" at this
// level too. The source is also kept whole, which lets a caller read the offending tag.
Error Error::frame_type(const relay::FrameTypeError& source) {
  Error e(FrameTypeError, std::string(source.message()));
  e.frame_type_error = source;
  return e;
}

// The length passed in by split() is that of the body, without the frame type: a body of 65,537
// bytes reads "has 65537 bytes".
Error Error::too_large(std::size_t frame_len) {
  Error e(FrameTooLarge, "Frame is too large, has " + std::to_string(frame_len) + " bytes");
  e.frame_len = frame_len;
  return e;
}

// For a type that is known but does not belong in the direction being decoded. Numbers with no
// known type end up in frame_type() instead.
Error Error::invalid_frame_type(FrameType t) {
  Error e(InvalidFrameType, "Invalid frame type: " + std::string(name(t)));
  e.invalid_type = t;
  return e;
}

Error Error::invalid_public_key(const KeyParsingError& source) { return Error(InvalidPublicKey, source); }

}  // namespace proto

// Derived from the code on each call. The raw byte stays in the struct, so an unknown code such as
// 7 is encoded again as 7.
Status::Kind Status::kind() const {
  switch (code) {
    case 0: return Kind::Healthy;
    case 1: return Kind::SameEndpointIdConnected;
    case 2: return Kind::RateLimited;
    default: return Kind::Unknown;
  }
}

std::string Status::to_string() const {
  switch (kind()) {
    case Kind::Healthy: return "The connection is healthy and has recovered from previous problems";
    case Kind::SameEndpointIdConnected:
      return "Another endpoint connected with the same endpoint id. No more messages will be received.";
    case Kind::RateLimited:
      return "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less data "
             "over the relay, or, if you operate this relay, raise Limits::client_rx.";
    case Kind::Unknown: break;
  }
  // The byte is promoted to int here, so code 7 is printed as the digit 7 and not as a control
  // character.
  return "Unsupported health message (" + std::to_string(code) + ")";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the type, the 32-byte id, one ECN byte, the segment size if there is one, and the payload
// up to the end of the frame. The segment size alone picks the type: a nonzero one makes a batch
// even if the payload fits in one segment.
void put_datagrams(Bytes& out, FrameType single, FrameType batch, const EndpointIdBytes& id, const Datagrams& d) {
  const bool segmented = d.segment_size != 0;
  // The exact total, counting one byte for the type. A batch of 500 bytes needs 1 + 32 + 1 + 2 +
  // 500 = 536. A new field must be added to this sum, or the vector grows again while it is
  // filled.
  out.reserve(1 + 32 + 1 + (segmented ? 2 : 0) + d.contents.size());
  write_frame_type(out, segmented ? batch : single);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<std::uint8_t>(d.ecn) & 0x03);
  if (segmented) {
    std::uint8_t s[2];
    // Big-endian on the wire: 1200 is 0x04b0 and is sent as 04 b0.
    base::endian::store_be<std::uint16_t>(s, d.segment_size);
    out.insert(out.end(), s, s + 2);
  }
  out.insert(out.end(), d.contents.data(), d.contents.data() + d.contents.size());
}

// Ping and Pong have the same layout, one type byte and eight payload bytes. The caller passes the
// type, since nothing here ties it to P.
template <class P>
Bytes put_ping(FrameType t, const P& p) {
  Bytes out;
  out.reserve(9);
  write_frame_type(out, t);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::uint32_t clamp_ms(std::chrono::milliseconds d) {
  const auto c = std::clamp<std::int64_t>(d.count(), 0, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(c);
}

// Joins lambdas into one object with all their call operators, so std::visit picks the one for the
// held alternative. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Result of split(). The offset equals the encoded length of the type, and the datagram branches
// need it to find the payload's position in the whole frame.
struct Split {
  FrameType type;
  std::size_t offset;                  // where the body starts in the frame
  std::span<const std::uint8_t> body;  // borrowed from the frame
};

// The frame type and the body, with the size rule applied before anything looks at the type's meaning.
std::expected<Split, proto::Error> split(const SharedBytes& frame) {
  auto t = read_frame_type(frame.span());
  if (!t) return std::unexpected(proto::Error::frame_type(t.error()));
  const auto body = frame.span().subspan(t->length);
  // Exactly 65,536 bytes still pass. The type is left out of the count, so a longer encoding of it
  // does not shrink the room for the body.
  if (body.size() > kMaxPacketSize) return std::unexpected(proto::Error::too_large(body.size()));
  return Split{t->type, t->length, body};
}

// A wrong length also comes back from the cache as an invalid key. The callers therefore check the
// size first, so that a short frame is reported as InvalidFrame.
std::expected<EndpointIdBytes, proto::Error> endpoint_id(const KeyCache& keys, std::span<const std::uint8_t> b) {
  auto k = keys.key_from_slice(b);
  if (!k) return std::unexpected(proto::Error::invalid_public_key(k.error()));
  return *k;
}

template <class P>
std::expected<P, proto::Error> ping_body(std::span<const std::uint8_t> body) {
  // The payload array holds exactly eight bytes, so this check must come before the copy: a longer
  // body would be written past its end.
  if (body.size() != 8) return std::unexpected(proto::Error(proto::ErrorKind::InvalidFrame));
  P p;
  std::copy(body.begin(), body.end(), p.payload.begin());
  return p;
}

}  // namespace

std::vector<std::uint8_t> to_bytes(const ClientToRelayMsg& msg) {
  return std::visit(Overloaded{
                        [](const ClientDatagrams& m) {
                          Bytes out;
                          put_datagrams(out, FrameType::ClientToRelayDatagram,
                                        FrameType::ClientToRelayDatagramBatch, m.dst_endpoint_id, m.datagrams);
                          return out;
                        },
                        [](const Ping& p) { return put_ping(FrameType::Ping, p); },
                        [](const Pong& p) { return put_ping(FrameType::Pong, p); },
                    },
                    msg);
}

std::vector<std::uint8_t> to_bytes(const RelayToClientMsg& msg) {
  return std::visit(Overloaded{
                        [](const RelayDatagrams& m) {
                          Bytes out;
                          put_datagrams(out, FrameType::RelayToClientDatagram,
                                        FrameType::RelayToClientDatagramBatch, m.remote_endpoint_id, m.datagrams);
                          return out;
                        },
                        [](const EndpointGone& m) {
                          // Braces make a vector holding this one byte; parentheses would make
                          // that many zero bytes.
                          Bytes out{static_cast<std::uint8_t>(FrameType::EndpointGone)};
                          out.insert(out.end(), m.endpoint_id.begin(), m.endpoint_id.end());
                          return out;
                        },
                        [](const Status& s) { return Bytes{static_cast<std::uint8_t>(FrameType::Status), s.code}; },
                        [](const Restarting& r) {
                          // Parentheses here: nine zero bytes, filled in place. The type is at 0
                          // and the two 32-bit fields are at 1 and 5.
                          Bytes out(9);
                          out[0] = static_cast<std::uint8_t>(FrameType::Restarting);
                          base::endian::store_be<std::uint32_t>(out.data() + 1, clamp_ms(r.reconnect_in));
                          base::endian::store_be<std::uint32_t>(out.data() + 5, clamp_ms(r.try_for));
                          return out;
                        },
                        [](const Ping& p) { return put_ping(FrameType::Ping, p); },
                        [](const Pong& p) { return put_ping(FrameType::Pong, p); },
                        [](const Health& h) {
                          // The text has neither a length field nor a terminator; it runs to the
                          // end of the frame.
                          Bytes out{static_cast<std::uint8_t>(FrameType::Health)};
                          out.insert(out.end(), h.problem.begin(), h.problem.end());
                          return out;
                        },
                    },
                    msg);
}

std::expected<RelayToClientMsg, proto::Error> relay_to_client_from_bytes(const SharedBytes& frame,
                                                                         const KeyCache& keys,
                                                                         ProtocolVersion version) {
  using E = proto::Error;
  auto parts = split(frame);
  if (!parts) return std::unexpected(parts.error());
  const auto& [type, offset, body] = *parts;
  switch (type) {
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      // first(32) needs at least 32 bytes. This covers the id only; a missing ECN byte or segment
      // size is reported by Datagrams::from_bytes.
      if (body.size() < 32) return std::unexpected(E(E::InvalidFrame));
      auto id = endpoint_id(keys, body.first(32));
      if (!id) return std::unexpected(id.error());
      // The whole frame is passed, not the body, so that the payload can share its storage. The
      // position is counted from the start of the frame: 33 after a one-byte type, 34 after a
      // two-byte one.
      auto d = Datagrams::from_bytes(frame, offset + 32, type == FrameType::RelayToClientDatagramBatch);
      if (!d) return std::unexpected(d.error());
      return RelayDatagrams{*id, std::move(*d)};
    }
    case FrameType::EndpointGone: {
      if (body.size() != 32) return std::unexpected(E(E::InvalidFrame));
      auto id = endpoint_id(keys, body);
      if (!id) return std::unexpected(id.error());
      return EndpointGone{*id};
    }
    case FrameType::Ping: {
      auto p = ping_body<Ping>(body);
      if (!p) return std::unexpected(p.error());
      return *p;
    }
    case FrameType::Pong: {
      auto p = ping_body<Pong>(body);
      if (!p) return std::unexpected(p.error());
      return *p;
    }
    case FrameType::Health: {
      // Health is accepted on V1 only and Status on the other versions only. The version is
      // checked before the content, so a malformed body on the wrong version still reports the
      // version.
      if (version != ProtocolVersion::V1) return std::unexpected(E(E::FrameNotAllowedInVersion));
      if (!base::is_valid_utf8(body))
        return std::unexpected(E(E::InvalidProtocolMessageEncoding, base::AnyError("invalid utf-8 sequence")));
      return Health{std::string(reinterpret_cast<const char*>(body.data()), body.size())};
    }
    case FrameType::Restarting: {
      // Exactly two 32-bit fields, which keeps both loads below inside the body.
      if (body.size() != 8) return std::unexpected(E(E::InvalidFrame));
      return Restarting{std::chrono::milliseconds(base::endian::load_be<std::uint32_t>(body.data())),
                        std::chrono::milliseconds(base::endian::load_be<std::uint32_t>(body.data() + 4))};
    }
    case FrameType::Status: {
      if (version == ProtocolVersion::V1) return std::unexpected(E(E::FrameNotAllowedInVersion));
      if (body.empty()) return std::unexpected(E(E::InvalidFrame));
      // Only the first byte counts: 0d 01 55 decodes as code 1. Unknown codes are accepted and
      // show up as Kind::Unknown.
      return Status::from_code(body[0]);
    }
    // Known types that a relay does not send after the handshake, such as ClientToRelayDatagram or
    // ServerChallenge.
    default: return std::unexpected(E::invalid_frame_type(type));
  }
}

std::expected<ClientToRelayMsg, proto::Error> client_to_relay_from_bytes(const SharedBytes& frame,
                                                                         const KeyCache& keys) {
  using E = proto::Error;
  auto parts = split(frame);
  if (!parts) return std::unexpected(parts.error());
  const auto& [type, offset, body] = *parts;
  switch (type) {
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch: {
      // The same order as in the other direction: room for the id, then the key, then the rest of
      // the datagram.
      if (body.size() < 32) return std::unexpected(E(E::InvalidFrame));
      auto id = endpoint_id(keys, body.first(32));
      if (!id) return std::unexpected(id.error());
      auto d = Datagrams::from_bytes(frame, offset + 32, type == FrameType::ClientToRelayDatagramBatch);
      if (!d) return std::unexpected(d.error());
      return ClientDatagrams{*id, std::move(*d)};
    }
    case FrameType::Ping: {
      auto p = ping_body<Ping>(body);
      if (!p) return std::unexpected(p.error());
      return *p;
    }
    case FrameType::Pong: {
      auto p = ping_body<Pong>(body);
      if (!p) return std::unexpected(p.error());
      return *p;
    }
    // Frames that only the relay sends land here: a Status frame gives "Invalid frame type:
    // Status".
    default: return std::unexpected(E::invalid_frame_type(type));
  }
}

}  // namespace pemu::relay
