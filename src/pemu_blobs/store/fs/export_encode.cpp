// The pooled, block-parallel verified-stream encoder of the store's exports.

// GCC 12 reports moves of variants holding an error with optional text as maybe-uninitialized (a false
// positive at -O2 and above).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pemu_blobs/store/fs/export_encode.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/crypto/blake3.hpp"
#include "hashweave/traversal.hpp"

namespace pemu::blobs::store::fs {

namespace {

using hashweave::Bytes;
using hashweave::ChunkNum;
using hashweave::ChunkRangesRef;
using hashweave::EncodedItem;
using hashweave::EncodeError;
using hashweave::Hash;
using hashweave::IoError;

// The level from which the receiver expects a fully selected subtree's data in one piece: a chunk group.
constexpr uint32_t kReceiverFullLevel = 4;
// A block is shared between threads only in parts of at least this many bytes (or a quarter of a block).
constexpr size_t kMinPartBytes = size_t{128} << 10;
// Whole chunk groups hashed in one call at most.
constexpr size_t kGroupsPerCall = 64;

// Work cut into parts that any thread of a Team may run, each part once.
class Job {
 public:
  virtual void run_part(size_t part) = 0;

 protected:
  ~Job() = default;

 private:
  friend class Team;
  size_t parts_ = 0;  // fixed while the job is queued
  size_t next_ = 0;   // guarded by Team::mu_: the next part to claim
  size_t done_ = 0;   // guarded by Team::mu_: parts whose run returned (or that were dropped)
};

// Runs the parts of submitted jobs on up to threads - 1 helpers, started on first need and stopped by the
// destructor, and on the caller while it waits for a job. Jobs are taken up in the order they were submitted.
class Team {
 public:
  explicit Team(unsigned threads) : threads_(std::max(1u, threads)) {}
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  // requires: every submitted job was waited for (or dropped).
  ~Team() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Queues parts [0, parts) of `job`. Helpers start once more than one part waits to be run.
  void submit(Job& job, size_t parts) {
    size_t waiting = 0;
    {
      std::lock_guard l(mu_);
      job.parts_ = parts;
      job.next_ = 0;
      job.done_ = 0;
      if (parts == 0) return;
      queue_.push_back(&job);
      for (const Job* j : queue_) waiting += j->parts_ - j->next_;
    }
    if (waiting > 1 && threads_ > 1 && helpers_.empty()) start_helpers();
    // One helper per new part: the others stay asleep.
    for (size_t i = 0; i < std::min(parts, helpers_.size()); ++i) work_.notify_one();
  }

  // True when every part of `job` has run.
  bool done(Job& job) {
    std::lock_guard l(mu_);
    return job.done_ == job.parts_;
  }

  // Returns once every part of `job` has run. Meanwhile the calling thread runs the parts no helper has taken
  // yet: those of `job` first, then those of later jobs. requires: called by the thread that submits.
  void wait(Job& job) {
    std::unique_lock l(mu_);
    while (job.done_ < job.parts_) {
      Job* next = job.next_ < job.parts_ ? &job : queue_.empty() ? nullptr : queue_.front();
      if (!next) {
        // Nothing left to take, and only this thread submits: wait for the helpers.
        done_cv_.wait(l, [&] { return job.done_ == job.parts_; });
        break;
      }
      const size_t i = claim(*next);
      l.unlock();
      next->run_part(i);
      l.lock();
      ++next->done_;
    }
  }

  // Returns once no part of `job` runs any more; parts not yet taken are dropped.
  void drop(Job& job) {
    std::unique_lock l(mu_);
    if (job.next_ < job.parts_) {
      std::erase(queue_, &job);
      job.done_ += job.parts_ - job.next_;
      job.next_ = job.parts_;
    }
    done_cv_.wait(l, [&] { return job.done_ == job.parts_; });
  }

 private:
  // requires: mu_ is held and `job` has a part left to claim.
  size_t claim(Job& job) {
    const size_t i = job.next_++;
    if (job.next_ == job.parts_) std::erase(queue_, &job);
    return i;
  }

  void start_helpers() {
    while (helpers_.size() + 1 < threads_) {
      try {
        helpers_.emplace_back([this] { helper_main(); });
      } catch (const std::system_error&) {
        threads_ = static_cast<unsigned>(helpers_.size()) + 1;  // no thread to spare: fewer hands
      }
    }
  }

  void helper_main() {
    std::unique_lock l(mu_);
    for (;;) {
      work_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Job& job = *queue_.front();
      const size_t i = claim(job);
      l.unlock();
      job.run_part(i);
      l.lock();
      if (++job.done_ == job.parts_) done_cv_.notify_all();
    }
  }

  unsigned threads_;                  // touched by the owner's thread only
  std::vector<std::thread> helpers_;  // touched by the owner's thread only
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;  // guarded by mu_: jobs with parts left to claim, oldest first
  bool stop_ = false;       // guarded by mu_
};

IoError fill_error() { return IoError(IoError::UnexpectedEof, "failed to fill whole buffer"); }

// Fills buf completely from src at offset, as ReadAt::read_bytes_at does.
std::expected<void, IoError> fill(const hashweave::ReadAt& src, uint64_t offset, std::span<uint8_t> buf) {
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
  ChunkNum start;
  size_t size = 0;
  bool is_root = false;
  ChunkRangesRef ranges;
  Hash want{};
  size_t at = 0;
  std::optional<EncodeError> error;
  std::vector<EncodedItem> items;  // the items of a partly selected piece
};

// Parents already checked, and leaves to read and check, in stream order. Filled on the encoder's thread; its
// leaves are then read and checked in parts by a Team, and it is sent, again on the encoder's thread.
class Batch final : public Job {
 public:
  Batch(const hashweave::ReadAt& data, const hashweave::WeaveTree& tree, BlockPool& pool, unsigned threads)
      : data_(data), group_bytes_(tree.chunk_group_bytes()), pool_(pool), threads_(threads) {}

  bool empty() const { return steps_.empty(); }
  bool fits(size_t size) const { return bytes_ + size <= pool_.block_bytes(); }
  void add_parent(hashweave::ParentItem p) { steps_.emplace_back(std::move(p)); }
  void add_leaf(const hashweave::TraversalLeaf& l, const Hash& want) {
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

  // Takes a block for the leaves and, when `split`, cuts them into parts of about the same number of bytes, at
  // leaf boundaries. The count of parts for Team::submit (0 without leaves).
  size_t prepare(bool split) {
    if (jobs_.empty()) return 0;
    auto block = pool_.take();
    mem_ = block->data();
    shared_ = Bytes::from_shared(std::move(block));
    const size_t min_part = std::min(kMinPartBytes, pool_.block_bytes() / 4);
    const size_t parts =
        split ? std::clamp<size_t>(std::min<size_t>(threads_, bytes_ / min_part), 1, jobs_.size()) : 1;
    bounds_.assign(parts + 1, jobs_.size());
    bounds_[0] = 0;
    for (size_t p = 1, j = 0; p < parts; ++p) {
      while (j < jobs_.size() && jobs_[j].at < bytes_ / parts * p) ++j;
      bounds_[p] = j;
    }
    return parts;
  }

  // Reads and checks the leaves of one part: each gets its error or, when partly selected, its items. The block
  // is written by the parts only; slices of it are handed out after every part has run.
  void run_part(size_t p) override { process(mem_, shared_, bounds_[p], bounds_[p + 1]); }

  // requires: every part has run. Sends every step in order up to the first failure, which goes out as the Error
  // item. False when the stream ended (an error was sent or the receiver is gone); the batch is empty after.
  bool send_all(const hashweave::EncodedItemSink& send) {
    const bool ok = send_steps(send);
    steps_.clear();
    jobs_.clear();
    bytes_ = 0;
    shared_ = Bytes();
    mem_ = nullptr;
    return ok;
  }

 private:
  bool send_steps(const hashweave::EncodedItemSink& send) {
    for (auto& step : steps_) {
      if (auto* parent = std::get_if<hashweave::ParentItem>(&step)) {
        if (!send(EncodedItem{*parent})) return false;
        continue;
      }
      LeafJob& job = jobs_[std::get<size_t>(step)];
      if (job.error) {
        send(EncodedItem{std::move(*job.error)});
        return false;
      }
      if (job.ranges.is_all()) {
        if (!send(EncodedItem{hashweave::Leaf{job.start.to_bytes(), shared_.slice(job.at, job.size)}})) return false;
        continue;
      }
      for (EncodedItem& e : job.items)
        if (!send(std::move(e))) return false;
    }
    return true;
  }

  bool whole_group(const LeafJob& j) const { return j.ranges.is_all() && !j.is_root && j.size == group_bytes_; }

  // Reads and checks jobs [a, b): each gets its error or, when partly selected, its items.
  void process(uint8_t* mem, const Bytes& shared, size_t a, size_t b) {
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
            jobs_[k + i].error = EncodeError::leaf_hash_mismatch(jobs_[k + i].start);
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
          job.error = EncodeError::leaf_hash_mismatch(job.start);
          return;
        }
      } else {
        const Hash got = hashweave::traverse_selected_rec_impl(job.start, shared.slice(job.at, job.size), job.is_root,
                                                               job.ranges, kReceiverFullLevel, true, job.items, mode);
        if (got != job.want) {
          job.items.clear();
          job.error = EncodeError::leaf_hash_mismatch(job.start);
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
            jobs_[k].error = EncodeError::io(r.error());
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
  const unsigned threads_;
  std::vector<std::variant<hashweave::ParentItem, size_t>> steps_;
  std::vector<LeafJob> jobs_;
  size_t bytes_ = 0;
  std::vector<size_t> bounds_;  // part p holds jobs [bounds_[p], bounds_[p + 1])
  uint8_t* mem_ = nullptr;      // the block's bytes, written by the parts only
  Bytes shared_;                // the whole block, of which sent leaves are slices
};

// Batches on their way out: while the team reads and checks up to `threads - 1` batches, the encoder's thread
// fills the next; batches are sent in the order they were filled, each once all its parts have run.
class Pipeline {
 public:
  Pipeline(const hashweave::ReadAt& data, const hashweave::WeaveTree& tree, BlockPool& pool, unsigned threads,
           const hashweave::EncodedItemSink& send)
      : data_(data), tree_(tree), pool_(pool), threads_(std::max(1u, threads)), send_(send), team_(threads_) {
    current_ = make_batch();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // No part of a batch may run once its memory is gone.
  ~Pipeline() {
    for (auto& b : in_flight_) team_.drop(*b);
  }

  // The batch being filled.
  Batch& current() { return *current_; }

  // Hands the current batch to the team and sends those ahead of it that are done, waiting for the oldest while
  // more than threads - 1 are in flight. False when the stream ended.
  bool submit() {
    start(std::exchange(current_, make_batch()));
    while (!in_flight_.empty() && (in_flight_.size() >= threads_ || team_.done(*in_flight_.front())))
      if (!send_oldest()) return false;
    return true;
  }

  // Sends everything filled so far, in order, then `error` or, without one, the End item; unless a batch ends
  // the stream first.
  void finish(std::optional<EncodeError> error) {
    if (!current_->empty()) start(std::exchange(current_, make_batch()));
    while (!in_flight_.empty())
      if (!send_oldest()) return;
    send_(error ? EncodedItem{std::move(*error)} : EncodedItem{EncodedItem::End{}});
  }

 private:
  std::unique_ptr<Batch> make_batch() {
    if (spare_.empty()) return std::make_unique<Batch>(data_, tree_, pool_, threads_);
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // A batch is cut into parts only when none is in flight: otherwise each helper takes a batch of its own.
  void start(std::unique_ptr<Batch> b) {
    const size_t parts = b->prepare(in_flight_.empty());
    team_.submit(*b, parts);
    in_flight_.push_back(std::move(b));
  }

  bool send_oldest() {
    std::unique_ptr<Batch> b = std::move(in_flight_.front());
    in_flight_.pop_front();
    team_.wait(*b);
    const bool ok = b->send_all(send_);
    spare_.push_back(std::move(b));
    return ok;
  }

  const hashweave::ReadAt& data_;
  const hashweave::WeaveTree& tree_;
  BlockPool& pool_;
  const unsigned threads_;
  const hashweave::EncodedItemSink& send_;
  Team team_;  // outlives the batches; the destructor has dropped their parts by then
  std::unique_ptr<Batch> current_;
  std::deque<std::unique_ptr<Batch>> in_flight_;  // oldest first
  std::vector<std::unique_ptr<Batch>> spare_;
};

}  // namespace

void encode_ranges_pooled(const hashweave::ReadAt& data, const hashweave::Outboard& outboard, ChunkRangesRef ranges,
                          const hashweave::EncodedItemSink& send, const EncodeOptions& options) {
  using hashweave::TraversalItem;
  const hashweave::WeaveTree tree = outboard.weave_tree();
  if (!send(EncodedItem{EncodedItem::Size{tree.size}})) return;
  if (tree.block_size != hashweave::BlockSize::standard()) {
    send(EncodedItem{EncodeError::io(hashweave::unsupported_block_size())});
    return;
  }
  if (ranges.is_empty()) {
    send(EncodedItem{EncodedItem::End{}});
    return;
  }
  const hashweave::HashMode mode;
  ranges = hashweave::truncate_ranges(ranges, tree.size);
  hashweave::PreOrderPartialChunkIterRef iter(tree, ranges, 0);
  Pipeline pipeline(data, tree, options.pool ? *options.pool : BlockPool::exports(), options.threads, send);
  // One expected hash for each item still to come on the current path.
  Hash expected[66];
  int depth = 0;
  expected[depth++] = outboard.root_hash();
  while (std::optional<TraversalItem> item = iter.next()) {
    if (const TraversalItem::Parent* p = item->parent()) {
      auto pair = outboard.load(p->node);
      if (!pair || !*pair) {
        pipeline.finish(EncodeError::io(pair ? IoError(IoError::InvalidData, "invalid node for this outboard")
                                             : pair.error()));
        return;
      }
      const auto& [left, right] = **pair;
      if (mode.parent_cv(left, right, p->is_root) != expected[--depth]) {
        pipeline.finish(EncodeError::parent_hash_mismatch(p->node));
        return;
      }
      if (p->right) expected[depth++] = right;
      if (p->left) expected[depth++] = left;
      pipeline.current().add_parent(hashweave::ParentItem{p->node, **pair});
      continue;
    }
    const TraversalItem::Leaf& l = *item->leaf();
    if (!pipeline.current().fits(static_cast<size_t>(l.size)) && !pipeline.submit()) return;
    pipeline.current().add_leaf(l, expected[--depth]);
  }
  pipeline.finish(std::nullopt);
}

}  // namespace pemu::blobs::store::fs
