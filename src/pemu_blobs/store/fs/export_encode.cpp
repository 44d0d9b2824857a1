// The pooled, block-parallel verified-stream encoder of the store's exports.

// GCC 12 reports moves of variants holding an error with optional text as maybe-uninitialized (a false
// positive at -O2 and above).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pemu_blobs/store/fs/export_encode.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "base/crypto/blake3.hpp"
#include "base/work_pool.hpp"
#include "hashweave/traversal.hpp"

namespace pemu::blobs::store::fs {

namespace {

// The level from which the receiver expects a fully selected subtree's data in one piece: a chunk group.
constexpr uint32_t kReceiverFullLevel = 4;
// A block is shared between threads only in parts of at least this many bytes (or a quarter of a block).
constexpr size_t kMinPartBytes = size_t{128} << 10;
// Whole chunk groups hashed in one call at most.
constexpr size_t kGroupsPerCall = 64;

hashweave::IoError fill_error() {
  return hashweave::IoError(hashweave::IoError::UnexpectedEof, "failed to fill whole buffer");
}

// Fills buf completely from src at offset, as ReadAt::read_bytes_at does.
std::expected<void, hashweave::IoError> fill(const hashweave::ReadAt& src, uint64_t offset, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    if (offset > std::numeric_limits<uint64_t>::max() - buf.size()) return std::unexpected(fill_error());
    auto n = src.read_at(offset, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(fill_error());
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

// A selected piece of the tree (a chunk group or less) and its expected hash; its bytes sit at `at` in the block.
struct LeafJob {
  hashweave::ChunkNum start;
  size_t size = 0;
  bool is_root = false;
  hashweave::ChunkRangesRef ranges;
  hashweave::Hash want{};
  size_t at = 0;
  std::optional<hashweave::EncodeError> error;
  std::vector<hashweave::EncodedItem> items;  // the items of a partly selected piece
};

// Parents already checked, and leaves to read and check, in stream order.
class Batch {
 public:
  Batch(const hashweave::ReadAt& data, const hashweave::WeaveTree& tree, BlockPool& pool, base::WorkPool& workers,
        unsigned threads)
      : data_(data), group_bytes_(tree.chunk_group_bytes()), pool_(pool), workers_(workers), threads_(threads) {}

  bool fits(size_t size) const { return bytes_ + size <= pool_.block_bytes(); }
  void add_parent(hashweave::ParentItem p) { steps_.emplace_back(std::move(p)); }
  void add_leaf(const hashweave::TraversalLeaf& l, const hashweave::Hash& want) {
    LeafJob job;
    job.start = l.start_chunk;
    job.size = static_cast<size_t>(l.size);
    job.is_root = l.is_root;
    job.ranges = *l.ranges;
    job.want = want;
    job.at = bytes_;
    bytes_ += job.size;
    steps_.emplace_back(jobs_.size());
    jobs_.push_back(std::move(job));
  }

  // Reads and checks the leaves, then sends every step in order up to the first failure, which goes out as the
  // Error item. False when the stream ended (an error was sent or the receiver is gone); the batch is empty after.
  bool flush(const hashweave::EncodedItemSink& send) {
    const bool ok = check_and_send(send);
    steps_.clear();
    jobs_.clear();
    bytes_ = 0;
    return ok;
  }

 private:
  bool check_and_send(const hashweave::EncodedItemSink& send) {
    hashweave::Bytes shared;
    if (!jobs_.empty()) {
      auto block = pool_.take();
      uint8_t* const mem = block->data();
      // Parts cut at leaf boundaries with about the same number of bytes each.
      const size_t min_part = std::min(kMinPartBytes, pool_.block_bytes() / 4);
      const size_t parts = std::clamp<size_t>(std::min<size_t>(threads_, bytes_ / min_part), 1, jobs_.size());
      std::vector<size_t> bounds(parts + 1, jobs_.size());
      bounds[0] = 0;
      for (size_t p = 1, j = 0; p < parts; ++p) {
        while (j < jobs_.size() && jobs_[j].at < bytes_ / parts * p) ++j;
        bounds[p] = j;
      }
      // The block is written by the parts only, before it is shared: every slice handed out is read after run().
      shared = hashweave::Bytes::from_shared(std::shared_ptr<const std::vector<uint8_t>>(block));
      const std::function<void(size_t)> part = [&](size_t p) { process(mem, shared, bounds[p], bounds[p + 1]); };
      workers_.run(parts, part);
    }
    for (auto& step : steps_) {
      if (auto* parent = std::get_if<hashweave::ParentItem>(&step)) {
        if (!send(hashweave::EncodedItem{*parent})) return false;
        continue;
      }
      LeafJob& job = jobs_[std::get<size_t>(step)];
      if (job.error) {
        send(hashweave::EncodedItem{std::move(*job.error)});
        return false;
      }
      if (job.ranges.is_all()) {
        hashweave::Leaf leaf{job.start.to_bytes(), shared.slice(job.at, job.size)};
        if (!send(hashweave::EncodedItem{std::move(leaf)})) return false;
        continue;
      }
      for (hashweave::EncodedItem& e : job.items)
        if (!send(std::move(e))) return false;
    }
    return true;
  }

  bool whole_group(const LeafJob& j) const { return j.ranges.is_all() && !j.is_root && j.size == group_bytes_; }

  // Reads and checks jobs [a, b): each gets its error or, when partly selected, its items.
  void process(uint8_t* mem, const hashweave::Bytes& shared, size_t a, size_t b) {
    const size_t end = read(mem, a, b);
    const uint64_t group_chunks = group_bytes_ / hashweave::kChunkLen;
    std::array<base::crypto::blake3::ChainingValue, kGroupsPerCall> cvs;
    for (size_t k = a; k < end;) {
      LeafJob& job = jobs_[k];
      if (whole_group(job)) {
        // Consecutive whole groups, hashed side by side.
        size_t m = k + 1;
        while (m < end && m - k < kGroupsPerCall && whole_group(jobs_[m]) &&
               jobs_[m].start.value == jobs_[m - 1].start.value + group_chunks && jobs_[m].at == jobs_[m - 1].at + group_bytes_)
          ++m;
        const size_t n = m - k;
        (void)base::crypto::blake3::hash_subtrees_non_root(std::span<const uint8_t>(mem + job.at, n * group_bytes_),
                                                           group_chunks, job.start.value, std::span(cvs).first(n));
        for (size_t i = 0; i < n; ++i) {
          if (cvs[i] != jobs_[k + i].want) {
            jobs_[k + i].error = hashweave::EncodeError::leaf_hash_mismatch(jobs_[k + i].start);
            return;
          }
        }
        k = m;
        continue;
      }
      const hashweave::HashMode mode;
      const std::span<const uint8_t> bytes(mem + job.at, job.size);
      if (job.ranges.is_all()) {
        if (mode.hash_subtree(job.start, bytes, job.is_root) != job.want) {
          job.error = hashweave::EncodeError::leaf_hash_mismatch(job.start);
          return;
        }
      } else {
        const hashweave::Hash got =
            hashweave::traverse_selected_rec_impl(job.start, shared.slice(job.at, job.size), job.is_root, job.ranges,
                                                  kReceiverFullLevel, true, job.items, mode);
        if (got != job.want) {
          job.items.clear();
          job.error = hashweave::EncodeError::leaf_hash_mismatch(job.start);
          return;
        }
      }
      ++k;
    }
  }

  // Reads the bytes of jobs [a, b), a run of adjacent pieces with one read. Gives the end of the jobs read whole:
  // b, or the first job that could not be read, which holds the error a read of that piece alone gives.
  size_t read(uint8_t* mem, size_t a, size_t b) {
    for (size_t i = a; i < b;) {
      size_t j = i + 1;
      while (j < b && jobs_[j].start.to_bytes() == jobs_[j - 1].start.to_bytes() + jobs_[j - 1].size) ++j;
      const size_t len = jobs_[j - 1].at + jobs_[j - 1].size - jobs_[i].at;
      if (!fill(data_, jobs_[i].start.to_bytes(), std::span(mem + jobs_[i].at, len))) {
        // One piece at a time, so that the pieces before the failure still count.
        for (size_t k = i; k < j; ++k) {
          auto r = fill(data_, jobs_[k].start.to_bytes(), std::span(mem + jobs_[k].at, jobs_[k].size));
          if (!r) {
            jobs_[k].error = hashweave::EncodeError::io(r.error());
            return k;
          }
        }
      }
      i = j;
    }
    return b;
  }

  const hashweave::ReadAt& data_;
  const size_t group_bytes_;
  BlockPool& pool_;
  base::WorkPool& workers_;
  const unsigned threads_;
  std::vector<std::variant<hashweave::ParentItem, size_t>> steps_;
  std::vector<LeafJob> jobs_;
  size_t bytes_ = 0;
};

}  // namespace

void encode_ranges_pooled(const hashweave::ReadAt& data, const hashweave::Outboard& outboard,
                          hashweave::ChunkRangesRef ranges, const hashweave::EncodedItemSink& send,
                          const EncodeOptions& options) {
  using hashweave::TraversalItem;
  const hashweave::WeaveTree tree = outboard.weave_tree();
  if (!send(hashweave::EncodedItem{hashweave::EncodedItem::Size{tree.size}})) return;
  if (tree.block_size != hashweave::BlockSize::standard()) {
    send(hashweave::EncodedItem{hashweave::EncodeError::io(hashweave::unsupported_block_size())});
    return;
  }
  if (ranges.is_empty()) {
    send(hashweave::EncodedItem{hashweave::EncodedItem::End{}});
    return;
  }
  const hashweave::HashMode mode;
  ranges = hashweave::truncate_ranges(ranges, tree.size);
  hashweave::PreOrderPartialChunkIterRef iter(tree, ranges, 0);
  Batch batch(data, tree, options.pool ? *options.pool : BlockPool::exports(),
              options.workers ? *options.workers : base::WorkPool::shared(), options.threads);
  // One expected hash for each item still to come on the current path.
  hashweave::Hash expected[66];
  int depth = 0;
  expected[depth++] = outboard.root_hash();
  // Ends the stream with `error` after what the batch still holds, unless the batch ends it first.
  auto fail = [&](hashweave::EncodeError error) {
    if (batch.flush(send)) send(hashweave::EncodedItem{std::move(error)});
  };
  while (std::optional<TraversalItem> item = iter.next()) {
    if (const TraversalItem::Parent* p = item->parent()) {
      auto pair = outboard.load(p->node);
      if (!pair || !*pair) {
        fail(hashweave::EncodeError::io(pair ? hashweave::IoError(hashweave::IoError::InvalidData,
                                                                  "invalid node for this outboard")
                                             : pair.error()));
        return;
      }
      const auto& [left, right] = **pair;
      if (mode.parent_cv(left, right, p->is_root) != expected[--depth]) {
        fail(hashweave::EncodeError::parent_hash_mismatch(p->node));
        return;
      }
      if (p->right) expected[depth++] = right;
      if (p->left) expected[depth++] = left;
      batch.add_parent(hashweave::ParentItem{p->node, **pair});
      continue;
    }
    const TraversalItem::Leaf& l = *item->leaf();
    if (!batch.fits(static_cast<size_t>(l.size)) && !batch.flush(send)) return;
    batch.add_leaf(l, expected[--depth]);
  }
  if (batch.flush(send)) send(hashweave::EncodedItem{hashweave::EncodedItem::End{}});
}

}  // namespace pemu::blobs::store::fs
