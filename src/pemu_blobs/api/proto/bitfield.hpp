// How much of one blob a store holds: its verified chunks and its size as far as known, with the merge rules
// the store, the provider and the fetching side share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.hpp"
#include "hashweave/ranges.hpp"

namespace pemu::blobs::api::proto {

using hashweave::ChunkNum;
using hashweave::ChunkRanges;

// The summary `update` reports. complete implies validated.
struct BitfieldStatus {
  bool complete = false;
  std::optional<uint64_t> validated;  // the size, when the last chunk is present
  friend bool operator==(const BitfieldStatus&, const BitfieldStatus&) = default;
};

// What `update` did.
struct BitfieldChange {
  struct Unchanged {
    BitfieldStatus status;
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  struct Changed {
    BitfieldStatus status;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct StatusChanged {
    BitfieldStatus before, after;
    friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
  };
  std::variant<Unchanged, Changed, StatusChanged> change;
  friend bool operator==(const BitfieldChange&, const BitfieldChange&) = default;
};

// The last chunk of a non-zero size is among the ranges.
bool is_validated(uint64_t size, const ChunkRanges& ranges);

// Present, verified chunks and the size the data that produced them claims (0 when none was seen). Always in
// canonical form: complete means all chunks; validated but incomplete means open from the last chunk.
class Bitfield {
 public:
  Bitfield() = default;
  // The canonical bitfield of these ranges and size.
  static Bitfield make(ChunkRanges ranges, uint64_t size);
  static Bitfield complete(uint64_t size) { return make(ChunkRanges::all(), size); }
  static Bitfield empty() { return {}; }

  uint64_t size() const { return size_; }
  const ChunkRanges& ranges() const { return ranges_; }
  bool is_complete() const;
  bool is_validated() const;
  BitfieldStatus status() const;
  // Bytes present below the size.
  uint64_t total_bytes() const;
  bool is_empty() const { return size_ == 0 && ranges_.is_empty(); }

  // The union of both ranges with the size of the one whose ranges reach further.
  static Bitfield combine(Bitfield a, Bitfield b);
  // Merges `update` in; leaves this value untouched when nothing changes.
  BitfieldChange update(const Bitfield& update);
  // The chosen size and the chunks held by exactly one of the two (not canonicalised): XOR it with this
  // bitfield's ranges to obtain that's.
  Bitfield diff(const Bitfield& that) const;

  // One counted sequence of varints: the size, then the boundaries.
  void encode(base::codec::Writer& w) const;
  // An empty sequence or boundaries that do not increase strictly are refused.
  static base::codec::Result<Bitfield> decode(base::codec::Reader& r);

  std::string debug() const;  // Bitfield { size: 5000, ranges: {0..1, 4..} }
  friend bool operator==(const Bitfield&, const Bitfield&) = default;

 private:
  Bitfield(uint64_t size, ChunkRanges ranges) : size_(size), ranges_(std::move(ranges)) {}
  uint64_t size_ = 0;
  ChunkRanges ranges_;
};

}  // namespace pemu::blobs::api::proto
