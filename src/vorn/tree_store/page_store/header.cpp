// The database header and its commit slots: byte format, checks and the choice of the primary slot.
#include "vorn/tree_store/page_store/header.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/endian.hpp"
#include "base/log.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace vorn::tree_store::page_store {

namespace {

using u128 = unsigned __int128;

// Wraps the text as a corrupted-storage error, which callers can tell apart by kind from the
// upgrade-required error used for old slot versions.
DatabaseError corrupt_header(std::string text) { return DatabaseError(StorageError::corrupted(std::move(text))); }

// The offset is not range-checked here: at + 4 must lie inside b, since subspan with a larger
// range is undefined. The same holds for the three helpers below, with 8 bytes for the 64-bit
// ones. The header reader meets this by testing the total size first.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) { return base::endian::load_le<uint32_t>(b.subspan(at, 4).data()); }
uint64_t get_u64(std::span<const uint8_t> b, size_t at) { return base::endian::load_le<uint64_t>(b.subspan(at, 8).data()); }
void put_u32(std::span<uint8_t> b, size_t at, uint32_t v) { base::endian::store_le(b.subspan(at, 4).data(), v); }
void put_u64(std::span<uint8_t> b, size_t at, uint64_t v) { base::endian::store_le(b.subspan(at, 8).data(), v); }

// Takes digits from the low end and puts each one in front, so 137 grows as "7", "37", "137". The
// loop body runs before the test, which makes zero come out as "0" and not as an empty string.
std::string decimal(u128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

// Hashes bytes 0 to 111 of a slot. The remaining 16 bytes hold the result, so they must stay
// outside the hash. Reading and writing both go through this function and so agree on the covered
// range.
u128 slot_checksum(std::span<const uint8_t, TRANSACTION_SLOT_SIZE> bytes) {
  return hash128_with_seed(bytes.first(112), 0);
}

}  // namespace

// --- TransactionHeader --------------------------------------------------------------------------------------

TransactionHeader TransactionHeader::create(std::optional<BtreeHeader> data_root,
                                            std::optional<BtreeHeader> system_root, TransactionId id) {
  TransactionHeader h;
  h.data_root = data_root;
  h.system_root = system_root;
  h.transaction_id = id;
  return h;
}

std::expected<TransactionHeader, DatabaseError> TransactionHeader::from_bytes(
    std::span<const uint8_t, TRANSACTION_SLOT_SIZE> bytes) {
  // The version is judged before the checksum. An unknown version is therefore an error and not a
  // slot marked corrupted, and the header reader then refuses the whole header without trying the
  // other slot.
  const uint8_t version = bytes[0];
  if (version == 1 || version == 2) return std::unexpected(DatabaseError::upgrade_required(version));
  if (version != FILE_FORMAT_VERSION)
    return std::unexpected(
        corrupt_header(fmt::format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION, version)));
  TransactionHeader h;
  const u128 stored = u128_from_le_bytes(bytes.subspan<112, 16>());
  // The presence byte decides whether a root exists; the 32 root bytes are ignored when it is
  // zero. They still count towards the checksum.
  if (bytes[1] != 0) h.data_root = BtreeHeader::from_le_bytes(bytes.subspan<8, 32>());
  if (bytes[2] != 0) h.system_root = BtreeHeader::from_le_bytes(bytes.subspan<40, 32>());
  h.transaction_id = TransactionId{get_u64(bytes, 104)};
  // A mismatch is not an error at this level. The slot is returned with its decoded fields and the
  // corrupted flag, because the other slot may still be usable; select_primary_slot makes that
  // decision later.
  if (slot_checksum(bytes) != stored) {
    h.corrupted = true;
    h.preserved_bytes.emplace();
    std::copy(bytes.begin(), bytes.end(), h.preserved_bytes->begin());
  }
  h.version = FILE_FORMAT_VERSION;
  return h;
}

std::array<uint8_t, TRANSACTION_SLOT_SIZE> TransactionHeader::to_bytes() const {
  // While preserved bytes are present, they win over every field of the struct. Changing the
  // transaction id or a root of such a slot has no effect on the output; the whole slot has to be
  // replaced with a newly created one.
  if (preserved_bytes) return *preserved_bytes;
  if (version != FILE_FORMAT_VERSION) fatal("commit slot of an unknown version");
  // Zero-filled so that absent roots and the gaps between fields have fixed contents. The checksum
  // covers them, so equal slots give equal bytes.
  std::array<uint8_t, TRANSACTION_SLOT_SIZE> out{};
  out[0] = FILE_FORMAT_VERSION;
  if (data_root) {
    out[1] = 1;
    const auto b = data_root->to_le_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 8);
  }
  if (system_root) {
    out[2] = 1;
    const auto b = system_root->to_le_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 40);
  }
  put_u64(out, 104, transaction_id.value);
  // Must come after all other fields are stored, because the hash is taken over the finished first
  // 112 bytes.
  const auto sum = u128_to_le_bytes(slot_checksum(out));
  std::copy(sum.begin(), sum.end(), out.begin() + 112);
  return out;
}

// --- DatabaseHeader -----------------------------------------------------------------------------------------

DatabaseHeader DatabaseHeader::create(const DatabaseLayout& layout, const TransactionHeader& initial) {
  DatabaseHeader h;
  // Both slots carry the same transaction id, and select_primary_slot swaps only for a strictly
  // greater one, so slot 0 stays primary when the new header is read back.
  h.transaction_slots = {initial, initial};
  h.page_size = layout.full_region_layout.page_size;
  h.region_header_pages = layout.full_region_layout.header_pages;
  h.region_max_data_pages = layout.full_region_layout.num_pages;
  h.full_region_count = layout.num_full_regions;
  h.trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  return h;
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  // Bit 0 is the primary slot, bit 1 recovery required, bit 2 two-phase commit, bit 3
  // mp_commit_in_progress. Slot 1 as primary with two-phase commit gives 1 | 4 = 5. primary_slot
  // is not masked, so it must be 0 or 1 or it would spill into the other flags.
  out[9] = static_cast<uint8_t>(primary_slot | (recovery_required ? 2 : 0) | (two_phase_commit ? 4 : 0) |
                                (mp_commit_in_progress ? 8 : 0));
  put_u32(out, 12, page_size);
  put_u32(out, 16, region_header_pages);
  put_u32(out, 20, region_max_data_pages);
  put_u32(out, 24, full_region_count);
  put_u32(out, 28, trailing_region_data_pages);
  const auto s0 = transaction_slots[0].to_bytes();
  const auto s1 = transaction_slots[1].to_bytes();
  // The slots take bytes 64 to 191 and 192 to 319, which ends exactly at DB_HEADER_SIZE. Bytes 32
  // to 63 stay zero.
  std::copy(s0.begin(), s0.end(), out.begin() + 64);
  std::copy(s1.begin(), s1.end(), out.begin() + 192);
  return out;
}

DatabaseLayout DatabaseHeader::layout() const {
  if (region_max_data_pages == 0) fatal("header without region data pages");
  DatabaseLayout l;
  l.full_region_layout = RegionLayout{region_max_data_pages, region_header_pages, page_size};
  l.num_full_regions = full_region_count;
  if (trailing_region_data_pages != 0)
    l.trailing_region = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
  return l;
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  // The geometry is compared before anything is stored. Only the region counts may change: page
  // size, header pages and pages per region are fixed for the life of the header.
  const RegionLayout& full = layout.full_region_layout;
  if (full.num_pages != region_max_data_pages || full.header_pages != region_header_pages ||
      full.page_size != page_size)
    fatal("layout of another geometry than the header's");
  if (layout.trailing_region &&
      (layout.trailing_region->header_pages != region_header_pages || layout.trailing_region->page_size != page_size))
    fatal("trailing region of another geometry than the header's");
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  full_region_count = layout.num_full_regions;
}

const TransactionHeader& DatabaseHeader::primary() const { return transaction_slots.at(primary_slot); }
TransactionHeader& DatabaseHeader::primary_mut() { return transaction_slots.at(primary_slot); }
// Flipping the low bit maps 0 to 1 and 1 to 0. For any other value of primary_slot, at() throws
// instead of reading past the array.
const TransactionHeader& DatabaseHeader::secondary() const { return transaction_slots.at(primary_slot ^ 1); }
TransactionHeader& DatabaseHeader::secondary_mut() { return transaction_slots.at(primary_slot ^ 1); }
void DatabaseHeader::swap_primary_slot() {
  if (primary_slot > 1) fatal("primary slot out of range");
  primary_slot ^= 1;
}

// --- UnrepairedDatabaseHeader -------------------------------------------------------------------------------

std::expected<UnrepairedDatabaseHeader, DatabaseError> UnrepairedDatabaseHeader::from_bytes(
    std::span<const uint8_t> bytes, uint32_t expected_page_size) {
  // This has to come first, since the fixed-offset reads below rely on at least 320 bytes being
  // there.
  if (bytes.size() < DB_HEADER_SIZE) return std::unexpected(corrupt_header("Database header truncated"));
  if (!std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin()))
    return std::unexpected(corrupt_header("Invalid magic number"));
  UnrepairedDatabaseHeader out;
  DatabaseHeader& h = out.header;
  const uint8_t flags = bytes[9];
  h.page_size = get_u32(bytes, 12);
  h.region_header_pages = get_u32(bytes, 16);
  h.region_max_data_pages = get_u32(bytes, 20);
  h.full_region_count = get_u32(bytes, 24);
  h.trailing_region_data_pages = get_u32(bytes, 28);
  // Decoded ahead of the other flags because it decides which of the following checks apply.
  h.recovery_required = (flags & 2) != 0;
  if (h.page_size != expected_page_size)
    return std::unexpected(
        corrupt_header(fmt::format("Database page size {} does not match expected {}", h.page_size, expected_page_size)));
  // Checked even when recovery is required, as layout_from_file_len works from the page size and
  // the two per-region page counts. The limit itself is allowed: 1048576 passes, 1048577 does not.
  if (h.region_max_data_pages == 0 || h.region_max_data_pages > MAX_REGION_FIELD)
    return std::unexpected(corrupt_header(fmt::format("Invalid region data page count: {}", h.region_max_data_pages)));
  if (h.region_header_pages > MAX_REGION_FIELD)
    return std::unexpected(corrupt_header(fmt::format("Invalid region header page count: {}", h.region_header_pages)));
  // The region counts may be stale when recovery is required. They are not checked then, because
  // finalize replaces them with counts derived from the file length.
  if (!h.recovery_required) {
    if (h.trailing_region_data_pages > h.region_max_data_pages)
      return std::unexpected(corrupt_header(fmt::format("Trailing region data pages {} exceed region max {}",
                                                   h.trailing_region_data_pages, h.region_max_data_pages)));
    // Widened to 64 bits so that a full count of 2^32 - 1 plus a trailing region does not wrap to
    // 0. Requiring at least one region also keeps the subtraction in finalize from going below
    // zero.
    const uint64_t regions = uint64_t{h.full_region_count} + (h.trailing_region_data_pages != 0 ? 1 : 0);
    if (regions == 0 || regions > MAX_REGION_FIELD)
      return std::unexpected(corrupt_header(fmt::format("Invalid region count: full_regions={}, trailing_data_pages={}",
                                                   h.full_region_count, h.trailing_region_data_pages)));
  }
  for (size_t i = 0; i < 2; ++i) {
    auto slot = TransactionHeader::from_bytes(bytes.subspan(64 + 128 * i).first<TRANSACTION_SLOT_SIZE>());
    if (!slot) return std::unexpected(slot.error());
    h.transaction_slots[i] = std::move(*slot);
  }
  // Needs to be set before primary() and secondary() are asked for their corrupted flags below, as
  // both pick the slot through it.
  h.primary_slot = flags & 1;
  h.two_phase_commit = (flags & 4) != 0;
  h.mp_commit_in_progress = (flags & 8) != 0;
  out.primary_corrupted = h.primary().corrupted;
  out.secondary_corrupted = h.secondary().corrupted;
  return out;
}

std::expected<void, DatabaseError> UnrepairedDatabaseHeader::select_primary_slot() {
  // The two corrupted flags describe roles and not slot numbers, so they must change places
  // together with the slots.
  auto swap = [&] {
    header.swap_primary_slot();
    std::swap(primary_corrupted, secondary_corrupted);
  };
  // With two-phase commit the stored choice is final. A secondary with a higher transaction id is
  // not promoted, and a corrupted primary is an error even if the secondary is intact.
  if (header.two_phase_commit) {
    if (primary_corrupted) return std::unexpected(corrupt_header("Primary is corrupted despite 2-phase commit"));
    return {};
  }
  if (primary_corrupted) {
    if (secondary_corrupted) return std::unexpected(corrupt_header("Both commit slots are corrupted"));
    // The newest one-phase commit is lost: say so, the caller sees an older database than it last wrote.
    base::log::logger("vorn::tree_store::page_store")
        ->error("primary commit slot {} has a bad checksum, falling back to slot {} (transaction {})",
                header.primary_slot, header.primary_slot ^ 1, header.secondary().transaction_id.value);
    swap();
    return {};
  }
  // Ids 7 and 8 make the secondary primary, while 7 and 7 leave the stored choice alone. A
  // corrupted secondary is skipped first, because its id cannot be relied on.
  if (!secondary_corrupted && header.secondary().transaction_id > header.primary().transaction_id) swap();
  return {};
}

std::expected<DatabaseLayout, DatabaseError> UnrepairedDatabaseHeader::layout_from_file_len(uint64_t file_len) const {
  // The accepted range runs from one header page plus a region with a single data page, p * (h +
  // 2), up to one header page plus MAX_REGION_FIELD full regions.
  const u128 p = header.page_size;
  const u128 h = header.region_header_pages;
  const u128 m = header.region_max_data_pages;
  // 128-bit products: the fields come from the file and their product can pass 2^64.
  if (u128{file_len} > p * (h + m) * MAX_REGION_FIELD + p)
    return std::unexpected(
        corrupt_header(fmt::format("File length requires more regions than are addressable: file_len={}", file_len)));
  if (u128{file_len} < p * (h + 2))
    return std::unexpected(corrupt_header(fmt::format("File truncated below the minimum layout: file_len={}", file_len)));
  DatabaseLayout layout = DatabaseLayout::recalculate(file_len, header.region_header_pages,
                                                      header.region_max_data_pages, header.page_size);
  // The recomputed layout must account for every byte. A length that is not one header page plus
  // whole regions, such as one with 100 stray bytes at the end, is refused and not rounded.
  if (layout.num_regions() == 0 || layout.len() != file_len)
    return std::unexpected(
        corrupt_header(fmt::format("File length does not correspond to a valid region layout: file_len={}", file_len)));
  return layout;
}

// Second step after from_bytes: settles the layout, then the primary slot, and moves the header
// out. It consumes the object, so it is called on an rvalue. The recovery_required flag is left as
// read, for the caller to act on.
std::expected<DatabaseHeader, DatabaseError> UnrepairedDatabaseHeader::finalize(uint64_t file_len) && {
  if (header.recovery_required) {
    auto layout = layout_from_file_len(file_len);
    if (!layout) return std::unexpected(layout.error());
    header.set_layout(*layout);
  } else {
    const u128 p = header.page_size;
    const u128 h = header.region_header_pages;
    const u128 m = header.region_max_data_pages;
    const u128 f = header.full_region_count;
    const bool trailing = header.trailing_region_data_pages != 0;
    const u128 t_pages = trailing ? header.trailing_region_data_pages : header.region_max_data_pages;
    // The last region is counted apart from the others. Without a trailing region it is one of the
    // full ones, hence the 1 taken from f. With h = 1, m = 64, f = 2 and 5 trailing pages the
    // length is 1 + 1 + 5 + 2 * 65 = 137 pages; without trailing pages it is 1 + 1 + 64 + 1 * 65 =
    // 131.
    const u128 t = trailing ? 0 : 1;
    const u128 stored_len = p * (1 + h + t_pages + (f - t) * (h + m));
    if (u128{file_len} < stored_len)
      return std::unexpected(corrupt_header(fmt::format("File truncated below stored layout: file_len={}, layout_len={}",
                                                   file_len, decimal(stored_len))));
    // A longer file is laid out again from its real length. An exact match keeps the stored
    // counts.
    if (u128{file_len} > stored_len) {
      auto layout = layout_from_file_len(file_len);
      if (!layout) return std::unexpected(layout.error());
      header.set_layout(*layout);
    }
  }
  if (auto r = select_primary_slot(); !r) return std::unexpected(r.error());
  return std::move(header);
}

}  // namespace vorn::tree_store::page_store
