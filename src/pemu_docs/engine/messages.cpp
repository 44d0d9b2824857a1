#include "pemu_docs/engine/messages.hpp"

namespace pemu::docs::engine {

namespace codec = base::codec;

namespace {
// The encoded size of a signed entry: two signatures, the counted record identifier, the varint length, the
// hash and the varint timestamp.
size_t put_size(const SignedEntry& e) {
  const size_t id = e.entry.id.as_bytes().size();
  return 128 + codec::varint_size(id) + id + codec::varint_size(e.entry.record.len) + 32 +
         codec::varint_size(e.entry.record.timestamp);
}
}  // namespace

size_t sync_report_heads_limit(size_t content_budget) {
  constexpr size_t kFixed = 1 + 32;  // variant index and namespace
  if (content_budget <= kFixed + 1) return 0;
  size_t n = content_budget - kFixed - 1;
  while (n > 0 && kFixed + codec::varint_size(n) + n > content_budget) --n;
  return n;
}

std::vector<uint8_t> encode(const Op& op) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.variant(op.index());
  std::visit(
      [&w](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::Put>) {
          o.entry.encode(w);
        } else if constexpr (std::is_same_v<O, op::ContentReady>) {
          o.hash.encode(w);
        } else {
          o.report.namespace_id.encode(w);
          w.bytes(o.report.heads);
        }
      },
      op);
  return out;
}

std::vector<uint8_t> encode_put(const SignedEntry& entry) {
  // One allocation of the exact size: the variant byte ahead of the 64-byte signatures would otherwise make the
  // buffer grow once more than the entry's own encoding does.
  std::vector<uint8_t> out;
  out.reserve(1 + put_size(entry));
  codec::Writer w(out);
  w.variant(0);
  entry.encode(w);
  return out;
}

namespace {
// A u32 varint of at most five bytes; the fifth must be at most 15 (so without a continuation bit).
codec::Result<uint32_t> read_index(codec::Reader& r) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 5; ++i) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    if (i == 4 && *b > 15) return std::unexpected(codec::CodecError::VarintOverflow);
    v |= static_cast<uint32_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return std::unexpected(codec::CodecError::VarintOverflow);  // not reached: the fifth byte ends above
}
}  // namespace

codec::Result<Op> decode_op(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  auto index = read_index(r);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: {
      auto e = SignedEntry::decode(r);
      if (!e) return std::unexpected(e.error());
      // Built in place: the entry is moved once, not through a Put and then an Op.
      return codec::Result<Op>(std::in_place, std::in_place_type<op::Put>, std::move(*e));
    }
    case 1: {
      auto h = Hash::decode(r);
      if (!h) return std::unexpected(h.error());
      return op::ContentReady{*h};
    }
    case 2: {
      auto ns = NamespaceId::decode(r);
      if (!ns) return std::unexpected(ns.error());
      auto heads = r.bytes();
      if (!heads) return std::unexpected(heads.error());
      return op::Report{SyncReport{*ns, std::vector<uint8_t>(heads->begin(), heads->end())}};
    }
    default: return std::unexpected(codec::CodecError::BadVariant);
  }
}

std::string debug(const Op& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, op::Put>) return "Put(" + o.entry.entry.id.namespace_id().fmt_short() + ")";
        else if constexpr (std::is_same_v<O, op::ContentReady>) return "ContentReady(" + o.hash.fmt_short() + ")";
        else return "SyncReport(" + o.report.namespace_id.fmt_short() + ")";
      },
      op);
}

std::string_view display(const ToLiveActor& msg) {
  static constexpr std::string_view kNames[] = {"StartSync",         "Leave",
                                                "Shutdown",          "Subscribe",
                                                "HandleConnection",  "AcceptSyncRequest",
                                                "IncomingSyncReport", "NeighborContentReady",
                                                "NeighborUp",        "NeighborDown"};
  return kNames[msg.index()];
}

}  // namespace pemu::docs::engine
