// The blob transfer requests a peer writes on a request stream, the observe item that answers an observation,
// and their compact forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/protocol/range_spec.hpp"

namespace pemu::blobs::api::proto {
class Bitfield;
}

namespace pemu::blobs::protocol {

// The largest request body a provider reads, and the largest encoded request a requester sends.
inline constexpr size_t kMaxRequestSize = 1024 * 1024;

// The variant index of a request; 2 to 7 are reserved kinds that carry no body.
enum class RequestType : uint8_t {
  Get = 0,
  Observe = 1,
  Reserved2 = 2,
  Reserved3 = 3,
  Reserved4 = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  Reserved7 = 7,
  Push = 8,
  GetMany = 9,
};
// "Get", "Observe", "Reserved(2)", ..., "Push", "GetMany".
std::string debug(RequestType t);
bool is_reserved(RequestType t);
// A varint of at most 5 bytes whose fifth byte has no continuation bit and a value of at most 15; the values 0 to
// 9 name a kind, anything else is refused.
base::codec::Result<RequestType> decode_request_type(base::codec::Reader& r);

// One blob (index 0) or a blob and the blobs its hash sequence lists (index i: the i-th hash).
struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  // The whole of one blob.
  static GetRequest blob(const Hash& hash);
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<GetRequest> decode(base::codec::Reader& r);
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// The presence of a blob's chunks, now and after every change.
struct ObserveRequest {
  Hash hash;
  RangeSpec ranges;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<ObserveRequest> decode(base::codec::Reader& r);
  friend bool operator==(const ObserveRequest&, const ObserveRequest&) = default;
};

// What the requester is about to send: same ranges and meaning as a GetRequest's.
struct PushRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<PushRequest> decode(base::codec::Reader& r);
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

// A list of blobs; index i of the ranges applies to the i-th hash.
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<GetManyRequest> decode(base::codec::Reader& r);
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};

struct ReservedRequest {
  RequestType type = RequestType::Reserved2;
  friend bool operator==(const ReservedRequest&, const ReservedRequest&) = default;
};

struct Request {
  std::variant<GetRequest, ObserveRequest, ReservedRequest, PushRequest, GetManyRequest> value;

  RequestType type() const;
  // The bytes on the request stream: the type byte, then the body; a Push's body is preceded by its length.
  std::vector<uint8_t> encode() const;
  // A whole request stream's request part as encode() writes it: the type, then the body by the kind's framing
  // (for a Push exactly the announced length, which must be at most kMaxRequestSize; the pushed data that would
  // follow is not part of it). Every byte must be used.
  static base::codec::Result<Request> decode(std::span<const uint8_t> bytes);
  friend bool operator==(const Request&, const Request&) = default;
};

// A body's compact form alone.
template <class R>
std::vector<uint8_t> encode_body(const R& r) {
  base::codec::Writer w;
  r.encode(w);
  return w.take();
}
// A body that must use all of `bytes`.
template <class R>
base::codec::Result<R> decode_body(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  auto v = R::decode(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// What a provider holds of a blob: its size as known and the present, verified chunks as absolute boundaries.
struct ObserveItem {
  uint64_t size = 0;
  ChunkRanges ranges;

  static ObserveItem from(const api::proto::Bitfield& bitfield);
  // The size, then a counted list of boundaries (each a varint).
  void encode(base::codec::Writer& w) const;
  // Boundaries that do not increase strictly are refused.
  static base::codec::Result<ObserveItem> decode(base::codec::Reader& r);
  // The item with its encoded length in front, as it goes on the stream.
  std::vector<uint8_t> encode_length_prefixed() const;
  friend bool operator==(const ObserveItem&, const ObserveItem&) = default;
};

}  // namespace pemu::blobs::protocol
