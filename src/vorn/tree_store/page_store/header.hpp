// The database header in the file's first page: geometry, flags and two commit slots, one of them primary.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vorn/error.hpp"
#include "vorn/transaction_id.hpp"
#include "vorn/tree_store/page_store/btree_header.hpp"
#include "vorn/tree_store/page_store/layout.hpp"

namespace vorn::tree_store::page_store {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t TRANSACTION_SLOT_SIZE = 128;
inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'v', 'o', 'r', 'n', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
// The most regions (and pages per region) that 20-bit fields can address.
inline constexpr uint32_t MAX_REGION_FIELD = 1u << 20;

// One commit slot.
struct TransactionHeader {
  uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  TransactionId transaction_id;
  // The slot's bytes exactly as read, kept only when its checksum did not match: they are written back
  // unchanged until a commit replaces the slot.
  std::optional<std::array<uint8_t, TRANSACTION_SLOT_SIZE>> preserved_bytes;
  bool corrupted = false;

  static TransactionHeader create(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                                  TransactionId id);
  static std::expected<TransactionHeader, DatabaseError> from_bytes(std::span<const uint8_t, TRANSACTION_SLOT_SIZE> bytes);
  std::array<uint8_t, TRANSACTION_SLOT_SIZE> to_bytes() const;
};

struct DatabaseHeader {
  std::array<TransactionHeader, 2> transaction_slots;
  uint8_t primary_slot = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_region_count = 0;
  uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  bool recovery_required = false;
  bool two_phase_commit = false;
  bool mp_commit_in_progress = false;

  // A header for a new file: both slots hold `initial`, slot 0 primary.
  static DatabaseHeader create(const DatabaseLayout& layout, const TransactionHeader& initial);

  // With include_magic false the magic bytes are written as zeros (the first write of a new file).
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;
  DatabaseLayout layout() const;
  // The layout must have this header's geometry (fatal otherwise).
  void set_layout(const DatabaseLayout& layout);

  const TransactionHeader& primary() const;
  TransactionHeader& primary_mut();
  const TransactionHeader& secondary() const;
  TransactionHeader& secondary_mut();
  void swap_primary_slot();
};

// The header as read, before the layout and primary-slot decisions.
struct UnrepairedDatabaseHeader {
  DatabaseHeader header;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;

  static std::expected<UnrepairedDatabaseHeader, DatabaseError> from_bytes(std::span<const uint8_t> bytes,
                                                                           uint32_t expected_page_size);
  std::expected<void, DatabaseError> select_primary_slot();
  std::expected<DatabaseLayout, DatabaseError> layout_from_file_len(uint64_t file_len) const;
  std::expected<DatabaseHeader, DatabaseError> finalize(uint64_t file_len) &&;
};

}  // namespace vorn::tree_store::page_store
