// The verified-stream decoder core: the response traversal, the expected-hash stack and the checks; and the
// batches of items whose chunk groups are hashed side by side.
#include "hashweave/decoder.hpp"

#include <deque>
#include <vector>

#include "base/work_pool.hpp"
#include "hashweave/hash_mode.hpp"

namespace hashweave {

// An item read and accepted: a parent already checked, or a leaf still to be checked against `want`.
struct ResponseDecoder::Accepted {
  std::optional<VerifiedItem> parent;
  ChunkNum start_chunk{0};
  bool is_root = false;
  Hash want{};
  Bytes data;
};

// The leaves' part of a batch: what the hashing reads, and the hashes it gives. Shared with the thread that
// hashes them, which owns it for as long as it runs.
struct ResponseDecoder::Hashing {
  std::vector<Accepted> items;
  std::vector<Hash> got;  // one per item (parents' left empty); written by the hashing, read after it ended
};

// Items accepted together, in stream order, and what ended the batch early (after its items).
struct ResponseDecoder::Batch {
  std::shared_ptr<Hashing> work = std::make_shared<Hashing>();
  std::optional<DecodeError> stop;
  size_t leaf_bytes = 0;
  std::shared_ptr<base::WorkPool::Posted> hashing;  // none: hashed when settled, on the decoder's thread
};

struct ResponseDecoder::State {
  State(const Hash& root_hash, ChunkRanges ranges, const WeaveTree& t, std::unique_ptr<ExactReader> r)
      : root(root_hash),
        tree(t),
        reader(std::move(r)),
        empty(ranges.is_empty()),
        refused(!t.block_size.is_supported()),
        iter(WeaveTree(t.size, refused ? BlockSize::standard() : t.block_size), std::move(ranges)) {
    expected[depth++] = root;
  }

  Hash root;
  WeaveTree tree;
  std::unique_ptr<ExactReader> reader;
  bool empty;    // nothing was asked for: done at once
  bool refused;  // a block size above BlockSize::kMax: the first step is that error
  ResponseIter iter;
  // One expected hash for each item still to come on the current path: at most one per level plus one.
  Hash expected[66];
  int depth = 0;
  std::optional<TraversalItem> current;
  bool done = false;
  HashMode mode;
  // The results of a batch not handed out yet (at most one failure, last).
  std::deque<std::expected<VerifiedItem, DecodeError>> ready;
  // Batches read and accepted whose leaves are being hashed, oldest first (the asynchronous step only).
  std::deque<Batch> in_flight;
  // The pool that hashes batches; the shared one is looked up (and so started) only for a batch worth handing
  // over, not for a decoder used through the sync core alone.
  base::WorkPool* pool = nullptr;

  Hash pop() { return depth > 0 ? expected[--depth] : Hash{}; }
  void push(const Hash& h) {
    if (depth < static_cast<int>(std::size(expected))) expected[depth++] = h;
  }
};

ResponseDecoder::ResponseDecoder(const Hash& root, ChunkRanges ranges, const WeaveTree& tree,
                                 std::unique_ptr<ExactReader> reader)
    : state_(std::make_unique<State>(root, std::move(ranges), tree, std::move(reader))) {}
ResponseDecoder::ResponseDecoder(ResponseDecoder&&) noexcept = default;
ResponseDecoder& ResponseDecoder::operator=(ResponseDecoder&&) noexcept = default;
ResponseDecoder::~ResponseDecoder() = default;

const Hash& ResponseDecoder::root() const { return state_->root; }
const WeaveTree& ResponseDecoder::tree() const { return state_->tree; }

ExactReader& ResponseDecoder::reader() { return *state_->reader; }

void ResponseDecoder::hash_with(base::WorkPool& pool) {
  // Batches already handed over stay with the pool they went to.
  if (state_->in_flight.empty()) state_->pool = &pool;
}

std::unique_ptr<ExactReader> ResponseDecoder::finish() { return std::move(state_->reader); }

std::optional<DecodeError> ResponseDecoder::take_refusal() {
  State& s = *state_;
  if (!s.refused || s.done || s.empty) return std::nullopt;
  s.done = true;
  return DecodeError::io(unsupported_block_size());
}

std::optional<size_t> ResponseDecoder::due() {
  State& s = *state_;
  if (s.done || s.empty) return std::nullopt;
  if (!s.current) {
    s.current = s.iter.next();
    if (!s.current) {
      s.done = true;
      return std::nullopt;
    }
  }
  if (s.current->parent()) return 64;
  // A piece is at most one chunk group: the traversal's minimum full level is 4.
  return static_cast<size_t>(s.current->leaf()->size);
}

DecodeError ResponseDecoder::fail(IoError error) {
  State& s = *state_;
  s.done = true;
  if (!s.current) return DecodeError::io(std::move(error));
  if (const TraversalItem::Parent* p = s.current->parent())
    return DecodeError::maybe_parent_not_found(std::move(error), p->node);
  return DecodeError::maybe_leaf_not_found(std::move(error), s.current->leaf()->start_chunk);
}

std::expected<VerifiedItem, DecodeError> ResponseDecoder::feed(Bytes bytes) {
  auto accepted = accept(std::move(bytes));
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (accepted->parent) return std::move(*accepted->parent);
  const Hash got = state_->mode.hash_subtree(accepted->start_chunk, accepted->data.span(), accepted->is_root);
  return settle(std::move(*accepted), got);
}

std::expected<ResponseDecoder::Accepted, DecodeError> ResponseDecoder::accept(Bytes bytes) {
  State& s = *state_;
  if (auto refusal = take_refusal()) return std::unexpected(std::move(*refusal));
  if (!due() || bytes.size() != *due()) {
    s.done = true;
    return std::unexpected(DecodeError::io(IoError(IoError::InvalidInput, "bytes fed do not match the item due")));
  }
  const TraversalItem item = *std::exchange(s.current, std::nullopt);
  Accepted out;
  if (const TraversalItem::Parent* p = item.parent()) {
    const HashPair pair = read_parent(std::span<const uint8_t, 64>(bytes.data(), 64));
    const Hash want = s.pop();
    if (p->right) s.push(pair.second);
    if (p->left) s.push(pair.first);
    if (s.mode.parent_cv(pair.first, pair.second, p->is_root) != want) {
      s.done = true;
      return std::unexpected(DecodeError::parent_hash_mismatch(p->node));
    }
    out.parent.emplace(VerifiedItem(WeaveContentItem{ParentItem{p->node, pair}}, s.root, s.tree.size));
    return out;
  }
  const TraversalItem::Leaf& l = *item.leaf();
  out.start_chunk = l.start_chunk;
  out.is_root = l.is_root;
  out.want = s.pop();
  out.data = std::move(bytes);
  return out;
}

std::expected<VerifiedItem, DecodeError> ResponseDecoder::settle(Accepted item, const Hash& got) {
  State& s = *state_;
  if (got != item.want) {
    s.done = true;
    return std::unexpected(DecodeError::leaf_hash_mismatch(item.start_chunk));
  }
  return VerifiedItem(WeaveContentItem{Leaf{item.start_chunk.to_bytes(), std::move(item.data)}}, s.root, s.tree.size);
}

std::optional<std::expected<VerifiedItem, DecodeError>> ResponseDecoder::take_ready() {
  State& s = *state_;
  if (s.ready.empty()) return std::nullopt;
  std::expected<VerifiedItem, DecodeError> out = std::move(s.ready.front());
  s.ready.pop_front();
  return out;
}

ResponseDecoder::Batch ResponseDecoder::take_batch(Bytes first) {
  // The item read and those the reader holds after it; parents are checked here, leaves when hashed.
  Batch b;
  auto add = [&](Bytes bytes) {
    auto a = accept(std::move(bytes));
    if (!a) {
      b.stop = std::move(a.error());
      return false;
    }
    b.leaf_bytes += a->data.size();
    b.work->items.push_back(std::move(*a));
    return true;
  };
  if (add(std::move(first))) {
    while (b.leaf_bytes < kBatchBytes) {
      const std::optional<size_t> n = due();
      if (!n) break;
      std::optional<Bytes> held = reader().try_read_exact(*n);
      if (!held || !add(std::move(*held))) break;
    }
  }
  return b;
}

std::vector<Hash> ResponseDecoder::hash_leaves(const std::vector<Accepted>& items, uint8_t chunk_log) {
  // Runs of whole chunk groups that follow each other in the blob side by side, any other leaf (the root, a
  // blob's short last group) on its own.
  std::vector<Hash> got(items.size());
  const uint64_t group_chunks = uint64_t{1} << chunk_log;
  const size_t group_bytes = static_cast<size_t>(group_chunks * kChunkLen);
  const HashMode mode;
  std::vector<const uint8_t*> run;
  std::vector<size_t> run_items;
  std::vector<Hash> run_hashes;
  auto flush_run = [&] {
    if (run.empty()) return;
    run_hashes.resize(run.size());
    const uint64_t first_chunk = items[run_items.front()].start_chunk.value;
    [[maybe_unused]] const bool ok =
        base::crypto::blake3::hash_subtrees_non_root(run, group_chunks, first_chunk, run_hashes);
    for (size_t k = 0; k < run.size(); ++k) got[run_items[k]] = run_hashes[k];
    run.clear();
    run_items.clear();
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const Accepted& a = items[i];
    if (a.parent) continue;
    const bool whole = !a.is_root && a.data.size() == group_bytes && a.start_chunk.value % group_chunks == 0;
    if (whole && !run.empty() && items[run_items.back()].start_chunk.value + group_chunks != a.start_chunk.value)
      flush_run();
    if (whole) {
      run.push_back(a.data.data());
      run_items.push_back(i);
    } else {
      got[i] = mode.hash_subtree(a.start_chunk, a.data.span(), a.is_root);
    }
  }
  flush_run();
  return got;
}

void ResponseDecoder::settle_batch(Batch batch, const std::vector<Hash>& got) {
  State& s = *state_;
  // In stream order up to the first leaf that fails; the batch's own stop after all of them.
  std::vector<Accepted>& items = batch.work->items;
  bool failed = false;
  for (size_t i = 0; i < items.size() && !failed; ++i) {
    Accepted& a = items[i];
    if (a.parent) {
      s.ready.push_back(std::move(*a.parent));
      continue;
    }
    auto item = settle(std::move(a), got[i]);
    failed = !item.has_value();
    s.ready.push_back(std::move(item));
  }
  if (!failed && batch.stop) s.ready.push_back(std::unexpected(std::move(*batch.stop)));
  // Nothing read after a failure is handed out.
  if (failed) s.in_flight.clear();
}

size_t ResponseDecoder::in_flight() const { return state_->in_flight.size(); }

bool ResponseDecoder::oldest_with_a_helper() const {
  const State& s = *state_;
  return !s.in_flight.empty() && s.in_flight.front().hashing && s.in_flight.front().hashing->running();
}

void ResponseDecoder::start_batch(Bytes first) {
  State& s = *state_;
  Batch batch = take_batch(std::move(first));
  if (batch.leaf_bytes >= kHashAwayBytes) {
    if (!s.pool) s.pool = &base::WorkPool::shared();
    // Only with helpers to spare: with one (two processors) the hand-over costs more than the decoder's thread
    // hashing the batch itself, as the helper then takes a processor from the sender or the decoder.
    if (s.pool->helpers() >= kMinHelpersToHashAway) {
      batch.hashing = s.pool->post([work = batch.work, chunk_log = s.tree.block_size.chunk_log] {
        work->got = hash_leaves(work->items, chunk_log);
      });
    }
  }
  s.in_flight.push_back(std::move(batch));
}

void ResponseDecoder::settle_oldest() {
  State& s = *state_;
  Batch batch = std::move(s.in_flight.front());
  s.in_flight.pop_front();
  if (!batch.hashing) {
    const std::vector<Hash> got = hash_leaves(batch.work->items, s.tree.block_size.chunk_log);
    settle_batch(std::move(batch), got);
    return;
  }
  base::WorkPool& pool = *state_->pool;
  if (!batch.hashing->done() && !pool.run_if_queued(*batch.hashing)) {
    // A helper is on it: hash a later batch here meanwhile rather than wait idle; then the wait is at most the
    // rest of one batch's hashing.
    for (Batch& later : s.in_flight)
      if (later.hashing && pool.run_if_queued(*later.hashing)) break;
    pool.finish(*batch.hashing);
  }
  std::shared_ptr<Hashing> work = batch.work;
  settle_batch(std::move(batch), work->got);
}

}  // namespace hashweave
