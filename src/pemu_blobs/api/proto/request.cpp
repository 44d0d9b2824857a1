// Request records: debug forms and the compact serialised form.
#include "pemu_blobs/api/proto/request.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace pemu::blobs::api::proto {

namespace codec = base::codec;
using codec::CodecError;

std::string Scope::debug() const { return value == 0 ? "Global" : fmt::format("Scope({})", value); }

// Whatever is not Copy prints as TryReference, so a third mode would need its own branch here as
// well as a higher limit in get_mode.
std::string_view debug(ExportMode m) { return m == ExportMode::Copy ? "Copy" : "TryReference"; }

// Writes the count first, then each boundary as a varint: the range 2..5 becomes 02 02 05, and an
// empty set is the single count 0. The order isn't checked here, so callers must pass strictly
// increasing values or decode_boundaries will refuse the result.
void encode_boundaries(codec::Writer& w, std::span<const uint64_t> b) {
  w.varint(b.size());
  for (uint64_t x : b) w.varint(x);
}

codec::Result<std::vector<uint64_t>> decode_boundaries(codec::Reader& r) {
  // The argument is the least number of bytes one element can take. A varint needs at least one,
  // so a count larger than the input could hold is refused before anything is reserved.
  auto n = r.count(1);
  if (!n) return std::unexpected(n.error());
  std::vector<uint64_t> b;
  b.reserve(*n);  // bounded by the remaining input
  for (size_t i = 0; i < *n; ++i) {
    auto x = r.varint();
    if (!x) return std::unexpected(x.error());
    // Equal neighbours are refused as well as falling ones, so 5, 5 fails just as 5, 4 does. The
    // empty check lets the first boundary be anything, including 0.
    if (!b.empty() && *x <= b.back())
      return std::unexpected(CodecError(CodecError::BadVariant, "boundaries out of order"));
    b.push_back(*x);
  }
  return b;
}

namespace {

// --- field forms ----------------------------------------------------------------------------------------------

std::string hex_list(const std::vector<Hash>& hs) {
  std::string s = "[";
  for (size_t i = 0; i < hs.size(); ++i) s += (i ? ", " : "") + hs[i].debug();
  return s + "]";
}

std::string opt_tag(const std::optional<Tag>& t) { return t ? "Some(" + t->debug() + ")" : "None"; }

// Boundaries pair up as start and exclusive end. An odd count leaves the last start without an
// end, which prints as an open range: 0, 100, 2000 gives "{0..100, 2000..}", and no boundaries
// give "{}".
std::string bounds_debug(std::span<const uint64_t> b) {
  std::string s = "{";
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i) s += ", ";
    // The test on i + 1 keeps the read of b[i + 1] inside the span when the last range is open.
    s += i + 1 < b.size() ? fmt::format("{}..{}", b[i], b[i + 1]) : fmt::format("{}..", b[i]);
  }
  return s + "}";
}

std::string_view fmt_name(BlobFormat f) { return pemu::blobs::debug(f); }

void put_bool(codec::Writer& w, bool b) { w.byte(b ? 1 : 0); }
codec::Result<bool> get_bool(codec::Reader& r) { return r.boolean(); }

// One presence byte, then the tag only if there is one. An absent tag therefore costs a single 0
// byte, and get_opt_tag must read in the same order.
void put_opt_tag(codec::Writer& w, const std::optional<Tag>& t) {
  w.byte(t ? 1 : 0);
  if (t) t->encode(w);
}
codec::Result<std::optional<Tag>> get_opt_tag(codec::Reader& r) {
  auto present = r.boolean();
  if (!present) return std::unexpected(present.error());
  // Absence is a successful result holding an empty optional, which keeps it apart from the error
  // returns around it.
  if (!*present) return std::optional<Tag>();
  auto t = Tag::decode(r);
  if (!t) return std::unexpected(t.error());
  return std::optional<Tag>(*t);
}

// The one field writer that can fail, and the reason write_checked and encode return a Result. The
// check comes before the write, so a refused path adds nothing to the writer.
codec::Result<void> put_path(codec::Writer& w, const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!base::is_valid_utf8(s)) return std::unexpected(CodecError(CodecError::BadVariant, "path is not UTF-8"));
  w.str(s);
  return {};
}
// Reads the raw bytes and checks them itself, so a bad path gives the same error text on decoding
// as put_path gives on encoding.
codec::Result<std::filesystem::path> get_path(codec::Reader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  if (!base::is_valid_utf8(*b)) return std::unexpected(CodecError(CodecError::BadVariant, "path is not UTF-8"));
  return std::filesystem::path(std::string(b->begin(), b->end()));
}

codec::Result<ExportMode> get_mode(codec::Reader& r) {
  // The limit of 2 is the number of ExportMode values. It is what makes the cast below valid, so
  // it has to grow together with the enum.
  auto v = r.variant(2);
  if (!v) return std::unexpected(v.error());
  return static_cast<ExportMode>(*v);
}

// Any varint is a valid scope; whether the scope exists is not a question for the decoder.
codec::Result<Scope> get_scope(codec::Reader& r) {
  auto v = r.varint();
  if (!v) return std::unexpected(v.error());
  return Scope{*v};
}

// Unwraps a field read or returns its error from the enclosing function.
#define DC_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// --- per record -----------------------------------------------------------------------------------------------

template <class T>
constexpr std::string_view name_of();
// The name_of template above has no body, so a record left out of the list below cannot be used by
// debug(). The # operator turns the type's name into the text, which means that renaming a record
// changes its debug form.
#define DC_NAME(T)                          \
  template <>                               \
  constexpr std::string_view name_of<T>() { \
    return #T;                              \
  }
DC_NAME(ListRequest)
DC_NAME(BatchRequest) DC_NAME(BlobDeleteRequest) DC_NAME(ImportWeaveRequest) DC_NAME(ExportWeaveRequest)
    DC_NAME(ExportRangesRequest) DC_NAME(ObserveRequest) DC_NAME(BlobStatusRequest) DC_NAME(ImportBytesRequest)
        DC_NAME(ImportByteStreamRequest) DC_NAME(ImportPathRequest) DC_NAME(ExportPathRequest) DC_NAME(ListTagsRequest)
            DC_NAME(SetTagRequest) DC_NAME(DeleteTagsRequest) DC_NAME(RenameTagRequest) DC_NAME(CreateTagRequest)
                DC_NAME(ListTempTagsRequest) DC_NAME(CreateTempTagRequest) DC_NAME(SyncDbRequest)
                    DC_NAME(WaitIdleRequest) DC_NAME(ShutdownRequest) DC_NAME(ClearProtectedRequest)
#undef DC_NAME

    // The braced fields of a record's debug form; empty for the fieldless records.
    std::string fields(const BlobDeleteRequest& q) {
  return fmt::format("hashes: {}, force: {}", hex_list(q.hashes), q.force);
}
std::string fields(const ImportWeaveRequest& q) { return fmt::format("hash: {}, size: {}", q.hash.debug(), q.size); }
std::string fields(const ExportWeaveRequest& q) {
  return fmt::format("hash: {}, ranges: {}", q.hash.debug(), q.ranges.debug());
}
// These are byte boundaries held in a plain vector, so they print through bounds_debug, while
// ExportWeaveRequest relies on the debug form of its ChunkRanges.
std::string fields(const ExportRangesRequest& q) {
  return fmt::format("hash: {}, ranges: {}", q.hash.debug(), bounds_debug(q.ranges));
}
std::string fields(const ObserveRequest& q) { return "hash: " + q.hash.debug(); }
std::string fields(const BlobStatusRequest& q) { return "hash: " + q.hash.debug(); }
// Shows the length of the data instead of its content, so a large import stays one short line in a
// log.
std::string fields(const ImportBytesRequest& q) {
  return fmt::format("data: {}, format: {}, scope: {}", q.data.size(), fmt_name(q.format), q.scope.debug());
}
std::string fields(const ImportByteStreamRequest& q) {
  return fmt::format("format: {}, scope: {}", fmt_name(q.format), q.scope.debug());
}
std::string fields(const ImportPathRequest& q) {
  return fmt::format("path: \"{}\", mode: {}, format: {}, scope: {}", q.path.string(), debug(q.mode),
                     fmt_name(q.format), q.scope.debug());
}
std::string fields(const ExportPathRequest& q) {
  return fmt::format("hash: {}, mode: {}, target: \"{}\"", q.hash.debug(), debug(q.mode), q.target.string());
}
std::string fields(const ListTagsRequest& q) {
  return fmt::format("hash_seq: {}, raw: {}, from: {}, to: {}", q.hash_seq, q.raw, opt_tag(q.from), opt_tag(q.to));
}
std::string fields(const SetTagRequest& q) {
  return fmt::format("name: {}, value: {}", q.name.debug(), q.value.debug());
}
std::string fields(const DeleteTagsRequest& q) {
  return fmt::format("from: {}, to: {}", opt_tag(q.from), opt_tag(q.to));
}
std::string fields(const RenameTagRequest& q) { return fmt::format("from: {}, to: {}", q.from.debug(), q.to.debug()); }
std::string fields(const CreateTagRequest& q) { return "value: " + q.value.debug(); }
std::string fields(const CreateTempTagRequest& q) {
  return fmt::format("scope: {}, value: {}", q.scope.debug(), q.value.debug());
}
// Fallback for records without fields; a non-template overload wins over it whenever one matches.
// The empty string tells debug() to print the bare name, so a new record that has fields but no
// overload would lose them from its debug form without a compile error.
template <class T>
std::string fields(const T&) {
  return {};
}

// The write overloads fix the field order on the wire, and the read specialisation of the same
// record must follow it exactly, since nothing in the bytes names a field.
void write(codec::Writer& w, const BlobDeleteRequest& q) {
  w.varint(q.hashes.size());
  for (const Hash& h : q.hashes) h.encode(w);
  put_bool(w, q.force);
}
void write(codec::Writer& w, const ImportWeaveRequest& q) {
  q.hash.encode(w);
  w.varint(q.size);
}
void write(codec::Writer& w, const ExportWeaveRequest& q) {
  q.hash.encode(w);
  encode_boundaries(w, q.ranges.boundaries());
}
void write(codec::Writer& w, const ExportRangesRequest& q) {
  q.hash.encode(w);
  encode_boundaries(w, q.ranges);
}
void write(codec::Writer& w, const ObserveRequest& q) { q.hash.encode(w); }
void write(codec::Writer& w, const BlobStatusRequest& q) { q.hash.encode(w); }
// The data goes first with its length in front, which lets the reader find where the format and
// scope begin.
void write(codec::Writer& w, const ImportBytesRequest& q) {
  w.bytes(q.data.span());
  encode(w, q.format);
  w.varint(q.scope.value);
}
void write(codec::Writer& w, const ImportByteStreamRequest& q) {
  encode(w, q.format);
  w.varint(q.scope.value);
}
// Both flags are single bytes, followed by the two optional tags. With hash_seq set, from "x" and
// no upper tag, the payload is 01 00 01 01 'x' 00.
void write(codec::Writer& w, const ListTagsRequest& q) {
  put_bool(w, q.hash_seq);
  put_bool(w, q.raw);
  put_opt_tag(w, q.from);
  put_opt_tag(w, q.to);
}
void write(codec::Writer& w, const SetTagRequest& q) {
  q.name.encode(w);
  q.value.encode(w);
}
void write(codec::Writer& w, const DeleteTagsRequest& q) {
  put_opt_tag(w, q.from);
  put_opt_tag(w, q.to);
}
void write(codec::Writer& w, const RenameTagRequest& q) {
  q.from.encode(w);
  q.to.encode(w);
}
void write(codec::Writer& w, const CreateTagRequest& q) { q.value.encode(w); }
void write(codec::Writer& w, const CreateTempTagRequest& q) {
  w.varint(q.scope.value);
  q.value.encode(w);
}
// Writes nothing, which is right for a fieldless record. A record with fields that has no overload
// above would also end up here and lose its payload silently.
template <class T>
void write(codec::Writer&, const T&) {}

// Path requests go through write_checked directly because put_path can fail, whereas the plain
// write overloads return nothing.
codec::Result<void> write_checked(codec::Writer& w, const ImportPathRequest& q) {
  if (auto p = put_path(w, q.path); !p) return p;
  w.variant(static_cast<uint64_t>(q.mode));
  encode(w, q.format);
  w.varint(q.scope.value);
  return {};
}
// The hash and mode are already in the writer when put_path fails. That does no harm because
// encode passes a scratch writer and drops it on error.
codec::Result<void> write_checked(codec::Writer& w, const ExportPathRequest& q) {
  q.hash.encode(w);
  w.variant(static_cast<uint64_t>(q.mode));
  return put_path(w, q.target);
}
// Adapts the records that cannot fail to the same signature. New write overloads must be declared
// above this template: they sit in the unnamed namespace, which argument-dependent lookup does not
// search, so a later one would be passed over for the empty template.
template <class T>
codec::Result<void> write_checked(codec::Writer& w, const T& q) {
  write(w, q);
  return {};
}

// The default reader consumes nothing and returns a default record. A record with fields needs a
// specialisation below and before read_index, otherwise its payload would be left unread in the
// input.
template <class T>
codec::Result<Request> read(codec::Reader&) {
  return Request(T{});  // the fieldless records
}
template <>
codec::Result<Request> read<BlobDeleteRequest>(codec::Reader& r) {
  // Passing the size of a hash lets count refuse a number of hashes that the remaining input
  // cannot hold, which bounds the reserve below.
  DC_TRY(n, r.count(Hash::kSize));
  BlobDeleteRequest q;
  q.hashes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    DC_TRY(h, Hash::decode(r));
    q.hashes.push_back(h);
  }
  DC_TRY(force, get_bool(r));
  q.force = force;
  return q;
}
template <>
codec::Result<Request> read<ImportWeaveRequest>(codec::Reader& r) {
  DC_TRY(h, Hash::decode(r));
  DC_TRY(size, r.varint());
  // Zero is refused here so that a decoded request keeps the rule stated on the size field.
  if (size == 0) return std::unexpected(CodecError(codec::CodecErrorKind::BadVariant, "size is never 0"));
  return ImportWeaveRequest{h, size};
}
template <>
codec::Result<Request> read<ExportWeaveRequest>(codec::Reader& r) {
  DC_TRY(h, Hash::decode(r));
  DC_TRY(b, decode_boundaries(r));
  // The result is dereferenced without a check because decode_boundaries has already refused
  // boundaries that are not strictly increasing. Loosening that check would break this line.
  return ExportWeaveRequest{h, *hashweave::ChunkRanges::from_boundaries(b)};
}
template <>
codec::Result<Request> read<ExportRangesRequest>(codec::Reader& r) {
  DC_TRY(h, Hash::decode(r));
  DC_TRY(b, decode_boundaries(r));
  // Keeps the boundaries as plain numbers, since these count bytes and not chunks.
  return ExportRangesRequest{h, std::move(b)};
}
template <>
codec::Result<Request> read<ObserveRequest>(codec::Reader& r) {
  DC_TRY(h, Hash::decode(r));
  return ObserveRequest{h};
}
template <>
codec::Result<Request> read<BlobStatusRequest>(codec::Reader& r) {
  DC_TRY(h, Hash::decode(r));
  return BlobStatusRequest{h};
}
template <>
codec::Result<Request> read<ImportBytesRequest>(codec::Reader& r) {
  DC_TRY(data, r.bytes());
  DC_TRY(format, decode_blob_format(r));
  DC_TRY(scope, get_scope(r));
  // The fields are given by position, so this order follows the struct declaration and not only
  // the wire.
  return ImportBytesRequest{hashweave::Bytes::copy_from(data), format, scope};
}
template <>
codec::Result<Request> read<ImportByteStreamRequest>(codec::Reader& r) {
  DC_TRY(format, decode_blob_format(r));
  DC_TRY(scope, get_scope(r));
  return ImportByteStreamRequest{format, scope};
}
template <>
codec::Result<Request> read<ImportPathRequest>(codec::Reader& r) {
  DC_TRY(path, get_path(r));
  DC_TRY(mode, get_mode(r));
  DC_TRY(format, decode_blob_format(r));
  DC_TRY(scope, get_scope(r));
  return ImportPathRequest{std::move(path), mode, format, scope};
}
template <>
codec::Result<Request> read<ExportPathRequest>(codec::Reader& r) {
  // The order is hash, mode, target, unlike ImportPathRequest, where the path comes before the
  // mode.
  DC_TRY(h, Hash::decode(r));
  DC_TRY(mode, get_mode(r));
  DC_TRY(target, get_path(r));
  return ExportPathRequest{h, mode, std::move(target)};
}
template <>
codec::Result<Request> read<ListTagsRequest>(codec::Reader& r) {
  DC_TRY(hash_seq, get_bool(r));
  DC_TRY(raw, get_bool(r));
  DC_TRY(from, get_opt_tag(r));
  DC_TRY(to, get_opt_tag(r));
  // Two bools and two optional tags stand side by side here, so swapping either pair would still
  // compile and quietly change the meaning.
  return ListTagsRequest{hash_seq, raw, std::move(from), std::move(to)};
}
template <>
codec::Result<Request> read<SetTagRequest>(codec::Reader& r) {
  DC_TRY(name, Tag::decode(r));
  DC_TRY(value, HashAndFormat::decode(r));
  return SetTagRequest{std::move(name), value};
}
template <>
codec::Result<Request> read<DeleteTagsRequest>(codec::Reader& r) {
  DC_TRY(from, get_opt_tag(r));
  DC_TRY(to, get_opt_tag(r));
  return DeleteTagsRequest{std::move(from), std::move(to)};
}
template <>
codec::Result<Request> read<RenameTagRequest>(codec::Reader& r) {
  DC_TRY(from, Tag::decode(r));
  DC_TRY(to, Tag::decode(r));
  return RenameTagRequest{std::move(from), std::move(to)};
}
template <>
codec::Result<Request> read<CreateTagRequest>(codec::Reader& r) {
  DC_TRY(value, HashAndFormat::decode(r));
  return CreateTagRequest{value};
}
template <>
codec::Result<Request> read<CreateTempTagRequest>(codec::Reader& r) {
  DC_TRY(scope, get_scope(r));
  DC_TRY(value, HashAndFormat::decode(r));
  return CreateTempTagRequest{scope, value};
}

template <size_t... I>
codec::Result<Request> read_index(size_t index, codec::Reader& r, std::index_sequence<I...>) {
  // Starts out as an error, so an index that matches no alternative comes back as BadVariant.
  codec::Result<Request> out = std::unexpected(CodecError(codec::CodecErrorKind::BadVariant));
  ((index == I ? (out = read<std::variant_alternative_t<I, Request>>(r), true) : false) || ...);
  return out;
}

}  // namespace

std::string debug(const Request& r) {
  return std::visit(
      [](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        // Picks the overload for the record's own type; an empty result means there are no braces
        // to print.
        const std::string f = fields(q);
        if (f.empty()) return std::string(name_of<T>());
        // Import of bytes is the one record whose debug name drops the "Request" suffix.
        const std::string_view name = std::is_same_v<T, ImportBytesRequest> ? "ImportBytes" : name_of<T>();
        return fmt::format("{} {{ {} }}", name, f);
      },
      r);
}

codec::Result<void> encode(codec::Writer& w, const Request& r) {
  // The payload is built in a scratch writer first. If a path is refused, the function returns
  // before touching w, so the caller's output never holds an index without its record.
  codec::Writer body;
  auto done = std::visit([&](const auto& q) { return write_checked(body, q); }, r);
  if (!done) return done;
  // The index must come before the payload, because decode_request needs it to choose the reader.
  w.variant(r.index());
  w.raw(body.buf());
  return {};
}

// Reads one request and leaves the reader just after it. Bytes that follow are not an error here;
// a caller that expects a single request has to check that the reader is empty.
codec::Result<Request> decode_request(codec::Reader& r) {
  // The limit follows the size of the variant, so a new record is accepted without a change here.
  // With 23 records the highest valid index is 22, and 23 fails.
  auto index = r.variant(std::variant_size_v<Request>);
  if (!index) return std::unexpected(index.error());
  return read_index(*index, r, std::make_index_sequence<std::variant_size_v<Request>>());
}

}  // namespace pemu::blobs::api::proto

#undef DC_TRY
