// The paged cached file: read cache, write buffer, budget and write-out.
#include "vorn/tree_store/page_store/cached_file.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

namespace {
StorageError length_mismatch(uint64_t offset, size_t wanted, size_t held) {
  return StorageError::corrupted(
      fmt::format("Page at offset {} requested with length {} but buffered with length {}", offset, wanted, held));
}
}  // namespace

namespace {

// True when `buf` is the only handle on its bytes, which nobody else can then obtain. The count is read once more
// by taking a copy and dropping it: read-modify-writes of the count order every access of the holder that let go
// last before whatever the caller does with the bytes next (a plain read of the count would not).
bool sole_owner(const PageBytes& buf) {
  if (buf.use_count() != 1) return false;
  { PageBytes probe = buf; }
  return true;
}

}  // namespace

// --- WritablePage -------------------------------------------------------------------------------------------

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    stripe_ = std::move(other.stripe_);
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
  }
  return *this;
}

std::span<uint8_t> WritablePage::mem_mut() {
  // While checked out the page is reachable only through this handle, so the count can only fall. A reader
  // that still holds the bytes from before keeps its copy; this page continues on a private one.
  if (!sole_owner(buffer_)) buffer_ = std::make_shared<PageVector>(*buffer_);
  return *buffer_;
}

void WritablePage::give_back() {
  if (!stripe_) return;
  std::lock_guard g(stripe_->lock);
  if (!stripe_->closed) {
    auto old = stripe_->cache.exchange(offset_, std::move(buffer_));
    if (!old || *old) fatal("returned a writable page whose write-buffer entry is missing or filled");
  }
  buffer_.reset();
  stripe_.reset();
}

// --- PagedCachedFile ----------------------------------------------------------------------------------------

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t cache_budget)
    : file_(std::move(backend)), page_size_(page_size), cache_budget_(cache_budget) {
  read_cache_.reserve(CACHE_STRIPES);
  write_buffer_.reserve(CACHE_STRIPES);
  for (size_t i = 0; i < CACHE_STRIPES; ++i) {
    read_cache_.push_back(std::make_unique<ReadStripe>());
    write_buffer_.push_back(std::make_shared<WriteStripe>());
  }
}

PagedCachedFile::~PagedCachedFile() {
  for (auto& ws : write_buffer_) {
    std::lock_guard g(ws->lock);
    ws->closed = true;
  }
}

Result<PageBytes> PagedCachedFile::read_direct_into_arc(uint64_t offset, size_t length) const {
  auto buf = std::make_shared<PageVector>(length);
  if (auto r = file_.read(offset, *buf); !r) return std::unexpected(r.error());
  return buf;
}

Result<std::vector<uint8_t>> PagedCachedFile::read_direct(uint64_t offset, size_t length) const {
  std::vector<uint8_t> out(length);
  if (auto r = file_.read(offset, out); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Buffers of one page that nothing else holds are kept for reuse (a bounded few, of the size last retired): a
// bulk load frees and allocates them by the hundred thousand, and the allocator's large-block path is slow at
// that. The lock is innermost: taken alone or under a stripe lock, never the other way round.
struct SparePages {
  static constexpr size_t MAX = 1024;
  std::mutex lock;
  std::vector<PageBytes> buffers;
};

// Never destroyed: a database closed during static destruction may still retire buffers.
SparePages& spares() {
  static SparePages* s = new SparePages;
  return *s;
}

// A zero-filled buffer of `length` bytes.
PageBytes spare_page(size_t length) {
  SparePages& s = spares();
  std::unique_lock g(s.lock);
  if (!s.buffers.empty() && s.buffers.back()->size() == length) {
    PageBytes buf = std::move(s.buffers.back());
    s.buffers.pop_back();
    g.unlock();
    std::fill(buf->begin(), buf->end(), uint8_t{0});
    return buf;
  }
  g.unlock();
  return std::make_shared<PageVector>(length, 0);
}

// Keeps a one-page buffer that nothing else holds. A count of one cannot rise: nobody else can copy it.
void retire(PageBytes buf, size_t page_size) {
  if (!buf || buf->size() != page_size || !sole_owner(buf)) return;
  SparePages& s = spares();
  std::lock_guard g(s.lock);
  if (!s.buffers.empty() && s.buffers.back()->size() != page_size) s.buffers.clear();
  if (s.buffers.size() < SparePages::MAX) s.buffers.push_back(std::move(buf));
}

}  // namespace

void PagedCachedFile::mark_committed_pages_buffered() {
  if (write_buffer_bytes_.load() != 0) committed_pages_buffered_.store(true);
}

Result<SharedBytes> PagedCachedFile::read(uint64_t offset, size_t length, ReadHint hint, ReadCheck check,
                                          bool* changing) {
  if (changing) *changing = false;
  const size_t s = stripe_of(offset);
  WriteStripe& ws = *write_buffer_[s];
  ReadStripe& rs = *read_cache_[s];

  // On a hit the page's first line is requested before the handle is copied, so that its miss overlaps the one
  // on the buffer's count.
  std::span<const uint8_t> view;
  if (hint == ReadHint::MaybeDirty) {
    std::lock_guard g(ws.lock);
    if (PageBytes* e = ws.cache.lookup_with_view(offset, view)) {
      if (!*e) fatal("read of a page that is checked out for writing");
      if (view.size() != length) return std::unexpected(length_mismatch(offset, length, view.size()));
      __builtin_prefetch(view.data(), 0, 3);
      if (changing) *changing = !committed_pages_buffered_.load(std::memory_order_relaxed);
      return SharedBytes(*e);
    }
  }
  {
    std::shared_lock g(rs.lock);
    const auto& cache = rs.cache;
    // A copy of another length is stale (an earlier page at this place); it is replaced below.
    if (const PageBytes* e = cache.lookup_with_view(offset, view); e && view.size() == length) {
      __builtin_prefetch(view.data(), 0, 3);
      return SharedBytes(*e);
    }
  }
  if (hint == ReadHint::Committed && committed_pages_buffered_.load()) {
    std::lock_guard g(ws.lock);
    if (PageBytes* e = ws.cache.lookup(offset)) {
      if (!*e) fatal("committed read of a page that is checked out for writing");
      if ((*e)->size() != length) return std::unexpected(length_mismatch(offset, length, (*e)->size()));
      PageBytes buf = *e;
      const uint64_t total = read_cache_bytes_.fetch_add(length) + length;
      if (total > cache_budget_) {
        read_cache_bytes_.fetch_sub(length);
      } else {
        std::unique_lock rg(rs.lock);
        if (auto old = rs.cache.insert(offset, buf)) read_cache_bytes_.fetch_sub((*old)->size());
      }
      return SharedBytes(std::move(buf));
    }
  }

  auto fetched = read_direct_into_arc(offset, length);
  if (!fetched) return std::unexpected(fetched.error());
  PageBytes buf = std::move(*fetched);
  if (check.fn) {
    if (auto ok = check.fn(check.ctx, *buf); !ok) return std::unexpected(std::move(ok.error()));
  }

  if (committed_pages_buffered_.load() &&
      read_cache_bytes_.load() + length + write_buffer_bytes_.load() > cache_budget_) {
    const size_t start = eviction_cursor_.fetch_add(1) % CACHE_STRIPES;
    uint64_t written = 0;
    for (size_t k = 0; k < CACHE_STRIPES && written < length; ++k) {
      WriteStripe& other = *write_buffer_[(start + k) % CACHE_STRIPES];
      std::unique_lock g(other.lock, std::try_to_lock);
      if (!g.owns_lock()) continue;
      auto w = flush_lowest_priority(other, length - written, true);
      if (!w) break;  // the page stays buffered; the read still succeeds
      written += *w;
    }
  }

  read_cache_bytes_.fetch_add(length);
  std::unique_lock g(rs.lock);
  if (file_.closed()) {
    read_cache_bytes_.fetch_sub(length);
    return SharedBytes(std::move(buf));
  }
  if (auto old = rs.cache.insert(offset, buf)) read_cache_bytes_.fetch_sub((*old)->size());
  if (length > 0 && read_cache_bytes_.load() + write_buffer_bytes_.load() > cache_budget_) {
    uint64_t freed = 0;
    while (freed < length) {
      auto popped = rs.cache.pop_lowest_priority();
      if (!popped) break;
      freed += popped->second->size();
      read_cache_bytes_.fetch_sub(popped->second->size());
      retire(std::move(popped->second), page_size_);
    }
  }
  return SharedBytes(std::move(buf));
}

bool PagedCachedFile::visit_cached_committed(uint64_t offset, size_t length, PageVisitFn fn, void* ctx) {
  ReadStripe& rs = *read_cache_[stripe_of(offset)];
  std::shared_lock g(rs.lock);
  std::span<const uint8_t> bytes;
  const PageBytes* e = rs.cache.lookup_with_view(offset, bytes);
  if (!e || bytes.size() != length) return false;
  fn(ctx, bytes, *e);
  return true;
}

void PagedCachedFile::drop_read_copy(uint64_t offset) {
  ReadStripe& rs = *read_cache_[stripe_of(offset)];
  std::unique_lock g(rs.lock);
  if (auto old = rs.cache.remove(offset)) {
    read_cache_bytes_.fetch_sub((*old)->size());
    retire(std::move(*old), page_size_);
  }
}

void PagedCachedFile::evict_read_cache(uint64_t excess) {
  const size_t start = eviction_cursor_.fetch_add(1) % CACHE_STRIPES;
  uint64_t freed = 0;
  for (size_t k = 0; k < CACHE_STRIPES && freed < excess; ++k) {
    ReadStripe& rs = *read_cache_[(start + k) % CACHE_STRIPES];
    std::unique_lock g(rs.lock);
    while (freed < excess) {
      auto popped = rs.cache.pop_lowest_priority();
      if (!popped) break;
      freed += popped->second->size();
      read_cache_bytes_.fetch_sub(popped->second->size());
      retire(std::move(popped->second), page_size_);
    }
  }
}

Result<WritablePage> PagedCachedFile::write(uint64_t offset, size_t length, bool overwrite) {
  if (offset % page_size_ != 0) fatal("write of a misaligned page offset");
  const size_t s = stripe_of(offset);
  const std::shared_ptr<WriteStripe>& ws_ptr = write_buffer_[s];
  WriteStripe& ws = *ws_ptr;
  std::unique_lock g(ws.lock);

  // A page already in the write buffer has no read-cache copy to drop: copies enter the read cache from pages
  // that are not buffered (and leave it when such a page is checked out), from a page leaving the write buffer
  // (replacing any copy), or from the buffered pages of a non-durable commit (dropped below as before).
  PageBytes* buffered = overwrite ? nullptr : ws.cache.lookup(offset);
  const bool read_copy_possible = !buffered || !*buffered || committed_pages_buffered_.load();

  PageBytes existing;
  if (read_copy_possible) {
    ReadStripe& rs = *read_cache_[s];
    std::unique_lock rg(rs.lock);
    if (auto old = rs.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*old)->size());
      // A copy of another length belongs to an earlier page at this place; with overwrite no copy is wanted.
      if (!overwrite && (*old)->size() == length) existing = std::move(*old);
    }
  }
  if (overwrite) {
    // Stale copies of smaller pages that lay inside this one's bytes.
    for (uint64_t inner = page_size_; inner < length; inner += page_size_) drop_read_copy(offset + inner);
  }

  if (PageBytes* e = buffered ? buffered : ws.cache.lookup(offset)) {
    if (!*e) fatal("page checked out for writing twice");
    PageBytes buf = std::move(*ws.cache.exchange(offset, PageBytes()));
    if (buf->size() != length) {
      if (!overwrite) {
        const size_t held = buf->size();
        ws.cache.exchange(offset, std::move(buf));
        return std::unexpected(length_mismatch(offset, length, held));
      }
      write_buffer_bytes_.fetch_add(length);
      write_buffer_bytes_.fetch_sub(buf->size());
      buf = std::make_shared<PageVector>(length, 0);
    } else if (overwrite) {
      if (sole_owner(buf)) {
        std::fill(buf->begin(), buf->end(), 0);
      } else {
        buf = std::make_shared<PageVector>(length, 0);
      }
    }
    return WritablePage(ws_ptr, std::move(buf), offset);
  }

  const uint64_t total = write_buffer_bytes_.fetch_add(length) + length;
  const uint64_t half = cache_budget_ / 2;
  if (total > half) {
    const uint64_t excess = total - half;
    auto w = flush_lowest_priority(ws, excess, false);
    if (!w) {
      write_buffer_bytes_.fetch_sub(length);
      return std::unexpected(w.error());
    }
    uint64_t written = *w;
    for (size_t k = 1; k < CACHE_STRIPES && written < excess; ++k) {
      WriteStripe& other = *write_buffer_[(s + k) % CACHE_STRIPES];
      std::unique_lock og(other.lock, std::try_to_lock);
      if (!og.owns_lock()) continue;
      auto ow = flush_lowest_priority(other, excess - written, false);
      if (!ow) {
        write_buffer_bytes_.fetch_sub(length);
        return std::unexpected(ow.error());
      }
      written += *ow;
    }
  }
  {
    const uint64_t used = read_cache_bytes_.load() + write_buffer_bytes_.load();
    if (used > cache_budget_) evict_read_cache(used - cache_budget_);
  }

  PageBytes buf;
  if (existing) {
    buf = std::move(existing);
  } else if (overwrite) {
    buf = spare_page(length);
  } else {
    auto fetched = read_direct_into_arc(offset, length);
    if (!fetched) {
      write_buffer_bytes_.fetch_sub(length);
      return std::unexpected(fetched.error());
    }
    buf = std::move(*fetched);
  }
  if (ws.cache.insert(offset, PageBytes())) fatal("write-buffer entry appeared while its stripe was locked");
  ws.cache.lookup(offset);
  return WritablePage(ws_ptr, std::move(buf), offset);
}

Result<uint64_t> PagedCachedFile::flush_lowest_priority(WriteStripe& stripe, uint64_t minimum, bool from_reader) {
  if (minimum == 0) return 0;
  uint64_t written = 0;
  size_t skips = 0;
  const size_t initial = stripe.cache.size();
  for (;;) {
    auto popped = stripe.cache.pop_lowest_priority();
    if (!popped) return written;
    auto& [off, buf] = *popped;
    if (!buf) {
      stripe.cache.insert(off, PageBytes());
      if (++skips >= initial) return written;
      continue;
    }
    skips = 0;
    auto r = from_reader ? file_.write_unlatched(off, *buf) : file_.write(off, *buf);
    if (!r) {
      if (stripe.cache.insert(off, std::move(buf))) fatal("write-buffer entry reappeared during write-out");
      return std::unexpected(r.error());
    }
    const uint64_t size = buf->size();
    write_buffer_bytes_.fetch_sub(size);
    written += size;
    keep_written_copy(off, std::move(buf));
    if (written >= minimum) return written;
  }
}

void PagedCachedFile::keep_written_copy(uint64_t offset, PageBytes buf) {
  const uint64_t size = buf->size();
  const uint64_t total = read_cache_bytes_.fetch_add(size) + size;
  ReadStripe& rs = *read_cache_[stripe_of(offset)];
  std::unique_lock rg(rs.lock);
  if (total + write_buffer_bytes_.load() > cache_budget_) {
    // No room: any older copy goes, so that the file's new contents are what the next read finds. Both buffers
    // serve the next new pages instead of going back to the allocator.
    read_cache_bytes_.fetch_sub(size);
    if (auto old = rs.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*old)->size());
      retire(std::move(*old), page_size_);
    }
    retire(std::move(buf), page_size_);
    return;
  }
  if (auto old = rs.cache.insert(offset, std::move(buf))) read_cache_bytes_.fetch_sub((*old)->size());
}

Result<void> PagedCachedFile::flush() {
  // Every buffered page, in file order, so that adjacent pages go out in one vectored write. Only the writer
  // flushes, so no page is checked out or added meanwhile; a reader's write-out may take an entry after it was
  // collected (it writes the same bytes), and such an entry is skipped when the pages move to the read cache.
  std::vector<std::pair<uint64_t, PageBytes>> pages;
  for (size_t i = 0; i < CACHE_STRIPES; ++i) {
    WriteStripe& ws = *write_buffer_[i];
    std::lock_guard g(ws.lock);
    ws.cache.for_each([&](uint64_t off, PageBytes& buf) {
      if (!buf) fatal("flush met a page that is checked out for writing");
      pages.emplace_back(off, buf);
    });
  }
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const uint8_t>> run;
  for (size_t i = 0; i < pages.size();) {
    const uint64_t start = pages[i].first;
    uint64_t end = start;
    run.clear();
    for (; i < pages.size() && pages[i].first == end; ++i) {
      run.emplace_back(*pages[i].second);
      end += pages[i].second->size();
    }
    if (auto r = file_.write_vectored(start, run); !r) return r;
  }
  for (size_t i = 0; i < CACHE_STRIPES; ++i) {
    WriteStripe& ws = *write_buffer_[i];
    std::lock_guard g(ws.lock);
    ws.cache.for_each([&](uint64_t off, PageBytes& buf) {
      const uint64_t size = buf->size();
      const uint64_t total = read_cache_bytes_.fetch_add(size) + size;
      if (total > cache_budget_) {
        read_cache_bytes_.fetch_sub(size);
      } else {
        ReadStripe& rs = *read_cache_[stripe_of(off)];
        std::unique_lock rg(rs.lock);
        if (auto old = rs.cache.insert(off, std::move(buf))) read_cache_bytes_.fetch_sub((*old)->size());
      }
      write_buffer_bytes_.fetch_sub(size);
    });
    ws.cache.clear();
  }
  committed_pages_buffered_.store(false);
  return file_.sync_data();
}

void PagedCachedFile::invalidate_cache(uint64_t offset, size_t) {
  // A copy of any length goes: after a free the place may be reused by a page of another order.
  drop_read_copy(offset);
}

void PagedCachedFile::demote_cached(uint64_t offset) {
  ReadStripe& rs = *read_cache_[stripe_of(offset)];
  std::unique_lock g(rs.lock);
  rs.cache.demote(offset);
}

void PagedCachedFile::invalidate_cache_all() {
  for (auto& rs : read_cache_) {
    std::unique_lock g(rs->lock);
    while (auto popped = rs->cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(popped->second->size());
    rs->cache.clear();
  }
}

void PagedCachedFile::cancel_pending_write(uint64_t offset, size_t) {
  if (offset % page_size_ != 0) fatal("cancel of a misaligned page offset");
  WriteStripe& ws = *write_buffer_[stripe_of(offset)];
  std::lock_guard g(ws.lock);
  if (PageBytes* e = ws.cache.peek(offset)) {
    if (!*e) fatal("cancel of a page that is checked out for writing");
    auto removed = ws.cache.remove(offset);
    write_buffer_bytes_.fetch_sub((*removed)->size());
    retire(std::move(*removed), page_size_);
  }
}

Result<void> PagedCachedFile::resize(uint64_t new_len) {
  auto current = file_.len();
  if (!current) return std::unexpected(current.error());
  if (new_len < *current) {
    auto past_end = [new_len](uint64_t off, const PageBytes& buf) {
      return off >= new_len || new_len - off < buf->size();
    };
    for (size_t i = 0; i < CACHE_STRIPES; ++i) {
      WriteStripe& ws = *write_buffer_[i];
      std::lock_guard g(ws.lock);
      std::vector<uint64_t> cut;
      ws.cache.for_each([&](uint64_t off, PageBytes& buf) {
        if (!buf) fatal("Cannot shrink with writable pages outstanding");
        if (past_end(off, buf)) cut.push_back(off);
      });
      for (uint64_t off : cut) write_buffer_bytes_.fetch_sub((*ws.cache.remove(off))->size());
      ReadStripe& rs = *read_cache_[i];
      std::unique_lock rg(rs.lock);
      cut.clear();
      rs.cache.for_each([&](uint64_t off, PageBytes& buf) {
        if (past_end(off, buf)) cut.push_back(off);
      });
      for (uint64_t off : cut) read_cache_bytes_.fetch_sub((*rs.cache.remove(off))->size());
    }
  }
  return file_.set_len(new_len);
}

Result<void> PagedCachedFile::close() {
  auto result = file_.close();
  for (size_t i = 0; i < CACHE_STRIPES; ++i) {
    WriteStripe& ws = *write_buffer_[i];
    std::lock_guard g(ws.lock);
    uint64_t total = 0;
    ws.cache.for_each([&](uint64_t, PageBytes& buf) {
      if (buf) total += buf->size();
    });
    ws.cache.clear();
    ws.closed = true;
    write_buffer_bytes_.fetch_sub(total);
    ReadStripe& rs = *read_cache_[i];
    std::unique_lock rg(rs.lock);
    total = 0;
    rs.cache.for_each([&](uint64_t, PageBytes& buf) { total += buf->size(); });
    rs.cache.clear();
    read_cache_bytes_.fetch_sub(total);
  }
  return result;
}

}  // namespace vorn::tree_store::page_store
