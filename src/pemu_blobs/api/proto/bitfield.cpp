// Bitfield: canonical form, merging, differences and the serialised form.
#include "pemu_blobs/api/proto/bitfield.hpp"

#include <fmt/format.h>

namespace pemu::blobs::api::proto {

namespace codec = base::codec;

namespace {

// The upper bound of a set: none when it is open; 0 for the empty set.
std::optional<uint64_t> upper_bound(const ChunkRanges& r) {
  // Boundaries alternate start, end, start, so an odd count means that the last range never
  // closes. {0..1, 4..} is held as 0, 1, 4.
  const auto b = r.boundaries();
  if (b.size() % 2 == 1) return std::nullopt;
  return b.empty() ? 0 : b.back();
}

// The size of whichever bitfield's ranges reach further; on a tie, the larger size.
uint64_t choose_size(const Bitfield& a, const Bitfield& b) {
  const std::optional<uint64_t> ua = upper_bound(a.ranges()), ub = upper_bound(b.ranges());
  if (ua && ub) {
    // Both sets are bounded here, so the larger end wins even if its size is the smaller one.
    if (*ua != *ub) return *ua > *ub ? a.size() : b.size();
    return std::max(a.size(), b.size());
  }
  // Only b is open here, and an open set outreaches a bounded one.
  if (ua) return b.size();
  if (ub) return a.size();
  return std::max(a.size(), b.size());
}

// Whether [0, n) lies within the ranges.
bool covers_prefix(const ChunkRanges& r, uint64_t n) {
  // Boundaries rise strictly, so chunk n - 1 can be joined to chunk 0 only by the first range;
  // later ranges need no look.
  const auto b = r.boundaries();
  return !b.empty() && b[0] == 0 && (b.size() == 1 || b[1] >= n);
}

}  // namespace

bool is_validated(uint64_t size, const ChunkRanges& ranges) {
  // Needs a non-zero size, which the member function ensures by answering for zero itself. For
  // 5000 bytes, five chunks, this asks for chunk 4.
  return ranges.contains(ChunkNum(ChunkNum::chunks(size).value - 1));
}

Bitfield Bitfield::make(ChunkRanges ranges, uint64_t size) {
  if (size == 0) return Bitfield(size, std::move(ranges));
  const uint64_t n = ChunkNum::chunks(size).value;
  if (covers_prefix(ranges, n)) return Bitfield(size, ChunkRanges::all());
  // Nothing exists past the last chunk, so holding it counts as holding all that follow: size 5000
  // with 4..5 becomes 4.. and so wins in choose_size against bounded sets.
  if (ranges.contains(ChunkNum(n - 1))) return Bitfield(size, ranges | ChunkRanges::from(ChunkNum(n)));
  return Bitfield(size, std::move(ranges));
}

bool Bitfield::is_complete() const {
  if (size_ == 0) return ranges_.is_all();
  return covers_prefix(ranges_, ChunkNum::chunks(size_).value);
}

bool Bitfield::is_validated() const {
  if (size_ == 0) return ranges_.is_all();
  return proto::is_validated(size_, ranges_);
}

BitfieldStatus Bitfield::status() const {
  return BitfieldStatus{is_complete(), is_validated() ? std::optional(size_) : std::nullopt};
}

uint64_t Bitfield::total_bytes() const {
  const auto b = ranges_.boundaries();
  uint64_t total = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    const uint64_t start = ChunkNum(b[i]).to_bytes();
    // Ranges ascend, so no later one can start below the size. Stopping here also keeps end -
    // start from wrapping.
    if (start >= size_) break;
    // The last chunk may be short: with size 5000, the range 4.. runs from byte 4096 to 5000 and
    // adds 904.
    const uint64_t end = i + 1 < b.size() ? std::min(ChunkNum(b[i + 1]).to_bytes(), size_) : size_;
    total += end - start;
  }
  return total;
}

Bitfield Bitfield::combine(Bitfield a, Bitfield b) {
  const uint64_t size = choose_size(a, b);
  return make(a.ranges_ | b.ranges_, size);
}

BitfieldChange Bitfield::update(const Bitfield& update) {
  // Taken before the assignment below overwrites this value.
  const BitfieldStatus before = status();
  Bitfield c = make(ranges_ | update.ranges_, choose_size(*this, update));
  if (c.size_ == size_ && c.ranges_ == ranges_) return BitfieldChange{BitfieldChange::Unchanged{before}};
  *this = std::move(c);
  const BitfieldStatus after = status();
  if (after == before) return BitfieldChange{BitfieldChange::Changed{after}};
  return BitfieldChange{BitfieldChange::StatusChanged{before, after}};
}

Bitfield Bitfield::diff(const Bitfield& that) const {
  // Built without make, which could add chunks and spoil the XOR. With size 2048, 5..7 against all
  // chunks gives {0..5, 7..}; make would widen that to all.
  return Bitfield(choose_size(*this, that), ranges_ ^ that.ranges_);
}

void Bitfield::encode(codec::Writer& w) const {
  const auto b = ranges_.boundaries();
  // The count includes the size: 5000 with {0..1, 4..} is written as 4, 5000, 0, 1, 4.
  w.varint(1 + b.size());
  w.varint(size_);
  for (uint64_t x : b) w.varint(x);
}

codec::Result<Bitfield> Bitfield::decode(codec::Reader& r) {
  auto n = r.count(1);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(codec::CodecError(codec::CodecError::BadVariant, ""));
  auto size = r.varint();
  if (!size) return std::unexpected(size.error());
  hashweave::BoundaryList bounds;
  uint64_t prev = 0;
  for (size_t i = 1; i < *n; ++i) {
    auto x = r.varint();
    if (!x) return std::unexpected(x.error());
    // The first boundary is exempt because it may be 0, which equals the starting value of prev.
    if (i > 1 && *x <= prev) return std::unexpected(codec::CodecError(codec::CodecError::BadVariant, ""));
    bounds.push_back(*x);
    prev = *x;
  }
  // make restores the canonical form whatever the sender wrote: 5000 with 0..9 decodes to all
  // chunks.
  return make(ChunkRanges::from_boundaries(bounds.span()).value(), *size);
}

std::string Bitfield::debug() const {
  return fmt::format("Bitfield {{ size: {}, ranges: {} }}", size_, ranges_.debug());
}

}  // namespace pemu::blobs::api::proto
