// Partial blob storage in memory and in files, complete storage, and the rebuild of a bitfield from the files.
#include "pemu_blobs/store/fs/partial_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/endian.hpp"
#include "hashweave/outboard.hpp"
#include "hashweave/validate.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

IoError overflow(std::string_view what) { return IoError(IoKind::Other, std::string(what)); }

// Both write paths, both completions and the rebuild get their tree here, so they agree on the
// block size. Pair offsets depend on it: a different one would look for pairs where none were
// written.
hashweave::WeaveTree tree_of(uint64_t size) { return hashweave::WeaveTree(size, hashweave::BlockSize::standard()); }

// The first hash takes bytes 0 to 31 and the second bytes 32 to 63, the 64-byte layout kept both
// in memory and in the outboard file.
std::array<uint8_t, 64> pair_bytes(const hashweave::HashPair& pair) {
  std::array<uint8_t, 64> out{};
  std::memcpy(out.data(), pair.first.data(), 32);
  std::memcpy(out.data() + 32, pair.second.data(), 32);
  return out;
}

// The byte offset of a node's hash pair in the outboard of the tree; none for a node outside the tree.
std::expected<std::optional<uint64_t>, IoError> pair_offset(const hashweave::WeaveTree& tree, hashweave::TreeNode node) {
  auto k = tree.pre_order_offset(node);
  if (!k) return std::optional<uint64_t>();
  // The maximum shifted right by 6 is the largest index whose product with 64 still fits in 64
  // bits, so the multiplication below cannot wrap. Index 3, for example, gives byte offset 192.
  if (*k > (std::numeric_limits<uint64_t>::max() >> 6)) return std::unexpected(overflow("u64 overflow multiplying to hash pair offset"));
  return std::optional<uint64_t>(*k * 64);
}

std::expected<uint64_t, IoError> leaf_end(const hashweave::Leaf& leaf) {
  // Compares by subtraction, since computing the sum first could itself wrap around and pass the
  // check.
  if (leaf.offset > std::numeric_limits<uint64_t>::max() - leaf.data.size()) return std::unexpected(overflow("u64 overflow for leaf end"));
  return leaf.offset + leaf.data.size();
}

// Writes just the segments. The gaps between them are skipped, not filled with zeros, so bytes
// that the file already holds there are left alone.
std::expected<void, IoError> write_segments(File& file, const SparseMemFile& mem) {
  for (const auto& [at, bytes] : mem.segments())
    if (auto r = file.write_all_at(at, bytes); !r) return r;
  return {};
}

std::expected<void, IoError> write_size_slot(File& sizes, uint64_t leaf_offset, uint64_t size) {
  uint8_t slot[8];
  base::endian::store_le<uint64_t>(slot, size);
  // One little-endian slot of 8 bytes per chunk group: a leaf at offset 40960 lies in group 2, so
  // its slot starts at byte 16. The slot of the highest group therefore comes last, which is where
  // read_last_size looks.
  return sizes.write_all_at((leaf_offset / kChunkGroupBytes) * 8, slot);
}

// The result has exactly `len` bytes: a longer space is cut and a shorter one is filled up with
// zeros, without an error. The whole space is copied first, so memory use follows mem.len() and
// not just `len`.
hashweave::Bytes prefix_bytes(const SparseMemFile& mem, uint64_t len) {
  std::vector<uint8_t> v = mem.to_vec();
  v.resize(len);
  return hashweave::Bytes::from_vector(std::move(v));
}

std::expected<std::unique_ptr<File>, IoError> open_rw(FileSystem& fs, const std::filesystem::path& p) {
  return fs.open(p, OpenMode::ReadWriteCreate);
}

}  // namespace

// --- SparseMemFile ---

std::expected<void, IoError> SparseMemFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset > std::numeric_limits<uint64_t>::max() - bytes.size()) return std::unexpected(overflow("u64 overflow for leaf end"));
  // Without this, an empty write would leave an empty segment behind, and one far out would move
  // len() although no byte was written.
  if (bytes.empty()) return {};
  uint64_t start = offset;
  const uint64_t end = offset + bytes.size();
  uint64_t new_end = end;
  // The first segment that could touch [offset, end]: the one before offset if it reaches offset.
  auto first = segments_.upper_bound(offset);
  // upper_bound gives the first segment starting after `offset`, so one at or before it must be
  // its predecessor. Segments are disjoint and non-adjacent, hence no earlier one can reach
  // `offset`. The comparison includes equality, so that a segment ending exactly at `offset`
  // merges too.
  if (first != segments_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + prev->second.size() >= offset) first = prev;
  }
  auto last = first;
  // Collects what overlaps or touches the new range, including a segment that starts exactly at
  // `end`. With segments [0, 64) and [128, 192), a write of 64 bytes at 64 takes in both, giving
  // start 0 and new_end 192: one segment of 192 bytes remains.
  while (last != segments_.end() && last->first <= end) {
    start = std::min(start, last->first);
    new_end = std::max<uint64_t>(new_end, last->first + last->second.size());
    ++last;
  }
  std::vector<uint8_t> merged(new_end - start);
  // Old bytes go in first and the new ones over them, so the latest write wins where they overlap.
  // No gap is left in `merged`, because each segment taken touches or overlaps the new range.
  for (auto it = first; it != last; ++it) std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
  std::memcpy(merged.data() + (offset - start), bytes.data(), bytes.size());
  // The old segments can go only now that their bytes are copied. They must go before the emplace,
  // which would keep an existing segment with the key `start` and drop the merged one.
  segments_.erase(first, last);
  segments_.emplace(start, std::move(merged));
  return {};
}

size_t SparseMemFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t total = len();
  if (offset >= total) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - offset));
  // Gaps get their zeros here, and the loop then copies the written parts over them. With segments
  // [0, 64) and [128, 192), reading 100 bytes at 32 gives 32 written bytes, 64 zeros and 4 written
  // bytes.
  std::fill_n(buf.begin(), n, uint8_t{0});
  auto it = segments_.upper_bound(offset);
  // The segment before may still cover `offset`. If it ends earlier, `s < e` is false below and
  // nothing is copied from it.
  if (it != segments_.begin()) --it;
  for (; it != segments_.end() && it->first < offset + n; ++it) {
    const uint64_t s = std::max(offset, it->first);
    const uint64_t e = std::min<uint64_t>(offset + n, it->first + it->second.size());
    if (s < e) std::memcpy(buf.data() + (s - offset), it->second.data() + (s - it->first), e - s);
  }
  return n;
}

uint64_t SparseMemFile::len() const {
  if (segments_.empty()) return 0;
  // As segments do not overlap, the one that starts last also ends last.
  const auto& [at, bytes] = *segments_.rbegin();
  return at + bytes.size();
}

std::vector<uint8_t> SparseMemFile::to_vec() const {
  // The vector starts out zeroed, which fills the gaps. Its size is the end of the last segment,
  // however little was written: a single pair at 1 GiB allocates more than 1 GiB.
  std::vector<uint8_t> out(len());
  for (const auto& [at, bytes] : segments_) std::memcpy(out.data() + at, bytes.data(), bytes.size());
  return out;
}

// --- CompleteStorage ---

uint64_t CompleteStorage::size() const {
  if (auto* b = std::get_if<hashweave::Bytes>(&data)) return b->size();
  // For a file this is the size recorded when the storage was made, not the length of the file.
  return std::get<MemFile>(data).size;
}

std::string CompleteStorage::fmt_short() const {
  auto one = [](const MemOrFile& m) -> std::string {
    if (auto* b = std::get_if<hashweave::Bytes>(&m)) return fmt::format("Mem(size={})", b->size());
    return "File";
  };
  return fmt::format("CompleteStorage {{ data: {}, outboard: {} }}", one(data), one(outboard));
}

EntryState CompleteStorage::entry_state() const {
  DataLocation<hashweave::Bytes> d = OwnedData{size()};
  if (auto* b = std::get_if<hashweave::Bytes>(&data)) d = InlineData<hashweave::Bytes>{*b};
  OutboardLocation<hashweave::Bytes> o = OwnedOutboard{};
  // Empty inline bytes stand for "no outboard needed": both into_complete functions leave them in
  // place when the tree's outboard size is 0.
  if (auto* b = std::get_if<hashweave::Bytes>(&outboard))
    o = b->empty() ? OutboardLocation<hashweave::Bytes>(NotNeededOutboard{}) : InlineOutboard<hashweave::Bytes>{*b};
  return EntryState::complete(std::move(d), std::move(o));
}

// From memory, a read that crosses the end is cut short and one at or past the end gives 0. From a
// file, the request goes straight to the file, and MemFile::size plays no part.
std::expected<size_t, IoError> read_mem_or_file(const MemOrFile& m, uint64_t offset, std::span<uint8_t> buf) {
  if (auto* b = std::get_if<hashweave::Bytes>(&m)) {
    if (offset >= b->size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), b->size() - offset));
    std::memcpy(buf.data(), b->data() + offset, n);
    return n;
  }
  return std::get<MemFile>(m).file->read_at(offset, buf);
}

// --- PartialMemStorage ---

std::expected<void, IoError> PartialMemStorage::write_batch(uint64_t claimed_size, std::span<const WeaveContentItem> batch) {
  const auto tree = tree_of(claimed_size);
  // Items are applied in order and the first error ends the batch, so items before it stay
  // written.
  for (const auto& item : batch) {
    if (const auto* leaf = item.leaf()) {
      // The claim follows the highest leaf, not the latest: after a leaf at 32768 claiming 100000,
      // one at 0 claiming 50000 changes nothing. Equality counts, so that a first leaf at offset 0
      // replaces the initial zeros and a rewritten leaf updates its claim.
      if (leaf->offset >= size.offset) size = SizeInfo{leaf->offset, claimed_size};
      if (auto r = data.write_at(leaf->offset, leaf->data.span()); !r) return r;
    } else if (const auto* parent = item.parent()) {
      auto at = pair_offset(tree, parent->node);
      if (!at) return std::unexpected(at.error());
      // A node without a place in the outboard is skipped and does not fail the batch.
      if (!*at) continue;
      const auto bytes = pair_bytes(parent->pair);
      if (auto r = outboard.write_at(**at, bytes); !r) return r;
    }
  }
  return {};
}

std::expected<PartialFileStorage, IoError> PartialMemStorage::persist(PartialMemStorage self, FileSystem& fs,
                                                                      const BlobFilePaths& paths) {
  auto data = open_rw(fs, paths.data);
  if (!data) return std::unexpected(data.error());
  auto outboard = open_rw(fs, paths.outboard);
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_rw(fs, paths.sizes);
  if (!sizes) return std::unexpected(sizes.error());
  if (auto r = write_segments(**data, self.data); !r) return std::unexpected(r.error());
  if (auto r = write_segments(**outboard, self.outboard); !r) return std::unexpected(r.error());
  // One slot is enough, because read_last_size reads just the last one. For a highest leaf at
  // 40960 it covers bytes 16 to 23, and a new file gets nothing written before it.
  if (auto r = write_size_slot(**sizes, self.size.offset, self.size.size); !r) return std::unexpected(r.error());
  for (File* f : {data->get(), outboard->get(), sizes->get()})
    if (auto r = f->sync_all(); !r) return std::unexpected(r.error());
  // The files may have just been created: their names must be durable too.
  if (auto r = fs.sync_dir(paths.data.parent_path()); !r) return std::unexpected(r.error());
  // The bitfield moves on in memory with the open files; it is not written to disk here.
  return PartialFileStorage(std::move(self.bitfield), std::move(*data), std::move(*outboard), std::move(*sizes));
}

std::expected<CompleteStorage, IoError> PartialMemStorage::into_complete(PartialMemStorage self, FileSystem& fs,
                                                                         const BlobFilePaths& paths,
                                                                         const Options& options) {
  // The size comes from the bitfield, not from the claim kept in `self.size`.
  const uint64_t size = self.bitfield.size();
  const uint64_t outboard_size = tree_of(size).outboard_size();
  CompleteStorage out{hashweave::Bytes(), hashweave::Bytes()};
  // These pointers stay valid when the files move into `out`, since moving a unique_ptr leaves the
  // file object where it is.
  std::vector<File*> written;
  // A size equal to the limit still stays in memory; the outboard test below works the same way.
  if (size > options.inline_data_limit) {
    auto f = open_rw(fs, paths.data);
    if (!f) return std::unexpected(f.error());
    if (auto r = write_segments(**f, self.data); !r) return std::unexpected(r.error());
    written.push_back(f->get());
    out.data = MemFile{std::move(*f), size};
  } else {
    out.data = prefix_bytes(self.data, size);
  }
  if (outboard_size > options.inline_outboard_limit) {
    auto f = open_rw(fs, paths.outboard);
    if (!f) return std::unexpected(f.error());
    if (auto r = write_segments(**f, self.outboard); !r) return std::unexpected(r.error());
    written.push_back(f->get());
    out.outboard = MemFile{std::move(*f), 0};
  } else if (outboard_size > 0) {
    out.outboard = prefix_bytes(self.outboard, outboard_size);
  }
  for (File* f : written)
    if (auto r = f->sync_all(); !r) return std::unexpected(r.error());
  if (!written.empty())
    if (auto r = fs.sync_dir(paths.data.parent_path()); !r) return std::unexpected(r.error());
  return out;
}

// --- PartialFileStorage ---

std::expected<uint64_t, IoError> read_last_size(const File& sizes) {
  auto len = sizes.len();
  if (!len) return std::unexpected(len.error());
  if (*len < 8) return uint64_t{0};
  uint8_t slot[8];
  // Rounds down to whole slots: a length of 20 holds two, so the slot read is at byte 8 and the
  // last 4 bytes are ignored.
  const uint64_t at = (*len / 8) * 8 - 8;
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the slot is full.
  // Reaching the end of the file first gives 0, just as for a file that is too short.
  while (got < 8) {
    auto n = sizes.read_at(at + got, std::span<uint8_t>(slot + got, 8 - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return uint64_t{0};
    got += *n;
  }
  return base::endian::load_le<uint64_t>(slot);
}

namespace {

// A file read as if it went on with zeros forever: a part that was never written (a missing pair, a missing last
// group) then fails its hash check and is left out, instead of ending the validation with a short read.
class ZeroPadded final : public hashweave::ReadAt {
 public:
  // Keeps a reference, so the file must outlive the reader.
  explicit ZeroPadded(const File& f) : f_(f) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    auto n = f_.read_at(offset, buf);
    if (!n) return std::unexpected(to_hashweave(n.error()));
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(*n), buf.end(), uint8_t{0});
    return buf.size();
  }

 private:
  const File& f_;
};

}  // namespace

Bitfield rebuild_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes) {
  // A failed read of the sizes file counts as size 0 and not as an error, so the rebuild itself
  // has no way to fail.
  const uint64_t size = read_last_size(sizes).value_or(0);
  hashweave::PreOrderOutboard ob(hash.bytes(), tree_of(size), std::make_shared<ZeroPadded>(outboard));
  ZeroPadded data_reader(data);
  hashweave::ValidRanges valid(ob, data_reader, hashweave::ChunkRanges::all());
  hashweave::ChunkRanges ranges;
  while (auto item = valid.next()) {
    if (!*item) continue;  // a read error: what follows is not known to be valid
    ranges |= hashweave::ChunkRanges::range((*item)->start, (*item)->end);
  }
  log()->info("reconstructed range is {}", ranges.debug());
  return Bitfield::make(std::move(ranges), size);
}

std::expected<PartialFileStorage, IoError> PartialFileStorage::load(const Hash& hash, FileSystem& fs,
                                                                    const BlobFilePaths& paths,
                                                                    const std::function<std::expected<Bitfield, IoError>()>& read_stored) {
  auto data = open_rw(fs, paths.data);
  if (!data) return std::unexpected(data.error());
  auto outboard = open_rw(fs, paths.outboard);
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_rw(fs, paths.sizes);
  if (!sizes) return std::unexpected(sizes.error());
  Bitfield bitfield;
  auto stored = read_stored();
  // A stored bitfield is taken as it is, without a check against the files. An error from the
  // reader does not fail the load but leads to the rebuild, which has to read and hash data.
  if (stored) {
    bitfield = std::move(*stored);
  } else {
    log()->trace("failed to read bitfield for {} at {}: {}", hash.to_hex(), paths.bitfield.string(),
                 stored.error().to_string());
    log()->trace("reconstructing bitfield from outboard");
    bitfield = rebuild_bitfield(hash, **data, **outboard, **sizes);
  }
  return PartialFileStorage(std::move(bitfield), std::move(*data), std::move(*outboard), std::move(*sizes));
}

namespace {

// Writes that continue each other, gathered into one call per run.
class RunWriter {
 public:
  explicit RunWriter(File& file) : file_(file) {}
  // `bytes` must stay alive until the next flush.
  std::expected<void, IoError> add(uint64_t offset, std::span<const uint8_t> bytes) {
    // A gap or a step back ends the run. Leaves of 16384 bytes at 0, 16384 and 32768 become one
    // write of 49152 bytes; a next one at 65536 first flushes them and then starts its own run.
    if (!parts_.empty() && offset != end_)
      if (auto r = flush(); !r) return r;
    if (parts_.empty()) start_ = end_ = offset;
    parts_.push_back(bytes);
    end_ += bytes.size();
    return {};
  }
  std::expected<void, IoError> flush() {
    if (parts_.empty()) return {};
    auto r = file_.write_all_at_v(start_, parts_);
    // Cleared after a failure as well, so a failed run is not tried again. There is no flush on
    // destruction: the caller has to flush the last run.
    parts_.clear();
    return r;
  }

 private:
  File& file_;
  std::vector<std::span<const uint8_t>> parts_;
  uint64_t start_ = 0, end_ = 0;
};

}  // namespace

std::expected<void, IoError> PartialFileStorage::write_batch(uint64_t claimed_size,
                                                             std::span<const WeaveContentItem> batch) {
  const auto tree = tree_of(claimed_size);
  // The bytes that the gathered writes point into: one size slot per leaf and one pair per parent. Reserved
  // up front, so that no element moves while a run points at it.
  std::vector<std::array<uint8_t, 8>> slots;
  std::vector<std::array<uint8_t, 64>> pairs;
  slots.reserve(batch.size());
  pairs.reserve(batch.size());
  // One writer per file, so that parents between the leaves of a batch do not break up the runs of
  // data and size slots.
  RunWriter data_runs(*data), size_runs(*sizes), pair_runs(*outboard);
  for (const auto& item : batch) {
    if (const auto* leaf = item.leaf()) {
      // Checked before the leaf is queued, as the run's end and the hint span below add offset and
      // length without a check of their own.
      if (auto end = leaf_end(*leaf); !end) return std::unexpected(end.error());
      if (auto r = data_runs.add(leaf->offset, leaf->data.span()); !r) return r;
      // Zero bytes means that the last span was handed over, or that none was begun, so a new span
      // starts at this leaf. It then widens to the lowest and highest offsets seen, holes
      // included.
      if (unhinted_bytes_ == 0) unhinted_start_ = unhinted_end_ = leaf->offset;
      unhinted_start_ = std::min(unhinted_start_, leaf->offset);
      unhinted_end_ = std::max(unhinted_end_, leaf->offset + leaf->data.size());
      unhinted_bytes_ += leaf->data.size();
      unsynced_bytes_ += leaf->data.size();
      auto& slot = slots.emplace_back();
      base::endian::store_le<uint64_t>(slot.data(), claimed_size);
      // Leaves of neighbouring groups have neighbouring slots: those at 0 and 16384 write slots 0
      // and 8, which go out as one write of 16 bytes.
      if (auto r = size_runs.add((leaf->offset / kChunkGroupBytes) * 8, slot); !r) return r;
    } else if (const auto* parent = item.parent()) {
      auto at = pair_offset(tree, parent->node);
      if (!at) return std::unexpected(at.error());
      if (!*at) continue;
      if (auto r = pair_runs.add(**at, pairs.emplace_back(pair_bytes(parent->pair))); !r) return r;
    }
  }
  log()->trace("write_batch {} items", batch.size());
  // Writes what is still gathered while `slots`, `pairs` and the batch are alive. Earlier runs may
  // already have gone out in the loop, so no order between the three files can be relied on.
  for (RunWriter* w : {&data_runs, &size_runs, &pair_runs})
    if (auto r = w->flush(); !r) return r;
  // Comes after the flushes, so that the hint covers bytes already handed to the file. With full
  // leaves of 16 KiB, the limit of 8 MiB is reached after 512 of them.
  if (unhinted_bytes_ >= kWritebackBytes) {
    data->start_writeback(unhinted_start_, unhinted_end_ - unhinted_start_);
    unhinted_bytes_ = 0;
  }
  if (unsynced_bytes_ >= kSyncAheadBytes) sync_ahead();
  return {};
}

namespace {

asio::awaitable<void> run_sync_ahead(std::shared_ptr<File> file, std::shared_ptr<std::atomic<bool>> running) {
  // The job holds its own references to the file and the flag, so both outlive the storage if it
  // goes away first.
  auto job = [file, running] {
    file->sync_data_ahead();
    running->store(false);
  };
  auto op = base::async::spawn_blocking(std::move(job));
  auto ran = co_await std::move(op);
  // A job the pool refused never ran: the next may start.
  if (!ran && ran.error().kind() == base::async::BlockingErrorKind::Shutdown) running->store(false);
}

}  // namespace

void PartialFileStorage::sync_ahead() {
  // One job at a time. Returning here leaves `unsynced_bytes_` as it is, so the next batch tries
  // again; the same holds below when there is no runtime to run the job on.
  if (ahead_running_ && ahead_running_->load()) return;
  const auto rt = base::async::RuntimeHandle::current();
  if (!rt) return;
  if (!ahead_file_) {
    // The job holds the file itself, so that closing the storage never closes it under a running sync.
    ahead_file_ = std::shared_ptr<File>(std::move(data));
    // `data` becomes a forwarder to the same file, so other code goes on using it unchanged. This
    // happens once; later calls reuse the shared file and the flag.
    data = std::make_unique<SharedFile>(ahead_file_);
    ahead_running_ = std::make_shared<std::atomic<bool>>(false);
  }
  unsynced_bytes_ = 0;
  // Set before the job is spawned. Set afterwards, it could overwrite the false of a job that had
  // already ended, and no further sync ahead would start.
  ahead_running_->store(true);
  (void)rt->spawn(run_sync_ahead(ahead_file_, ahead_running_));  // detached: nothing waits for a hint
}

std::expected<uint64_t, IoError> PartialFileStorage::current_size() const { return read_last_size(*sizes); }

std::expected<CompleteStorage, IoError> PartialFileStorage::into_complete(PartialFileStorage self, uint64_t size,
                                                                          FileSystem& fs, const BlobFilePaths& paths,
                                                                          const Options& options) {
  const uint64_t outboard_size = tree_of(size).outboard_size();
  CompleteStorage out{hashweave::Bytes(), hashweave::Bytes()};
  bool kept = false;
  if (size > options.inline_data_limit) {
    // Synced before the file moves into the result. This full sync is needed even after syncs
    // ahead, whose outcome nobody waits for.
    if (auto r = self.data->sync_all(); !r) return std::unexpected(r.error());
    out.data = MemFile{std::move(self.data), size};
    kept = true;
  } else {
    // A small blob is taken into memory, so its data file needs no sync: the result no longer
    // refers to it, and it closes with `self`.
    auto bytes = read_to_end(*self.data, size);
    if (!bytes) return std::unexpected(bytes.error());
    // A complete bitfield over a shorter file would record bytes that were never written.
    if (bytes->size() != size) return std::unexpected(IoError(IoKind::InvalidData, "File too short"));
    out.data = hashweave::Bytes::from_vector(std::move(*bytes));
  }
  if (outboard_size > options.inline_outboard_limit) {
    if (auto r = self.outboard->sync_all(); !r) return std::unexpected(r.error());
    out.outboard = MemFile{std::move(self.outboard), 0};
    kept = true;
  } else if (outboard_size > 0) {
    auto bytes = read_to_end(*self.outboard, outboard_size);
    if (!bytes) return std::unexpected(bytes.error());
    // A short outboard is an error here too, and is not filled up with zeros as prefix_bytes would
    // do.
    if (bytes->size() != outboard_size) return std::unexpected(IoError(IoKind::InvalidData, "File too short"));
    log()->trace("read outboard from file: {}", bytes->size());
    out.outboard = hashweave::Bytes::from_vector(std::move(*bytes));
  }
  if (kept)
    if (auto r = fs.sync_dir(paths.data.parent_path()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, IoError> PartialFileStorage::sync_files() {
  // Stops at the first failure. The sync_all template then returns before writing the bitfield, so
  // a stored bitfield does not get ahead of the data and pairs it vouches for.
  for (File* f : {data.get(), outboard.get(), sizes.get()})
    if (auto r = f->sync_all(); !r) return r;
  return {};
}

}  // namespace pemu::blobs::store::fs
