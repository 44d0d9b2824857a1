// Opening a database file: the size and header of a fresh file, what each damaged or foreign header gives, and
// the life of the recovery-required flag on disk.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/log_capture.hpp"
#include "vorn/testing/page_size.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::P64;
using vorn::testing::FaultyBackend;
using vorn::testing::LogCapture;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}
std::string zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

std::vector<uint8_t> read_all(const StorageBackend& b) {
  std::vector<uint8_t> out(*b.len());
  EXPECT_TRUE(b.read(0, out));
  return out;
}

std::shared_ptr<InMemoryBackend> disk_with(const std::vector<uint8_t>& image) {
  auto d = std::make_shared<InMemoryBackend>();
  EXPECT_TRUE(d->set_len(image.size()));
  EXPECT_TRUE(d->write(0, image));
  return d;
}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open_on(std::shared_ptr<InMemoryBackend> disk,
                                                                            uint64_t page_size = P64,
                                                                            std::optional<uint64_t> region = {}) {
  return TransactionalMemory::open(std::make_unique<FaultyBackend>(std::move(disk)), true, page_size, region, 1 << 22);
}

DatabaseHeader header_on(const StorageBackend& b) {
  auto bytes = read_all(b);
  auto h = UnrepairedDatabaseHeader::from_bytes(bytes, static_cast<uint32_t>(P64));
  EXPECT_TRUE(h);
  return h->header;
}

// --- a fresh file -------------------------------------------------------------------------------------------

// A new file's first layout holds the serialised region tracker for 1000 regions and 21 orders, rounded up to
// whole pages, plus max(64 KiB, 10 pages). Each order's bitmap: 1000 leaf bits (16 words), a 16-bit level above,
// and two one-bit roots so that it has the four levels 2^20 regions need; serialised 4 + 4 x 4 bytes of heading
// and 12 + 12 + 12 + (4 + 16 x 8) bytes of levels = 188. The tracker: 4 + 21 x 4 + 21 x 188 = 4036 bytes.
constexpr uint64_t TRACKER_BYTES = 4036;

TEST(FreshFile, SizeFollowsFromTheTrackerAndPageSize) {
  ASSERT_EQ(RegionTracker::create(1000, TRACKED_ORDERS).to_vec().size(), TRACKER_BYTES);
  struct Case {
    uint64_t page_size;
    std::optional<uint64_t> region;
    uint64_t file_len;  // header page + data pages
    uint32_t full_regions, trailing_pages, region_max_pages;
  };
  const Case cases[] = {
      // ceil(4036 / 512) = 8 pages + 64 KiB = 136 data pages
      {512, std::nullopt, 512 + 136 * 512, 0, 136, 1u << 20},
      // 4 pages + 64 KiB = 68 data pages
      {1024, std::nullopt, 1024 + 68 * 1024, 0, 68, 1u << 20},
      // 1 page + 64 KiB = 17 data pages: 73,728 bytes
      {4096, std::nullopt, 73728, 0, 17, 1u << 20},
      // 1 page + 10 pages (more than 64 KiB)
      // from here on the 4 GiB default region size is below 2^20 pages
      {16384, std::nullopt, 16384 + 11 * 16384, 0, 11, 1u << 18},
      {65536, std::nullopt, 65536 + 11 * 65536, 0, 11, 1u << 16},
      // the same 17 pages in regions of 8: two full regions and a trailing one of 1 page
      {4096, 8 * 4096, 73728, 2, 1, 8},
  };
  for (const auto& c : cases) {
    auto disk = std::make_shared<InMemoryBackend>();
    auto mem = open_on(disk, c.page_size, c.region);
    ASSERT_TRUE(mem) << c.page_size;
    EXPECT_EQ(*disk->len(), c.file_len) << c.page_size;
    const DatabaseHeader h = (*mem)->header_copy();
    EXPECT_EQ(h.full_region_count, c.full_regions) << c.page_size;
    EXPECT_EQ(h.trailing_region_data_pages, c.trailing_pages) << c.page_size;
    EXPECT_EQ(h.region_max_data_pages, c.region_max_pages) << c.page_size;
    EXPECT_EQ(h.region_header_pages, 0u);
    EXPECT_EQ((*mem)->get_layout().len(), c.file_len);
  }
}

TEST(FreshFile, GoldenHeader) {
  // An empty commit slot: version 3, no roots, transaction 0, then XXH3-128 (seed 0) of its first 112 bytes,
  // low 64 bits first (xxh128sum of those bytes: 3fbcfb8693032c07 8d80d161efb56a1a).
  const std::string slot = "03" + zeros(111) + "1a6ab5ef61d1808d072c039386fbbc3f";
  auto golden = [&](const char* flags) {
    return "766f726e1a0aa90d0a" + std::string(flags) + "0000" +  // magic, flags, zero
           "00100000" + "00000000" + "00001000" +               // page size 4096, 0 header pages, 2^20 data pages
           "00000000" + "11000000" +                            // no full region, a trailing region of 17 pages
           zeros(32) + slot + slot;
  };
  auto disk = std::make_shared<InMemoryBackend>();
  auto mem = open_on(disk);
  ASSERT_TRUE(mem);
  auto image = read_all(*disk);
  // primary slot 0, two-phase commit; nothing else is set
  EXPECT_EQ(hex(std::span(image).first(DB_HEADER_SIZE)), golden("04"));
  // the rest of the header page and every data page are zero
  EXPECT_TRUE(std::all_of(image.begin() + DB_HEADER_SIZE, image.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE((*mem)->never_committed());
  (*mem)->load_empty_allocator_state();
  ASSERT_TRUE((*mem)->begin_writable());
  image = read_all(*disk);
  EXPECT_EQ(hex(std::span(image).first(DB_HEADER_SIZE)), golden("06"));  // recovery required while open
}

// --- damaged and foreign headers ----------------------------------------------------------------------------

// Two commits (ids 1 and 2) and a clean close: slot 0 (offset 64) is primary with id 2, slot 1 holds id 1.
std::vector<uint8_t> two_commits(bool two_phase) {
  auto disk = std::make_shared<InMemoryBackend>();
  auto mem = *open_on(disk);
  mem->load_empty_allocator_state();
  EXPECT_TRUE(mem->begin_writable());
  EXPECT_TRUE(mem->commit(BtreeHeader{PageNumber{0, 1, 0}, 11, 1}, std::nullopt, {1}, two_phase, ShrinkPolicy::Never));
  EXPECT_TRUE(mem->commit(BtreeHeader{PageNumber{0, 2, 0}, 22, 2}, std::nullopt, {2}, two_phase, ShrinkPolicy::Never));
  auto writer = mem->lock_writer();
  EXPECT_TRUE(mem->close(&writer));
  return read_all(*disk);
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(OpenHeader, DamagedAndForeignHeaders) {
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* what;
    bool two_phase;
    Mutation mutate;
    std::optional<uint64_t> visible;  // opens and shows this commit; else fails with `error`
    bool logs_fallback;
    std::string error;
  };
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>& b) { b[at] ^= 0x40; }; };
  auto set = [](size_t at, uint8_t v) { return [at, v](std::vector<uint8_t>& b) { b[at] = v; }; };
  const Case cases[] = {
      {"intact, one-phase", false, [](auto&) {}, 2, false, ""},
      {"intact, two-phase", true, [](auto&) {}, 2, false, ""},
      {"secondary checksum, one-phase", false, flip(192 + 120), 2, false, ""},
      {"secondary checksum, two-phase", true, flip(192 + 120), 2, false, ""},
      {"primary checksum, one-phase: older slot", false, flip(64 + 120), 1, true, ""},
      {"primary root bytes, one-phase: older slot", false, flip(64 + 9), 1, true, ""},
      {"primary checksum, two-phase", true, flip(64 + 120), std::nullopt, false,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"both checksums", false, [](auto& b) { b[64 + 120] ^= 1, b[192 + 120] ^= 1; }, std::nullopt, false,
       "DB corrupted: Both commit slots are corrupted"},
      {"wrong magic", false, set(3, 'N'), std::nullopt, false, "I/O error: Not a vorn database: magic number mismatch"},
      {"magic never written", false, [](auto& b) { std::fill_n(b.begin(), 9, 0); }, std::nullopt, false,
       "I/O error: Not a vorn database: magic number mismatch"},
      {"version 1", false, set(64, 1), std::nullopt, false,
       "Manual upgrade required. Expected file format version 3, but file is version 1"},
      {"version 2 in the other slot", true, set(192, 2), std::nullopt, false,
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {"future version", false, set(64, 4), std::nullopt, false,
       "DB corrupted: Expected file format version <= 3, found 4"},
      {"version 0", false, set(192, 0), std::nullopt, false,
       "DB corrupted: Expected file format version <= 3, found 0"},
      {"no region data pages", false, [](auto& b) { put_u32(b, 20, 0); }, std::nullopt, false,
       "DB corrupted: Invalid region data page count: 0"},
      {"trailing past the region", false, [](auto& b) { put_u32(b, 28, (1u << 20) + 1); }, std::nullopt, false,
       "DB corrupted: Trailing region data pages 1048577 exceed region max 1048576"},
      {"no regions", false, [](auto& b) { put_u32(b, 28, 0); }, std::nullopt, false,
       "DB corrupted: Invalid region count: full_regions=0, trailing_data_pages=0"},
      {"header cut short", false, [](auto& b) { b.resize(100); }, std::nullopt, false,
       "DB corrupted: Database header truncated"},
      {"truncated file", false, [](auto& b) { b.resize(b.size() - P64); }, std::nullopt, false,
       "DB corrupted: File truncated below stored layout: file_len=69632, layout_len=73728"},
  };
  for (const auto& c : cases) {
    auto image = two_commits(c.two_phase);
    c.mutate(image);
    LogCapture log("vorn::tree_store::page_store");
    auto mem = open_on(disk_with(image));
    EXPECT_EQ(log.count(spdlog::level::err, "falling back to slot"), c.logs_fallback ? 1u : 0u) << c.what;
    if (!c.visible) {
      ASSERT_FALSE(mem) << c.what;
      EXPECT_EQ(mem.error().message(), c.error) << c.what;
      const bool upgrade = c.error.starts_with("Manual upgrade required.");
      EXPECT_EQ(mem.error().kind() == DatabaseError::UpgradeRequired, upgrade) << c.what;
      continue;
    }
    ASSERT_TRUE(mem) << c.what << ": " << mem.error().message();
    EXPECT_EQ((*mem)->get_last_durable_transaction_id().value, *c.visible) << c.what;
    ASSERT_TRUE((*mem)->get_data_root()) << c.what;
    EXPECT_EQ((*mem)->get_data_root()->length, *c.visible) << c.what;
  }
}

TEST(OpenHeader, DamagedSlotIsKeptByteForByteUntilACommitReplacesIt) {
  auto image = two_commits(false);
  image[192 + 120] ^= 1;  // the secondary slot (id 1)
  const std::vector<uint8_t> damaged(image.begin() + 192, image.begin() + 320);
  auto disk = disk_with(image);
  auto mem = *open_on(disk);
  EXPECT_TRUE(mem->header_copy().secondary().preserved_bytes);
  EXPECT_FALSE(mem->never_committed());
  mem->load_empty_allocator_state();
  ASSERT_TRUE(mem->begin_writable());  // a header write that is not a commit
  auto now = read_all(*disk);
  EXPECT_EQ(std::vector<uint8_t>(now.begin() + 192, now.begin() + 320), damaged);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, {3}, true, ShrinkPolicy::Never));
  now = read_all(*disk);
  EXPECT_NE(std::vector<uint8_t>(now.begin() + 192, now.begin() + 320), damaged);
  EXPECT_EQ(header_on(*disk).primary_slot, 1);
  EXPECT_FALSE(header_on(*disk).primary().corrupted);
}

TEST(OpenHeader, RootPageNumbersFromDiskAreCheckedNotTrusted) {
  // A slot with a valid checksum whose root names order 31 and a region far past the file.
  auto image = two_commits(true);
  auto read = UnrepairedDatabaseHeader::from_bytes(image, P64);
  ASSERT_TRUE(read);
  DatabaseHeader h = *std::move(*read).finalize(image.size());
  h.primary_mut().data_root = BtreeHeader{PageNumber::from_u64(~uint64_t{0}), 1, 2};
  h.primary_mut().system_root = BtreeHeader{PageNumber{(1u << 20) - 1, 5, 0}, 1, 2};
  const auto bytes = h.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), image.begin());
  auto mem = open_on(disk_with(image));
  ASSERT_TRUE(mem) << mem.error().message();
  for (const auto& root : {(*mem)->get_data_root(), (*mem)->get_system_root()}) {
    ASSERT_TRUE(root);
    auto page = (*mem)->get_page(root->root, ReadHint::Committed);
    ASSERT_FALSE(page) << root->root.to_string();
    EXPECT_EQ(page.error().kind(), StorageError::Corrupted);
    bool ran = false;
    auto visited = (*mem)->visit_cached_committed(
        root->root, [](void* ctx, std::span<const uint8_t>, const PageBytes&) { *static_cast<bool*>(ctx) = true; },
        &ran);
    ASSERT_FALSE(visited) << root->root.to_string();
    EXPECT_EQ(visited.error().kind(), StorageError::Corrupted);
    EXPECT_FALSE(ran);
  }
  (*mem)->reset_allocator_state();
  EXPECT_FALSE((*mem)->mark_page_allocated((*mem)->get_data_root()->root));
  EXPECT_FALSE((*mem)->mark_page_allocated((*mem)->get_system_root()->root));
}

// --- the recovery-required flag ------------------------------------------------------------------------------

TEST(RecoveryRequired, SetWhileOpenForWritingAndClearedOnlyByACleanClose) {
  auto disk = std::make_shared<InMemoryBackend>();
  auto flag_on_disk = [&] { return header_on(*disk).recovery_required; };
  std::shared_ptr<TransactionalMemory> mem = *open_on(disk);
  EXPECT_FALSE(flag_on_disk()) << "fresh";
  mem->load_empty_allocator_state();
  ASSERT_TRUE(mem->begin_writable());
  EXPECT_TRUE(flag_on_disk()) << "open for writing";
  struct Step {
    const char* what;
    std::function<Result<void>(TransactionalMemory&)> run;
  };
  const Step steps[] = {
      {"one-phase commit", [](auto& m) { return m.commit(std::nullopt, std::nullopt, {1}, false, ShrinkPolicy::Never); }},
      {"two-phase commit", [](auto& m) { return m.commit(std::nullopt, std::nullopt, {2}, true, ShrinkPolicy::Never); }},
      {"non-durable commit", [](auto& m) { return m.non_durable_commit(std::nullopt, std::nullopt, {3}, PageSet{}); }},
      {"durable commit after it",
       [](auto& m) { return m.commit(std::nullopt, std::nullopt, {4}, false, ShrinkPolicy::Default); }},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.run(*mem)) << s.what;
    EXPECT_TRUE(flag_on_disk()) << s.what;
  }

  // Ends that are not clean leave the flag set; the next open repairs and the database layer clears it.
  struct End {
    const char* what;
    std::function<void(TransactionalMemory&)> before;
    bool with_writer;
  };
  const End unclean[] = {
      {"close without the writer lock", [](auto&) {}, false},
      {"close while a rollback is unfinished", [](auto& m) { m.set_needs_recovery(true); }, true},
      {"close after a failed commit", [](auto& m) { m.invalidate_allocator_state(); }, true},
  };
  for (const auto& e : unclean) {
    e.before(*mem);
    auto writer = mem->lock_writer();
    ASSERT_TRUE(mem->close(e.with_writer ? &writer : nullptr)) << e.what;
    mem.reset();
    EXPECT_TRUE(flag_on_disk()) << e.what;
    mem = *open_on(disk);
    EXPECT_TRUE(mem->header_copy().recovery_required) << e.what;
    EXPECT_EQ(mem->get_last_durable_transaction_id().value, 4u) << e.what;
    ASSERT_TRUE(mem->clear_recovery_required()) << e.what;
    EXPECT_FALSE(flag_on_disk()) << e.what;
    mem->load_empty_allocator_state();
    ASSERT_TRUE(mem->begin_writable()) << e.what;
    EXPECT_TRUE(flag_on_disk()) << e.what;
  }

  auto writer = mem->lock_writer();
  ASSERT_TRUE(mem->close(&writer));
  mem.reset();
  EXPECT_FALSE(flag_on_disk()) << "clean close";
  mem = *open_on(disk);
  EXPECT_FALSE(mem->header_copy().recovery_required);
  EXPECT_EQ(mem->get_last_durable_transaction_id().value, 4u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
