// Blob transfer requests and observe items: their compact forms.
#include "pemu_blobs/protocol/request.hpp"

#include "pemu_blobs/api/proto/bitfield.hpp"

namespace pemu::blobs::protocol {

using base::codec::CodecError;
using base::codec::Reader;
using base::codec::Result;
using base::codec::Writer;

// Turns transfer requests and observe items into compact bytes and back. A request is a type
// number followed by a body that depends on it: hashes and ranges for the transfer kinds, nothing
// for the reserved ones, and a length prefix before the body of a push. Decoding reads the type
// first, then gives the remaining bytes to the matching body decoder, and passes on the first
// error it meets. Encoders and decoders must keep the same field order, as no field carries a tag.
std::string debug(RequestType t) {
  switch (t) {
    case RequestType::Get:
      return "Get";
    case RequestType::Observe:
      return "Observe";
    case RequestType::Push:
      return "Push";
    case RequestType::GetMany:
      return "GetMany";
    default:
      return "Reserved(" + std::to_string(static_cast<int>(t)) + ")";
  }
}

// Relies on the reserved values lying side by side in the enum.
bool is_reserved(RequestType t) { return t >= RequestType::Reserved2 && t <= RequestType::Reserved7; }

// Reads the number seven bits at a time, lowest first, within 32 bits. The bytes 0xac 0x02 give 44
// + 256 = 300, which is well formed but a BadVariant, since only 0 to 9 name a type.
Result<RequestType> decode_request_type(Reader& r) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    // Four bytes supply 28 bits, so the fifth may add just four more and must be the last.
    if (i == 4 && (*b & 0x80 || *b > 0x0f)) return std::unexpected(CodecError::VarintOverflow);
    value |= uint64_t{*b & 0x7fu} << (7 * i);
    if (!(*b & 0x80)) {
      if (value > 9) return std::unexpected(CodecError::BadVariant);
      return static_cast<RequestType>(value);
    }
  }
  return std::unexpected(CodecError::VarintOverflow);  // not reached: the fifth byte ends or fails above
}

GetRequest GetRequest::blob(const Hash& hash) {
  const ChunkRanges all = ChunkRanges::all();
  // A list of one full set becomes an entry at 0 and an empty one at 1, so the blobs a hash
  // sequence would list are not requested.
  return GetRequest{hash, ChunkRangesSeq::from_ranges(std::span<const ChunkRanges>(&all, 1))};
}

void GetRequest::encode(Writer& w) const {
  hash.encode(w);
  ranges.encode(w);
}

Result<GetRequest> GetRequest::decode(Reader& r) {
  auto h = Hash::decode(r);
  if (!h) return std::unexpected(h.error());
  auto ranges = ChunkRangesSeq::decode(r);
  if (!ranges) return std::unexpected(ranges.error());
  return GetRequest{*h, std::move(*ranges)};
}

void ObserveRequest::encode(Writer& w) const {
  hash.encode(w);
  ranges.encode(w);
}

Result<ObserveRequest> ObserveRequest::decode(Reader& r) {
  auto h = Hash::decode(r);
  if (!h) return std::unexpected(h.error());
  // A single RangeSpec, not a sequence: an observe request concerns one blob.
  auto ranges = RangeSpec::decode(r);
  if (!ranges) return std::unexpected(ranges.error());
  return ObserveRequest{*h, std::move(*ranges)};
}

void PushRequest::encode(Writer& w) const {
  hash.encode(w);
  ranges.encode(w);
}

Result<PushRequest> PushRequest::decode(Reader& r) {
  auto h = Hash::decode(r);
  if (!h) return std::unexpected(h.error());
  auto ranges = ChunkRangesSeq::decode(r);
  if (!ranges) return std::unexpected(ranges.error());
  return PushRequest{*h, std::move(*ranges)};
}

void GetManyRequest::encode(Writer& w) const {
  w.varint(hashes.size());
  for (const auto& h : hashes) h.encode(w);
  ranges.encode(w);
}

Result<GetManyRequest> GetManyRequest::decode(Reader& r) {
  // Each hash takes 32 bytes, so passing that size ties the accepted count to the input left and
  // keeps the reserve below in proportion.
  auto n = r.count(Hash::kSize);
  if (!n) return std::unexpected(n.error());
  GetManyRequest out;
  out.hashes.reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    auto h = Hash::decode(r);
    if (!h) return std::unexpected(h.error());
    out.hashes.push_back(*h);
  }
  auto ranges = ChunkRangesSeq::decode(r);
  if (!ranges) return std::unexpected(ranges.error());
  out.ranges = std::move(*ranges);
  return out;
}

RequestType Request::type() const {
  // The cases follow the order of the variant's alternatives, so a change there has to be made
  // here too.
  switch (value.index()) {
    case 0:
      return RequestType::Get;
    case 1:
      return RequestType::Observe;
    case 2:
      // One alternative covers all reserved types, so the value carries its own number.
      return std::get<ReservedRequest>(value).type;
    case 3:
      return RequestType::Push;
    default:
      return RequestType::GetMany;
  }
}

std::vector<uint8_t> Request::encode() const {
  Writer w;
  w.variant(static_cast<uint64_t>(type()));
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, ReservedRequest>) {
          return;
        } else if constexpr (std::is_same_v<T, PushRequest>) {
          // The body is encoded apart first because its length has to be written ahead of it.
          auto b = encode_body(body);
          w.varint(b.size());
          w.raw(b);
        } else {
          body.encode(w);
        }
      },
      value);
  return w.take();
}

Result<Request> Request::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto t = decode_request_type(r);
  if (!t) return std::unexpected(t.error());
  const auto rest = bytes.subspan(r.position());
  switch (*t) {
    case RequestType::Get: {
      auto b = decode_body<GetRequest>(rest);
      if (!b) return std::unexpected(b.error());
      return Request{std::move(*b)};
    }
    case RequestType::Observe: {
      auto b = decode_body<ObserveRequest>(rest);
      if (!b) return std::unexpected(b.error());
      return Request{std::move(*b)};
    }
    case RequestType::GetMany: {
      auto b = decode_body<GetManyRequest>(rest);
      if (!b) return std::unexpected(b.error());
      return Request{std::move(*b)};
    }
    case RequestType::Push: {
      auto len = r.varint();
      if (!len) return std::unexpected(len.error());
      // The limit is tested before the comparison with the input, so an oversized claim gives
      // LengthTooLarge however many bytes follow.
      if (*len > kMaxRequestSize) return std::unexpected(CodecError::LengthTooLarge);
      // The length must match exactly: with 40 bytes left, a claim of 41 is UnexpectedEnd and one
      // of 39 is TrailingBytes.
      if (*len != r.remaining()) return std::unexpected(*len > r.remaining() ? CodecError::UnexpectedEnd
                                                                              : CodecError::TrailingBytes);
      // Slices again from the reader's position, as rest still begins with the length prefix.
      auto b = decode_body<PushRequest>(bytes.subspan(r.position()));
      if (!b) return std::unexpected(b.error());
      return Request{std::move(*b)};
    }
    default:
      // Reserved types have no body, so a single extra byte is an error.
      if (!rest.empty()) return std::unexpected(CodecError::TrailingBytes);
      return Request{ReservedRequest{*t}};
  }
}

ObserveItem ObserveItem::from(const api::proto::Bitfield& bitfield) { return {bitfield.size(), bitfield.ranges()}; }

void ObserveItem::encode(Writer& w) const {
  w.varint(size);
  const auto b = ranges.boundaries();
  w.varint(b.size());
  // Boundaries go out as absolute values, unlike RangeSpec's runs: {2..5} is written as 2, 5 and
  // not 2, 3.
  for (uint64_t v : b) w.varint(v);
}

Result<ObserveItem> ObserveItem::decode(Reader& r) {
  auto size = r.varint();
  if (!size) return std::unexpected(size.error());
  auto n = r.count(1);
  if (!n) return std::unexpected(n.error());
  std::vector<uint64_t> bounds;
  bounds.reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    auto v = r.varint();
    if (!v) return std::unexpected(v.error());
    bounds.push_back(*v);
  }
  // Unlike runs, a boundary list from the wire can be invalid; that is reported as InvalidValue.
  auto ranges = ChunkRanges::from_boundaries(bounds);
  if (!ranges) return std::unexpected(CodecError::InvalidValue);
  return ObserveItem{*size, std::move(*ranges)};
}

std::vector<uint8_t> ObserveItem::encode_length_prefixed() const {
  auto body = encode_body(*this);
  std::vector<uint8_t> out;
  // Reserves the exact total, so a body of 200 bytes with its 2-byte length takes one allocation
  // of 202.
  out.reserve(body.size() + base::codec::varint_size(body.size()));
  base::codec::put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace pemu::blobs::protocol
