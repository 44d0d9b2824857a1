// Transactional memory: opening and creating the file, reading and repairing the header, accessors, locks,
// non-durable bookkeeping and snapshots.
#include "vorn/tree_store/page_store/transactional_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/file_locks.hpp"

namespace vorn::tree_store::page_store {

namespace {

// Opens or creates the database file, keeps its header in memory and answers page reads and root
// queries from it. open() takes the file locks, writes a fresh header if the file is empty, and
// lets read_header() repair and check it before an object exists. The header in state_ is guarded
// by state_mutex_, while page bounds are also published in an atomic so that reads can check them
// without that lock. Bookkeeping for unpersisted pages has a mutex of its own. begin_writable()
// must persist the recovery mark before writing starts.
DatabaseError invalid_data(std::string text) {
  return DatabaseError(StorageError::io(IoError::make(IoErrorKind::InvalidData, std::move(text))));
}

StorageError order_too_large(PageNumber page) {
  return StorageError::corrupted(
      fmt::format("Page {} has order greater than the maximum of {}", page.to_string(), MAX_PAGE_ORDER));
}

// The layout length that the header's geometry fields describe (128-bit: the fields come from the file).
unsigned __int128 stored_layout_len(const DatabaseHeader& h) {
  using u128 = unsigned __int128;
  // Without a trailing region the last full region takes its place, so only f - 1 others are
  // added. With one header page, 100 data pages and f = 2, that gives 1 + 1 + 100 + 101 = 203
  // pages; a trailing region of 30 gives 1 + 1 + 30 + 202 = 234.
  const bool trailing = h.trailing_region_data_pages != 0;
  const u128 t_pages = trailing ? h.trailing_region_data_pages : h.region_max_data_pages;
  const u128 f = h.full_region_count;
  // With no region at all, f - 1 would wrap. Zero cannot equal the length of a file that holds a
  // header, so read_header() sees a mismatch.
  if (!trailing && f == 0) return 0;
  return u128{h.page_size} * (1 + u128{h.region_header_pages} + t_pages +
                              (f - (trailing ? 0 : 1)) * (u128{h.region_header_pages} + h.region_max_data_pages));
}

}  // namespace

// The allocators can be used only between loading and invalidation; access in either other state
// ends in fatal() instead of working on stale or absent data.
Allocators& TransactionalMemory::InMemoryState::allocators_mut() {
  if (std::holds_alternative<NotLoaded>(allocators)) fatal("allocator state has not been loaded yet");
  if (std::holds_alternative<Invalidated>(allocators)) fatal("allocator state has been invalidated");
  return std::get<Allocators>(allocators);
}

// The const_cast only shares the two state checks; the caller still gets a const reference.
const Allocators& TransactionalMemory::InMemoryState::allocators_ref() const {
  return const_cast<InMemoryState*>(this)->allocators_mut();
}

TransactionalMemory::TransactionalMemory(std::shared_ptr<PagedCachedFile> storage, DatabaseHeader header,
                                         uint32_t page_size)
    : storage_(std::move(storage)),
      writer_lock_(std::make_shared<WriterLock>(storage_)),
      region_size_(uint64_t{page_size} * (uint64_t{header.region_header_pages} + header.region_max_data_pages)),
      region_header_size_(uint64_t{page_size} * header.region_header_pages),
      page_size_(page_size),
      region_max_data_pages_(header.region_max_data_pages) {
  // The header is moved only now, after the initialisers have read its geometry. publish_layout()
  // has to follow, as it reads state_.header.
  state_.header = std::move(header);
  publish_layout();
}

// Both counts go into one 64-bit value, full regions in the upper half and trailing pages in the
// lower, so a reader never combines counts from two layouts. It must run after each geometry
// change, because check_page_in_file() looks only here.
void TransactionalMemory::publish_layout() {
  layout_bounds_.store((uint64_t{state_.header.full_region_count} << 32) | state_.header.trailing_region_data_pages,
                       std::memory_order_release);
}

// Storage is a parameter because read_header() needs this before any TransactionalMemory exists.
// The bytes go through the write buffer, so callers must flush to make them durable.
Result<void> TransactionalMemory::write_header_to(PagedCachedFile& storage, const DatabaseHeader& header) {
  auto page = storage.write(0, DB_HEADER_SIZE, true);
  if (!page) return std::unexpected(page.error());
  const auto bytes = header.to_bytes(true);
  std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
  return {};
}

Result<void> TransactionalMemory::write_header(const DatabaseHeader& header) {
  return write_header_to(*storage_, header);
}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::open(
    std::unique_ptr<StorageBackend> backend, bool allow_initialize, uint64_t page_size,
    std::optional<uint64_t> requested_region_size, uint64_t read_cache_size_bytes) {
  // The upper bound keeps the later cast to 32 bits exact, and the lower one lets the header fit
  // in the first page.
  if (!std::has_single_bit(page_size) || page_size < DB_HEADER_SIZE || page_size > UINT32_MAX)
    fatal("page size must be a power of two of at least 320 bytes");
  // A region is capped at one run of the highest order, page_size * 2^20 bytes, which is 4 GiB for
  // 4096-byte pages.
  const uint64_t region_size =
      std::min(requested_region_size.value_or(DEFAULT_REGION_SIZE), page_size << MAX_PAGE_ORDER);
  if (!std::has_single_bit(region_size) || region_size < page_size) fatal("region size must be a power of two");
  const uint32_t p = static_cast<uint32_t>(page_size);

  auto storage = std::make_shared<PagedCachedFile>(std::move(backend), page_size, read_cache_size_bytes);
  // The locks are taken before the length or the magic is read, so the decision to create or open
  // is made while they are held.
  if (auto locked = acquire_database_locks(storage->file()); !locked) return std::unexpected(locked.error());

  std::mutex header_lock;
  {
    std::lock_guard g(header_lock);
    auto len = storage->raw_file_len();
    if (!len) return std::unexpected(DatabaseError(len.error()));
    // Length decides the path: zero may create, a file shorter than the magic is refused, and a
    // longer one must start with it. The creating branch below is thus reached only for an empty
    // file.
    if (*len == 0 && !allow_initialize)
      return std::unexpected(invalid_data("Database file is empty and creating a new database was not requested"));
    if (*len > 0 && *len < MAGICNUMBER.size())
      return std::unexpected(invalid_data("Not a vorn database: magic number mismatch"));
    if (*len >= MAGICNUMBER.size()) {
      auto magic = storage->read_direct(0, MAGICNUMBER.size());
      if (!magic) return std::unexpected(DatabaseError(magic.error()));
      if (!std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), magic->begin()))
        return std::unexpected(invalid_data("Not a vorn database: magic number mismatch"));
    } else {
      // Create: room for the allocator state of 1000 regions plus a small data area.
      const uint64_t tracker_bytes = RegionTracker::create(1000, TRACKED_ORDERS).to_vec().size();
      // The tracker size is rounded up to whole pages, then a data area is added: 65536 bytes for
      // 4096-byte pages, since 40960 is less, but 163840 for 16384-byte pages.
      const uint64_t desired =
          (tracker_bytes + page_size - 1) / page_size * page_size + std::max<uint64_t>(65536, 10 * page_size);
      const DatabaseLayout layout =
          DatabaseLayout::calculate(desired, static_cast<uint32_t>(region_size / page_size), 0, p);
      if (*len < layout.len()) {
        if (auto r = storage->resize(layout.len()); !r) return std::unexpected(DatabaseError(r.error()));
      }
      DatabaseHeader header =
          DatabaseHeader::create(layout, TransactionHeader::create(std::nullopt, std::nullopt, TransactionId{0}));
      header.two_phase_commit = true;
      // First without the magic: a creation cut short leaves a file that is refused, not half-trusted.
      for (bool magic_bytes : {false, true}) {
        {
          auto page = storage->write(0, DB_HEADER_SIZE, true);
          if (!page) return std::unexpected(DatabaseError(page.error()));
          const auto bytes = header.to_bytes(magic_bytes);
          std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
        }  // the page goes back to the write buffer before the flush
        if (auto f = storage->flush(); !f) return std::unexpected(DatabaseError(f.error()));
      }
    }
  }
  // A file just created is read back through the same checks as an existing one, so both reach the
  // constructor with a validated header.
  auto header = read_header(*storage, header_lock, p);
  if (!header) return std::unexpected(header.error());
  if (header->region_max_data_pages == 0) fatal("header without region data pages");
  return std::shared_ptr<TransactionalMemory>(new TransactionalMemory(storage, std::move(*header), p));
}

// Decodes the stored header, lets finalize() settle it against the real file length, and writes it
// back if it was marked unfinished or did not match. The lock is released between reading and
// rewriting.
std::expected<DatabaseHeader, DatabaseError> TransactionalMemory::read_header(PagedCachedFile& storage,
                                                                              std::mutex& header_lock,
                                                                              uint32_t page_size) {
  // The initial error is a placeholder that lets the result outlive the locked block, which either
  // replaces it or returns.
  std::expected<UnrepairedDatabaseHeader, DatabaseError> unrepaired = std::unexpected(DatabaseError::RepairAborted);
  {
    std::lock_guard g(header_lock);
    auto len = storage.raw_file_len();
    if (!len) return std::unexpected(DatabaseError(len.error()));
    if (*len < DB_HEADER_SIZE) return std::unexpected(DatabaseError(StorageError::corrupted("Database header truncated")));
    auto bytes = storage.read_direct(0, DB_HEADER_SIZE);
    if (!bytes) return std::unexpected(DatabaseError(bytes.error()));
    unrepaired = UnrepairedDatabaseHeader::from_bytes(*bytes, page_size);
    if (!unrepaired) return std::unexpected(unrepaired.error());
  }
  auto file_len = storage.raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError(file_len.error()));
  const DatabaseHeader& stored = unrepaired->header;
  // The flags are copied before finalize() consumes the header, because stored refers into the
  // object being moved from.
  const bool mp_in_progress = stored.mp_commit_in_progress;
  // A length mismatch alone is enough to trigger the rewrite. The comparison is in 128 bits so
  // that huge stored fields cannot wrap around to the real length.
  const bool repair = stored.recovery_required || stored.mp_commit_in_progress ||
                      stored_layout_len(stored) != static_cast<unsigned __int128>(*file_len);
  auto header = std::move(*unrepaired).finalize(*file_len);
  if (!header) return std::unexpected(header.error());
  if (repair) {
    std::lock_guard g(header_lock);
    if (mp_in_progress) {
      // Pending writes are flushed while the file still carries the in-progress flag, and only
      // then is the cleared flag written. An interruption before that leaves the flag for the next
      // open to find.
      if (auto f = storage.flush(); !f) return std::unexpected(DatabaseError(f.error()));
      header->mp_commit_in_progress = false;
    }
    if (auto w = write_header_to(storage, *header); !w) return std::unexpected(DatabaseError(w.error()));
    if (auto f = storage.flush(); !f) return std::unexpected(DatabaseError(f.error()));
  }
  // The final header must describe exactly the length read earlier, since page offsets and bounds
  // are derived from its layout.
  if (header->layout().len() != *file_len)
    return std::unexpected(DatabaseError(StorageError::corrupted("Database layout does not match the file length")));
  return header;
}

// Marks the file as needing recovery and flushes that before returning, so a process that stops
// while writing leaves the mark behind for the next open. The header mutex is taken before the
// state mutex. If the write fails, the flag stays set in memory.
Result<void> TransactionalMemory::begin_writable() {
  std::lock_guard h(header_mutex_);
  std::lock_guard s(state_mutex_);
  if (state_.header.recovery_required) fatal("begin_writable on a header that still requires recovery");
  state_.header.recovery_required = true;
  if (auto w = write_header(state_.header); !w) return w;
  return storage_->flush();
}

// Switches to the other commit slot in memory only; the header is not written here. It returns
// false and changes nothing when the other slot has preserved_bytes, so the caller must handle
// having no fallback.
bool TransactionalMemory::repair_primary_corrupted() {
  std::lock_guard s(state_mutex_);
  if (state_.header.secondary().preserved_bytes) return false;
  base::log::logger("vorn::tree_store::page_store")
      ->error("primary commit slot {} does not match its pages, falling back to slot {} (transaction {})",
              state_.header.primary_slot, state_.header.primary_slot ^ 1,
              state_.header.secondary().transaction_id.value);
  state_.header.swap_primary_slot();
  return true;
}

// Both slots must be blank: no roots, transaction id 0 and no preserved_bytes. A single slot with
// any of these counts as a commit having been made.
bool TransactionalMemory::never_committed() const {
  std::lock_guard s(state_mutex_);
  return std::all_of(state_.header.transaction_slots.begin(), state_.header.transaction_slots.end(),
                     [](const TransactionHeader& t) {
                       return !t.data_root && !t.system_root && t.transaction_id.value == 0 && !t.preserved_bytes;
                     });
}

// A pending non-durable commit sits in the secondary slot while the primary keeps the last durable
// one, so the newest root is in whichever slot the flag selects.
std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  std::lock_guard s(state_mutex_);
  const auto& slot = state_.pending_non_durable_commit ? state_.header.secondary() : state_.header.primary();
  return slot.data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  std::lock_guard s(state_mutex_);
  const auto& slot = state_.pending_non_durable_commit ? state_.header.secondary() : state_.header.primary();
  return slot.system_root;
}

DatabaseLayout TransactionalMemory::get_layout() const {
  std::lock_guard s(state_mutex_);
  return state_.header.layout();
}

DatabaseHeader TransactionalMemory::header_copy() const {
  std::lock_guard s(state_mutex_);
  return state_.header;
}

Result<void> TransactionalMemory::check_page_in_file(PageNumber page) const {
  // Checking the order first also bounds the shift below to 20, so the 64-bit sum cannot overflow.
  if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_too_large(page));
  // A page number read from a damaged page may point past the file: refuse it before any read, so that it
  // neither fails the backend nor reads another page's bytes.
  const uint64_t bounds = layout_bounds_.load(std::memory_order_acquire);
  const uint32_t full = static_cast<uint32_t>(bounds >> 32);
  const uint32_t trailing = static_cast<uint32_t>(bounds);
  // Regions below the full count have the maximum size, and the one right after them exists only
  // if the trailing count is nonzero. Any other region gets 0 pages, which refuses every index.
  const uint32_t region_pages =
      page.region < full ? region_max_data_pages_ : (page.region == full && trailing != 0 ? trailing : 0);
  // The end of the run is compared, not its start. In a region of 100 pages at order 3, index 11
  // ends at 12 * 8 = 96 and passes, while index 12 ends at 104 and is refused.
  if ((uint64_t{page.page_index} + 1) << page.page_order > region_pages)
    return std::unexpected(
        StorageError::corrupted(fmt::format("Page {} lies outside the database file", page.to_string())));
  return {};
}

// The bounds check has to precede the address computation and the read, because the page number
// may come from damaged data. The returned page keeps the memory that the cache handed out.
Result<PageImpl> TransactionalMemory::get_page(PageNumber page, ReadHint hint, ReadCheck check, bool* changing) const {
  if (auto ok = check_page_in_file(page); !ok) return std::unexpected(ok.error());
  auto [offset, len] = address_range(page);
  auto mem = storage_->read(offset, static_cast<size_t>(len), hint, check, changing);
  if (!mem) return std::unexpected(mem.error());
  return PageImpl{page, std::move(*mem)};
}

// Applies the same bounds check as get_page(), then passes the callback to the cache instead of
// building a page object.
Result<bool> TransactionalMemory::visit_cached_committed(PageNumber page, PageVisitFn fn, void* ctx) const {
  if (auto ok = check_page_in_file(page); !ok) return std::unexpected(ok.error());
  auto [offset, len] = address_range(page);
  return storage_->visit_cached_committed(offset, static_cast<size_t>(len), fn, ctx);
}

// --- locks, unpersisted state, snapshots --------------------------------------------------------------------

std::unique_ptr<HeaderGuard> TransactionalMemory::lock_header(bool) {
  return std::make_unique<HeaderGuard>(header_mutex_);
}

bool TransactionalMemory::unpersisted(PageNumber page) const {
  std::lock_guard u(unpersisted_mutex_);
  return unpersisted_.unpersisted_pages.contains(page);
}

bool TransactionalMemory::claim_unpersisted(PageNumber page) {
  std::lock_guard u(unpersisted_mutex_);
  return unpersisted_.claim(page);
}

void TransactionalMemory::record_unpersisted_allocations(TransactionId id, std::span<const PageNumber> pages) {
  std::lock_guard u(unpersisted_mutex_);
  unpersisted_.record_allocations(id, pages);
}

std::map<TransactionId, PageSet> TransactionalMemory::take_unpersisted_allocations() {
  std::lock_guard u(unpersisted_mutex_);
  return unpersisted_.take_allocations();
}

void TransactionalMemory::record_post_commit_allocations(const PageSet& pages) {
  std::lock_guard u(unpersisted_mutex_);
  unpersisted_.post_commit_allocations.insert(pages.begin(), pages.end());
}

PageSet TransactionalMemory::take_post_commit_allocations() {
  std::lock_guard u(unpersisted_mutex_);
  // Taking and emptying the set is one step under the lock, so a page recorded concurrently lands
  // either in this result or in the next one.
  return std::exchange(unpersisted_.post_commit_allocations, {});
}

void TransactionalMemory::record_unpersisted_data_freed(TransactionId id, std::span<const PageNumber> pages) {
  std::lock_guard u(unpersisted_mutex_);
  unpersisted_.record_data_freed(id, pages);
}

std::map<TransactionId, std::vector<PageNumber>> TransactionalMemory::take_unpersisted_data_freed() {
  std::lock_guard u(unpersisted_mutex_);
  return unpersisted_.take_data_freed();
}

std::vector<PageNumber> TransactionalMemory::unpersisted_data_freed_pages() const {
  std::lock_guard u(unpersisted_mutex_);
  return unpersisted_.data_freed_pages();
}

void TransactionalMemory::drop_unpersisted_data_freed_after(TransactionId id) {
  std::lock_guard u(unpersisted_mutex_);
  unpersisted_.drop_data_freed_after(id);
}

// Tries to free the pages recorded for transactions from start up to but not including end. With
// entries 5, 7 and 8, the range 5 to 8 handles 5 and 7. The ids returned include those that still
// have pages left.
std::vector<TransactionId> TransactionalMemory::process_unpersisted_data_freed(TransactionId start, TransactionId end) {
  std::vector<std::pair<TransactionId, std::vector<PageNumber>>> entries;
  {
    // Entries are copied out so that the mutex is not held while pages are freed, and so that
    // erasing map entries later cannot disturb the iteration.
    std::lock_guard u(unpersisted_mutex_);
    if (start >= end) return {};
    for (auto it = unpersisted_.data_freed.lower_bound(start); it != unpersisted_.data_freed.end() && it->first < end;
         ++it)
      entries.emplace_back(it->first, it->second);
  }
  std::vector<TransactionId> processed;
  for (auto& [id, pages] : entries) {
    PageTracker none;
    none.disable();
    std::vector<PageNumber> kept;
    for (const PageNumber& p : pages)
      if (!free_if_unpersisted(p, none)) kept.push_back(p);
    {
      std::lock_guard u(unpersisted_mutex_);
      // An id whose pages were all freed loses its entry; otherwise the entry keeps just the pages
      // that could not be freed.
      if (kept.empty()) {
        unpersisted_.data_freed.erase(id);
      } else {
        unpersisted_.data_freed[id] = std::move(kept);
      }
    }
    processed.push_back(id);
  }
  return processed;
}

// The id and both roots are read under one lock and from one slot, so they belong to the same
// commit. Separate calls to the root getters could straddle a commit.
Snapshot TransactionalMemory::latest_committed_snapshot() const {
  std::lock_guard s(state_mutex_);
  const auto& slot = state_.pending_non_durable_commit ? state_.header.secondary() : state_.header.primary();
  return Snapshot{slot.transaction_id, slot.data_root, slot.system_root};
}

TransactionId TransactionalMemory::get_last_committed_transaction_id() const {
  return latest_committed_snapshot().id;
}

// Reads the primary slot even while a non-durable commit is pending, so the result can differ from
// get_last_committed_transaction_id() until that commit is made durable.
TransactionId TransactionalMemory::get_last_durable_transaction_id() const {
  std::lock_guard s(state_mutex_);
  return state_.header.primary().transaction_id;
}

}  // namespace vorn::tree_store::page_store
