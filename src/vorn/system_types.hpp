// Key and value types of the engine's own tables: freed and allocated page lists keyed by transaction and
// chunk, the allocator-state keys, savepoint ids and records. Decoders check every length and value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"
#include "vorn/tree_store/page_store/unpersisted.hpp"
#include "vorn/types.hpp"

namespace vorn {

using tree_store::page_store::PageNumber;

inline constexpr const char* DATA_FREED_TABLE = "data_pages_unreachable";
inline constexpr const char* SYSTEM_FREED_TABLE = "system_pages_unreachable";
inline constexpr const char* DATA_ALLOCATED_TABLE = "data_pages_allocated";
inline constexpr const char* ALLOCATOR_STATE_TABLE = "allocator_state";
inline constexpr const char* SAVEPOINT_TABLE = "persistent_savepoints";
inline constexpr const char* NEXT_SAVEPOINT_TABLE = "next_savepoint_id";

// (transaction id, chunk number): 16 bytes little-endian, ordered by id then chunk.
struct TransactionIdWithPagination {
  struct Parts {
    uint64_t transaction_id = 0;
    uint64_t pagination_id = 0;
    friend auto operator<=>(const Parts&, const Parts&) = default;
  };
  using value_type = Parts;
  static Width fixed_width() { return 16; }
  static std::array<uint8_t, 16> as_bytes(const Parts& v);
  static std::expected<Parts, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("vorn::TransactionIdWithPagination"); }
  // Malformed lengths order after every well-formed key (never written; from_bytes refuses them).
  static std::strong_ordering compare(Bytes a, Bytes b);
};

// A chunk of page numbers: u16 count, then count page numbers of 8 bytes; the reserved tail carries nothing.
struct PageList {
  static constexpr uint64_t DATA_CHUNK = 400;
  static constexpr uint64_t SYSTEM_CHUNK = 200;
  static constexpr uint64_t value_len(uint64_t chunk) { return 2 + 8 * chunk; }

  using value_type = std::vector<PageNumber>;
  static Width fixed_width() { return std::nullopt; }
  static std::vector<uint8_t> as_bytes(const value_type& pages);
  // "Truncated free page list" when shorter than 2 or than its count needs; pages of an order above the largest
  // or with bits outside the encoding are Corrupted too.
  static std::expected<value_type, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("vorn::PageList"); }
  // Fills a reserved value: count and the given pages, in order.
  static void write_into(std::span<uint8_t> reserved, std::span<const PageNumber> pages);
};

enum class AllocatorStateKind : uint8_t { Legacy, Region, RegionTracker, TransactionId };

// Byte 0 the kind (0..2 legacy, 3 region, 4 region tracker, 5 transaction id), bytes 1..4 the region (u32 LE).
struct AllocatorStateKey {
  struct Parts {
    AllocatorStateKind kind = AllocatorStateKind::Legacy;
    uint32_t region = 0;
  };
  using value_type = Parts;
  static Width fixed_width() { return 5; }
  static std::array<uint8_t, 5> as_bytes(const Parts& v);
  // A tag above 5 or a length other than 5 is Corrupted.
  static std::expected<Parts, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("vorn::AllocatorStateKey"); }
  // Legacy (all equal) < Region by number < RegionTracker < TransactionId < anything malformed.
  static std::strong_ordering compare(Bytes a, Bytes b);
};

struct SavepointIdValue {
  using value_type = uint64_t;
  static Width fixed_width() { return 8; }
  static std::array<uint8_t, 8> as_bytes(uint64_t v) { return Integer<uint64_t>::as_bytes(v); }
  static std::expected<uint64_t, StorageError> from_bytes(Bytes b) { return Integer<uint64_t>::from_bytes(b); }
  static TypeName type_name() { return TypeName::internal("vorn::SavepointId"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return Integer<uint64_t>::compare(a, b); }
};

struct SerializedSavepointValue {
  using value_type = tree_store::page_store::SerializedSavepoint;
  static Width fixed_width() { return std::nullopt; }
  static std::array<uint8_t, 50> as_bytes(const value_type& v) { return v.to_bytes(); }
  static std::expected<value_type, StorageError> from_bytes(Bytes b) { return value_type::parse(b); }
  static TypeName type_name() { return TypeName::internal("vorn::SerializedSavepoint"); }
};

}  // namespace vorn
