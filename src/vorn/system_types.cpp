// Encodings of the system tables' key and value types.
#include "vorn/system_types.hpp"

#include <algorithm>

#include "base/endian.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"

namespace vorn {

namespace {
// Converts page lists and compound keys to and from little-endian bytes and orders the encoded
// keys. Little-endian bytes do not sort numerically, so the compare functions decode the fields
// before comparing them. Decoders return Corrupted for bad input, while the compare functions
// cannot fail and give malformed keys a fixed place at the end.
uint64_t load64(const uint8_t* p) { return base::endian::load_le<uint64_t>(p); }
void store64(uint8_t* p, uint64_t v) { base::endian::store_le(p, v); }
}  // namespace

std::array<uint8_t, 16> TransactionIdWithPagination::as_bytes(const Parts& v) {
  std::array<uint8_t, 16> out{};
  store64(out.data(), v.transaction_id);
  store64(out.data() + 8, v.pagination_id);
  return out;
}

std::expected<TransactionIdWithPagination::Parts, StorageError> TransactionIdWithPagination::from_bytes(Bytes b) {
  if (b.size() != 16) return std::unexpected(StorageError::corrupted("Malformed freed-page key"));
  return Parts{load64(b.data()), load64(b.data() + 8)};
}

std::strong_ordering TransactionIdWithPagination::compare(Bytes a, Bytes b) {
  const bool ga = a.size() == 16, gb = b.size() == 16;
  // There is no way to report an error from here, so bad lengths get a place in the order; bytes
  // decide between two of them.
  if (!ga || !gb) {
    if (ga != gb) return ga ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_bytes(a, b);
  }
  // Bytewise, id 256 (00 01 ...) would sort before id 255 (FF 00 ...); loading the numbers puts
  // 255 first.
  if (auto c = load64(a.data()) <=> load64(b.data()); c != 0) return c;
  return load64(a.data() + 8) <=> load64(b.data() + 8);
}

std::vector<uint8_t> PageList::as_bytes(const value_type& pages) {
  std::vector<uint8_t> out(value_len(pages.size()));
  write_into(out, pages);
  return out;
}

// The caller must reserve at least value_len(pages.size()) bytes and pass no more than 65535
// pages, the limit of the 16-bit count. Bytes past the last page are left as they were.
void PageList::write_into(std::span<uint8_t> reserved, std::span<const PageNumber> pages) {
  const uint64_t n = pages.size();
  base::endian::store_le(reserved.data(), static_cast<uint16_t>(n));
  for (uint64_t i = 0; i < n; ++i) store64(reserved.data() + 2 + 8 * i, pages[i].to_u64());
}

std::expected<PageList::value_type, StorageError> PageList::from_bytes(Bytes b) {
  if (b.size() < 2) return std::unexpected(StorageError::corrupted("Truncated free page list"));
  const uint64_t count = base::endian::load_le<uint16_t>(b.data());
  // Longer values are accepted because writers reserve whole chunks: 3 pages need 26 bytes and may
  // sit in 3202.
  if (b.size() < value_len(count)) return std::unexpected(StorageError::corrupted("Truncated free page list"));
  value_type out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t raw = load64(b.data() + 2 + 8 * i);
    const PageNumber p = PageNumber::from_u64(raw);
    // Only numbers the encoder can produce: a known order and no bits outside the index, region and order.
    if (p.page_order > tree_store::page_store::MAX_PAGE_ORDER || p.to_u64() != raw)
      return std::unexpected(StorageError::corrupted("Malformed page number in free page list"));
    out.push_back(p);
  }
  return out;
}

std::array<uint8_t, 5> AllocatorStateKey::as_bytes(const Parts& v) {
  std::array<uint8_t, 5> out{};
  switch (v.kind) {
    case AllocatorStateKind::Legacy: out[0] = 0; break;
    case AllocatorStateKind::Region: out[0] = 3; break;
    case AllocatorStateKind::RegionTracker: out[0] = 4; break;
    case AllocatorStateKind::TransactionId: out[0] = 5; break;
  }
  if (v.kind == AllocatorStateKind::Region)
    base::endian::store_le(out.data() + 1, v.region);
  return out;
}

// Tags 0, 1 and 2 all decode to Legacy, which as_bytes writes as 0, so decoding and encoding again
// need not give the same bytes.
std::expected<AllocatorStateKey::Parts, StorageError> AllocatorStateKey::from_bytes(Bytes b) {
  if (b.size() != 5 || b[0] > 5) return std::unexpected(StorageError::corrupted("Malformed allocator state key"));
  Parts p;
  if (b[0] <= 2) p.kind = AllocatorStateKind::Legacy;
  else if (b[0] == 3) p.kind = AllocatorStateKind::Region;
  else if (b[0] == 4) p.kind = AllocatorStateKind::RegionTracker;
  else p.kind = AllocatorStateKind::TransactionId;
  if (p.kind == AllocatorStateKind::Region)
    p.region = base::endian::load_le<uint32_t>(b.data() + 1);
  return p;
}

namespace {
// Rank of a key in the order; malformed keys rank last and compare among themselves bytewise.
std::pair<int, uint32_t> allocator_key_rank(Bytes b) {
  if (b.size() != 5 || b[0] > 5) return {4, 0};
  if (b[0] <= 2) return {0, 0};
  if (b[0] == 3)
    return {1, base::endian::load_le<uint32_t>(b.data() + 1)};
  return {b[0] == 4 ? 2 : 3, 0};
}
}  // namespace

std::strong_ordering AllocatorStateKey::compare(Bytes a, Bytes b) {
  // Rank pairs compare kind first and region second: region 2 gives {1, 2} and sorts before the
  // tracker's {2, 0}.
  const auto ra = allocator_key_rank(a), rb = allocator_key_rank(b);
  if (auto c = ra <=> rb; c != 0) return c;
  // Equal ranks mean equal keys except for rank 4, which covers all malformed keys; tags 6 and 255
  // are told apart by their bytes.
  if (ra.first == 4) return compare_bytes(a, b);
  return std::strong_ordering::equal;
}

}  // namespace vorn
