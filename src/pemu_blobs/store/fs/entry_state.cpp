// Entry states: splitting off inline bytes, the merge rule, log forms and the stored encoding.
#include "pemu_blobs/store/fs/entry_state.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pemu_blobs/store/fs/symbol.hpp"
#include "vorn/types.hpp"

namespace pemu::blobs::store::fs {

namespace {

// Moves blob entry states between the command form, which carries inline bytes, and the stored
// form, which carries none, and merges, prints, encodes and decodes them. For complete states,
// split and strip lead to the stored form and with_inline leads back, by way of map_data and
// map_outboard, which change only the payload of an Inline location. union_states takes stored
// forms, so a command-form state has to pass through strip or split before it can be merged. What
// encode writes, decode_entry_state reads in the same field order, so the two must change
// together.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Owned and External have the same type in both forms and are copied as they are; the payload is
// then dropped. Only an Inline location takes it, which is also how its type parameter changes.
template <class To, class From>
DataLocation<To> map_data(const DataLocation<From>& d, To payload) {
  if (std::holds_alternative<OwnedData>(d)) return std::get<OwnedData>(d);
  if (std::holds_alternative<ExternalData>(d)) return std::get<ExternalData>(d);
  return InlineData<To>{std::move(payload)};
}
template <class To, class From>
OutboardLocation<To> map_outboard(const OutboardLocation<From>& o, To payload) {
  if (std::holds_alternative<OwnedOutboard>(o)) return OwnedOutboard{};
  if (std::holds_alternative<NotNeededOutboard>(o)) return NotNeededOutboard{};
  return InlineOutboard<To>{std::move(payload)};
}

std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"' + paths[i].string() + '"';
  }
  return out + "]";
}

std::string debug_size(std::optional<uint64_t> size) {
  return size ? "Some(" + std::to_string(*size) + ")" : std::string("None");
}

// Merges two data locations of complete states (see union_states).
std::expected<DataLocation<std::monostate>, InconsistentState> merge_data(DataLocation<std::monostate> old,
                                                                          DataLocation<std::monostate> incoming) {
  // Both pointers refer to this function's own copies, so the paths can be moved out below without
  // touching the caller's states.
  auto* a = std::get_if<ExternalData>(&old);
  auto* b = std::get_if<ExternalData>(&incoming);
  if (a && b) {
    if (a->size != b->size)
      return std::unexpected(InconsistentState{"complete size mismatch " + std::to_string(a->size) + " " +
                                               std::to_string(b->size)});
    std::vector<std::filesystem::path> paths = std::move(a->paths);
    paths.insert(paths.end(), b->paths.begin(), b->paths.end());
    // std::unique drops only neighbouring duplicates, so the sort must come first: "/b", "/a"
    // joined with "/a", "/c" sorts to a, a, b, c and ends as a, b, c.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return ExternalData{std::move(paths), a->size};
  }
  // The order of these tests is the ranking, and asking the incoming side first makes the newer
  // one win: old Owned(5) with incoming Owned(6) gives Owned(6). Sizes are compared only between
  // two Externals.
  if (std::holds_alternative<OwnedData>(incoming)) return incoming;
  if (std::holds_alternative<OwnedData>(old)) return old;
  if (std::holds_alternative<InlineData<std::monostate>>(incoming)) return incoming;
  // What is left here is an old Inline location against an incoming External one.
  return old;
}

// Little-endian base-128 groups as the stored form writes them; a non-minimal form is accepted. At most
// `max_bytes` bytes, the last of which may carry at most `last_max`.
base::codec::Result<uint64_t> read_leb(base::codec::Reader& r, unsigned max_bytes, uint8_t last_max) {
  uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    // Both callers pass a cap below 0x80, so this also refuses a last byte that asks for another
    // one.
    if (i + 1 == max_bytes && *b > last_max) return std::unexpected(base::codec::CodecError::VarintOverflow);
    // Widened before the shift, which can reach 63 bits. A0 9C 01 gives 32 + (28 << 7) + (1 << 14)
    // = 20000.
    v |= uint64_t{*b & 0x7fu} << (7 * i);
    if (!(*b & 0x80)) return v;
  }
  return std::unexpected(base::codec::CodecError::VarintOverflow);
}
// Nine groups fill 63 bits, so the tenth byte can only add the top bit.
base::codec::Result<uint64_t> read_u64(base::codec::Reader& r) { return read_leb(r, 10, 0x01); }
// An index is read as a 32-bit number: four groups give 28 bits and the fifth byte adds at most
// four. The count is exclusive, so 3 admits 0, 1 and 2.
base::codec::Result<uint64_t> read_index(base::codec::Reader& r, uint64_t count) {
  auto v = read_leb(r, 5, 0x0F);
  if (!v) return v;
  if (*v >= count) return std::unexpected(base::codec::CodecError::BadVariant);
  return v;
}

// Used by both encode and decode_entry_state, so encode does not write a path whose bytes decoding
// would then refuse as text.
bool is_utf8(std::string_view s) {
  return vorn::is_valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace

SplitState split(EntryState state) {
  SplitState out;
  if (auto* p = state.as_partial()) {
    out.stored = StoredEntryState::partial(p->size);
    return out;
  }
  auto& c = std::get<Complete<hashweave::Bytes>>(state.state);
  // An engaged optional means the location is Inline, even if its bytes are empty; an unset one
  // means there is no inline row to write.
  if (auto* d = std::get_if<InlineData<hashweave::Bytes>>(&c.data_location)) out.inline_data = d->data;
  if (auto* o = std::get_if<InlineOutboard<hashweave::Bytes>>(&c.outboard_location)) out.inline_outboard = o->data;
  out.stored = strip(state);
  return out;
}

StoredEntryState strip(const EntryState& state) {
  if (auto* p = state.as_partial()) return StoredEntryState::partial(p->size);
  const auto& c = *state.as_complete();
  return StoredEntryState::complete(map_data(c.data_location, std::monostate{}),
                                    map_outboard(c.outboard_location, std::monostate{}));
}

// Undoes split. A stored Inline location keeps no length to compare with, so the caller must pass
// the bytes that belong to this very entry.
EntryState with_inline(StoredEntryState stored, hashweave::Bytes data, hashweave::Bytes outboard) {
  if (auto* p = stored.as_partial()) return EntryState::partial(p->size);
  const auto& c = *stored.as_complete();
  return EntryState::complete(map_data(c.data_location, std::move(data)),
                              map_outboard(c.outboard_location, std::move(outboard)));
}

std::expected<StoredEntryState, InconsistentState> union_states(StoredEntryState old, StoredEntryState incoming) {
  const Partial* op = old.as_partial();
  const Partial* np = incoming.as_partial();
  // A complete state replaces a partial one without comparing sizes: Partial 3 with Owned(9) gives
  // Owned(9).
  if (op && !np) return incoming;
  if (!op && np) return old;
  if (op && np) {
    if (op->size && np->size && *op->size != *np->size)
      return std::unexpected(InconsistentState{"validated size mismatch " + std::to_string(*op->size) + " " +
                                               std::to_string(*np->size)});
    // Any two known sizes are equal by now, so either will do; None with 7 gives 7.
    return StoredEntryState::partial(op->size ? op->size : np->size);
  }
  auto& oc = std::get<Complete<std::monostate>>(old.state);
  auto& nc = std::get<Complete<std::monostate>>(incoming.state);
  auto data = merge_data(std::move(oc.data_location), std::move(nc.data_location));
  if (!data) return std::unexpected(std::move(data.error()));
  // Only the data location was moved out of the old state, so its outboard location is still
  // intact here.
  return StoredEntryState::complete(std::move(*data), oc.outboard_location);
}

std::string fmt_short(const EntryState& state) {
  if (auto* p = state.as_partial()) return "Partial { size: " + debug_size(p->size) + " }";
  const auto& c = *state.as_complete();
  std::string data = std::visit(
      Overload{[](const InlineData<hashweave::Bytes>& d) {
                 // The fingerprint comes from where the buffer lies, not from what it holds, so
                 // equal bytes in two buffers can print differently and the text may change from
                 // run to run.
                 const auto addr = reinterpret_cast<uintptr_t>(d.data.data());
                 uint8_t bytes[8];
                 std::memcpy(bytes, &addr, sizeof addr < 8 ? sizeof addr : 8);
                 return "Inline(" + std::to_string(d.data.size()) + ", addr=" + symbol_string(bytes).str() + ")";
               },
               [](const OwnedData& d) { return "Owned(" + std::to_string(d.size) + ")"; },
               [](const ExternalData& d) {
                 return "External(" + debug_paths(d.paths) + ", " + std::to_string(d.size) + ")";
               }},
      c.data_location);
  // std::visit needs the same return type from each handler, hence the literals wrapped in
  // std::string.
  std::string outboard = std::visit(
      Overload{[](const InlineOutboard<hashweave::Bytes>& o) { return "Inline(" + std::to_string(o.data.size()) + ")"; },
               [](const OwnedOutboard&) { return std::string("Owned"); },
               [](const NotNeededOutboard&) { return std::string("NotNeeded"); }},
      c.outboard_location);
  return "Complete { data: " + data + ", outboard: " + outboard + " }";
}

std::string debug(const StoredEntryState& state) {
  if (auto* p = state.as_partial()) return "Partial { size: " + debug_size(p->size) + " }";
  const auto& c = *state.as_complete();
  std::string data = std::visit(
      Overload{[](const InlineData<std::monostate>&) { return std::string("Inline(())"); },
               [](const OwnedData& d) { return "Owned(" + std::to_string(d.size) + ")"; },
               [](const ExternalData& d) {
                 return "External(" + debug_paths(d.paths) + ", " + std::to_string(d.size) + ")";
               }},
      c.data_location);
  std::string outboard = std::visit(Overload{[](const InlineOutboard<std::monostate>&) { return std::string("Inline(())"); },
                                             [](const OwnedOutboard&) { return std::string("Owned"); },
                                             [](const NotNeededOutboard&) { return std::string("NotNeeded"); }},
                                    c.outboard_location);
  return "Complete { data_location: " + data + ", outboard_location: " + outboard + " }";
}

base::codec::Result<void> encode(base::codec::Writer& w, const StoredEntryState& state) {
  if (auto* p = state.as_partial()) {
    w.variant(1);
    w.byte(p->size ? 1 : 0);
    if (p->size) w.varint(*p->size);
    return {};
  }
  const auto& c = *state.as_complete();
  w.variant(0);
  // The alternative's position in the variant is what gets stored; reordering DataLocation would
  // change the meaning of entries already written.
  w.variant(c.data_location.index());
  if (auto* o = std::get_if<OwnedData>(&c.data_location)) w.varint(o->size);
  if (auto* e = std::get_if<ExternalData>(&c.data_location)) {
    w.varint(e->paths.size());
    for (const auto& p : e->paths) {
      const std::string s = p.string();
      // By now the writer already holds the start of the value, including the path count, so on
      // failure the caller must discard what was written.
      if (!is_utf8(s)) return std::unexpected(base::codec::CodecError::InvalidValue);
      w.str(s);
    }
    w.varint(e->size);
  }
  // The index is enough, as no outboard alternative has a field to store in this form.
  w.variant(c.outboard_location.index());
  return {};
}

base::codec::Result<StoredEntryState> decode_entry_state(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  auto kind = read_index(r, 2);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 1) {
    // A separate option byte tells an unknown size from a known size of 0.
    auto flag = r.boolean();
    if (!flag) return std::unexpected(flag.error());
    if (!*flag) return StoredEntryState::partial(std::nullopt);
    auto size = read_u64(r);
    if (!size) return std::unexpected(size.error());
    return StoredEntryState::partial(*size);
  }
  auto d = read_index(r, 3);
  if (!d) return std::unexpected(d.error());
  // Index 0 needs no branch below, because Inline is the starting value and has no fields to read.
  DataLocation<std::monostate> data = InlineData<std::monostate>{};
  if (*d == 1) {
    auto size = read_u64(r);
    if (!size) return std::unexpected(size.error());
    data = OwnedData{*size};
  } else if (*d == 2) {
    auto n = read_u64(r);
    if (!n) return std::unexpected(n.error());
    // Every path takes at least its length byte.
    if (*n > r.remaining()) return std::unexpected(base::codec::CodecError::LengthTooLarge);
    ExternalData e;
    // The count is no larger than the number of bytes left, which keeps a short input from asking
    // for a huge reservation.
    e.paths.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      auto len = read_u64(r);
      if (!len) return std::unexpected(len.error());
      // Compared at full width before the cast below; where size_t has 32 bits, a huge length
      // would otherwise be cut to a small one.
      if (*len > r.remaining()) return std::unexpected(base::codec::CodecError::UnexpectedEnd);
      auto raw = r.raw(static_cast<size_t>(*len));
      if (!raw) return std::unexpected(raw.error());
      std::string s(reinterpret_cast<const char*>(raw->data()), raw->size());
      if (!is_utf8(s)) return std::unexpected(base::codec::CodecError::InvalidValue);
      // Paths keep their stored order and any duplicates; sorting and joining happen only in
      // merge_data.
      e.paths.emplace_back(std::move(s));
    }
    auto size = read_u64(r);
    if (!size) return std::unexpected(size.error());
    e.size = *size;
    data = std::move(e);
  }
  auto o = read_index(r, 3);
  if (!o) return std::unexpected(o.error());
  OutboardLocation<std::monostate> outboard = InlineOutboard<std::monostate>{};
  if (*o == 1) outboard = OwnedOutboard{};
  if (*o == 2) outboard = NotNeededOutboard{};
  return StoredEntryState::complete(std::move(data), outboard);
}

uint64_t raw_outboard_size(uint64_t size) {
  constexpr uint64_t kGroup = 16384;
  // Rounds up without adding to size first, which could wrap near the top of the range.
  const uint64_t groups = size / kGroup + (size % kGroup ? 1 : 0);
  // The first case also covers size 0, where groups - 1 would wrap. 49153 bytes make 4 groups and
  // so 192 bytes.
  return groups <= 1 ? 0 : 64 * (groups - 1);
}

}  // namespace pemu::blobs::store::fs
