// The reply and update items of store requests, with debug forms and the compact serialised form (variant
// index, then payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.hpp"
#include "hashweave/stream.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::api::proto {

// An import's progress: copied bytes, the size, the copy's end, hashing progress, then the temp tag or failure.
struct AddProgressItem {
  struct Copied {
    uint64_t offset;
  };
  struct Size {
    uint64_t size;
  };
  struct CopyFinished {};
  struct OutboardHashed {
    uint64_t offset;
  };
  struct Finished {
    TempTag tag;
  };  // written as its HashAndFormat, read back without a release link
  struct Failed {
    IoError error;
  };  // a bare I/O error: kind code and message
  std::variant<Copied, Size, CopyFinished, OutboardHashed, Finished, Failed> item;
};

// A byte-range export's items.
struct ExportRangesItem {
  struct Size {
    uint64_t size;
  };
  struct Failed {
    Error error;
  };
  std::variant<Size, hashweave::Leaf, Failed> item;
};

// How much of a blob the store holds.
struct BlobStatus {
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Partial {
    std::optional<uint64_t> size;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Complete {
    uint64_t size;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  std::variant<NotFound, Partial, Complete> status;
  friend bool operator==(const BlobStatus&, const BlobStatus&) = default;
};

// One element of a tag listing.
struct TagInfo {
  Tag name;
  HashAndFormat value;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

// A path export's progress.
struct ExportProgressItem {
  struct Size {
    uint64_t size;
  };
  struct CopyProgress {
    uint64_t offset;
  };
  struct Done {};
  struct Failed {
    IoError error;
  };
  std::variant<Size, CopyProgress, Done, Failed> item;
};

// What a batch client tells the store: release one hold on a value.
struct BatchResponse {
  struct Drop {
    HashAndFormat value;
  };
  std::variant<Drop> item;
};

// The content of a byte-stream import, piece by piece, then its end.
struct ImportByteStreamUpdate {
  struct Bytes {
    hashweave::Bytes data;
  };
  struct Done {};
  std::variant<Bytes, Done> item;
};

// A bare I/O error: its kind code in one byte, then its message.
void encode_io(base::codec::Writer& w, const IoError& e);
base::codec::Result<IoError> decode_io(base::codec::Reader& r);

std::string debug(const AddProgressItem& i);
std::string debug(const ExportRangesItem& i);
std::string debug(const BlobStatus& s);
std::string debug(const TagInfo& t);

void encode(base::codec::Writer& w, const AddProgressItem& i);
void encode(base::codec::Writer& w, const ExportRangesItem& i);
void encode(base::codec::Writer& w, const BlobStatus& s);
void encode(base::codec::Writer& w, const TagInfo& t);
void encode(base::codec::Writer& w, const ExportProgressItem& i);
void encode(base::codec::Writer& w, const BatchResponse& i);
void encode(base::codec::Writer& w, const ImportByteStreamUpdate& i);
base::codec::Result<AddProgressItem> decode_add_progress(base::codec::Reader& r);
base::codec::Result<ExportRangesItem> decode_export_ranges(base::codec::Reader& r);
base::codec::Result<BlobStatus> decode_blob_status(base::codec::Reader& r);
base::codec::Result<TagInfo> decode_tag_info(base::codec::Reader& r);
base::codec::Result<ExportProgressItem> decode_export_progress(base::codec::Reader& r);
base::codec::Result<BatchResponse> decode_batch_response(base::codec::Reader& r);
base::codec::Result<ImportByteStreamUpdate> decode_import_byte_stream_update(base::codec::Reader& r);

}  // namespace pemu::blobs::api::proto
