// The store request protocol: the 23 request records in their fixed order, the scopes and export modes they
// use, with debug forms and the compact serialised form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "hashweave/io.hpp"
#include "hashweave/ranges.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::api::proto {

// A temporary-tag scope; 0 is the global scope. Debug "Global" or "Scope(7)", display the number.
struct Scope {
  // Written as a varint wherever a request carries a scope, so small scope numbers take one byte.
  uint64_t value = 0;
  static constexpr Scope global() { return Scope{0}; }
  std::string debug() const;
  std::string to_string() const { return std::to_string(value); }
  friend bool operator==(Scope, Scope) = default;
};

// The numbers are the serialised form: encoding casts the mode to its index and decoding casts it
// back. Existing values must keep their numbers.
enum class ExportMode : uint8_t { Copy = 0, TryReference = 1 };
std::string_view debug(ExportMode m);

// A record without fields serialises to its variant index alone. The equality operator is still
// needed, as comparing two Request values requires it of every alternative.
struct ListRequest {
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};
struct BatchRequest {
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};
// The hashes are written as a count and then one after another, followed by the force flag. An
// empty list is valid: with force set the whole request is 02 00 01.
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
  friend bool operator==(const BlobDeleteRequest&, const BlobDeleteRequest&) = default;
};
// The default of 1 keeps even a default-built request acceptable to the decoder, which refuses a
// size of 0.
struct ImportWeaveRequest {
  Hash hash;
  uint64_t size = 1;  // never 0
  friend bool operator==(const ImportWeaveRequest&, const ImportWeaveRequest&) = default;
};
// The ranges count chunks, not bytes; they travel as the boundaries of the set.
struct ExportWeaveRequest {
  Hash hash;
  hashweave::ChunkRanges ranges;
  friend bool operator==(const ExportWeaveRequest&, const ExportWeaveRequest&) = default;
};
struct ExportRangesRequest {
  Hash hash;
  // Read in pairs of start and exclusive end. An odd count leaves the last range open, so 0, 100,
  // 2000 means bytes 0 to 99 and everything from 2000 on.
  std::vector<uint64_t> ranges;  // byte range boundaries, strictly increasing
  friend bool operator==(const ExportRangesRequest&, const ExportRangesRequest&) = default;
};
struct ObserveRequest {
  Hash hash;
  friend bool operator==(const ObserveRequest&, const ObserveRequest&) = default;
};
struct BlobStatusRequest {
  Hash hash;
  friend bool operator==(const BlobStatusRequest&, const BlobStatusRequest&) = default;
};
// The whole content travels inside the request, length first. ImportByteStreamRequest has the same
// format and scope but no data.
struct ImportBytesRequest {
  hashweave::Bytes data;
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
  friend bool operator==(const ImportBytesRequest&, const ImportBytesRequest&) = default;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
  friend bool operator==(const ImportByteStreamRequest&, const ImportByteStreamRequest&) = default;
};
// The path must be valid UTF-8 to be serialised, although the struct itself accepts any path.
// Encoding and decoding both check it.
struct ImportPathRequest {
  std::filesystem::path path;
  ExportMode mode = ExportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
  friend bool operator==(const ImportPathRequest&, const ImportPathRequest&) = default;
};
// The target follows the same UTF-8 rule as an import path.
struct ExportPathRequest {
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::filesystem::path target;
  friend bool operator==(const ExportPathRequest&, const ExportPathRequest&) = default;
};
// The decoder fills these fields by position, and neighbours share a type, so changing their order
// here would still compile while swapping their values.
struct ListTagsRequest {
  bool hash_seq = false;
  bool raw = false;
  // An empty optional is sent as a single 0 byte and is distinct from a tag that is present but
  // has no characters.
  std::optional<Tag> from;
  std::optional<Tag> to;
  friend bool operator==(const ListTagsRequest&, const ListTagsRequest&) = default;
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
  friend bool operator==(const SetTagRequest&, const SetTagRequest&) = default;
};
// Each bound can be absent on its own, and both absent is a valid request in the serialised form.
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
  friend bool operator==(const DeleteTagsRequest&, const DeleteTagsRequest&) = default;
};
// Both tags are required, so they are written without the presence byte that DeleteTagsRequest
// uses for its tags of the same names.
struct RenameTagRequest {
  Tag from;
  Tag to;
  friend bool operator==(const RenameTagRequest&, const RenameTagRequest&) = default;
};
struct CreateTagRequest {
  HashAndFormat value;
  friend bool operator==(const CreateTagRequest&, const CreateTagRequest&) = default;
};
struct ListTempTagsRequest {
  friend bool operator==(const ListTempTagsRequest&, const ListTempTagsRequest&) = default;
};
// On the wire the scope comes first, then the hash and format; for scope 7 the request starts with
// 12 07.
struct CreateTempTagRequest {
  Scope scope;
  HashAndFormat value;
  friend bool operator==(const CreateTempTagRequest&, const CreateTempTagRequest&) = default;
};
struct SyncDbRequest {
  friend bool operator==(const SyncDbRequest&, const SyncDbRequest&) = default;
};
struct WaitIdleRequest {
  friend bool operator==(const WaitIdleRequest&, const WaitIdleRequest&) = default;
};
struct ShutdownRequest {
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};
struct ClearProtectedRequest {
  friend bool operator==(const ClearProtectedRequest&, const ClearProtectedRequest&) = default;
};

// The variant index is the position here and the first byte of the serialised form.
using Request =
    std::variant<ListRequest, BatchRequest, BlobDeleteRequest, ImportWeaveRequest, ExportWeaveRequest,
                 ExportRangesRequest, ObserveRequest, BlobStatusRequest, ImportBytesRequest, ImportByteStreamRequest,
                 ImportPathRequest, ExportPathRequest, ListTagsRequest, SetTagRequest, DeleteTagsRequest,
                 RenameTagRequest, CreateTagRequest, ListTempTagsRequest, CreateTempTagRequest, SyncDbRequest,
                 WaitIdleRequest, ShutdownRequest, ClearProtectedRequest>;

// "ListRequest", "SetTagRequest { name: Tag(b\"a\"), value: (..., Raw) }"; ImportBytes shows its byte count.
std::string debug(const Request& r);
// Fails only for a path that is not UTF-8.
base::codec::Result<void> encode(base::codec::Writer& w, const Request& r);
// Fails on an unknown index, on input that ends early and on field values that break a record's
// rules. Input after the request is left in the reader.
base::codec::Result<Request> decode_request(base::codec::Reader& r);

// Shared field forms: a chunk or byte range set as a counted list of strictly increasing boundaries.
void encode_boundaries(base::codec::Writer& w, std::span<const uint64_t> b);
// Refuses equal or falling boundaries, so callers can rely on a strictly increasing list. An empty
// list is valid.
base::codec::Result<std::vector<uint64_t>> decode_boundaries(base::codec::Reader& r);

}  // namespace pemu::blobs::api::proto
