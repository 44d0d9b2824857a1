// The verified-stream decoder core: the response traversal, the expected-hash stack and the checks; and the
// asynchronous step that verifies ahead (batches hashed on the blocking pool while the next one is read).
#include "hashweave/decoder.hpp"

#include <deque>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "hashweave/hash_mode.hpp"

namespace hashweave {

namespace {
// A piece of data to hash, for verifying ahead.
struct LeafJob {
  ChunkNum start_chunk;
  bool is_root;
  Bytes data;  // shares the bytes read: the job owns what it hashes, also after its decoder is gone
};

std::vector<Hash> hash_leaves(const std::vector<LeafJob>& jobs) {
  std::vector<Hash> out;
  out.reserve(jobs.size());
  const HashMode mode;
  for (const LeafJob& j : jobs) out.push_back(mode.hash_subtree(j.start_chunk, j.data.span(), j.is_root));
  return out;
}

}  // namespace

// An item read and accepted: a parent already checked, or a leaf still to be checked against `want`.
struct ResponseDecoder::Accepted {
  std::optional<VerifiedItem> parent;
  ChunkNum start_chunk{0};
  bool is_root = false;
  Hash want{};
  Bytes data;
};

// Items read ahead of their check, in stream order, and what ended the reading early (a read that failed, a
// parent that did not verify), which comes after them.
struct ResponseDecoder::Batch {
  std::vector<Accepted> items;
  std::optional<DecodeError> error;
  size_t data_bytes = 0;

  std::vector<LeafJob> leaf_jobs() const {
    std::vector<LeafJob> jobs;
    for (const Accepted& a : items)
      if (!a.parent) jobs.push_back(LeafJob{a.start_chunk, a.is_root, a.data});
    return jobs;
  }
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
  // Verifying ahead (batch_bytes > 0): items verified and not handed out yet, the batches read after them and
  // being hashed, and whether the reading is over (the blob's end was reached or a failure found).
  size_t batch_bytes = 0;
  std::deque<std::expected<VerifiedItem, DecodeError>> ready;
  std::deque<InFlight> in_flight;
  bool read_over = false;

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

void ResponseDecoder::verify_ahead(size_t batch_bytes) { state_->batch_bytes = batch_bytes; }
bool ResponseDecoder::verifies_ahead() const { return state_->batch_bytes > 0; }

namespace {

// The hashes of one batch, computed on the blocking pool; none when the pool refused the job.
asio::awaitable<std::vector<Hash>> hash_on_pool(std::vector<LeafJob> jobs) {
  // Built before the co_await (see spawn_blocking).
  auto job = [jobs = std::move(jobs)]() { return hash_leaves(jobs); };
  auto hashed = co_await base::async::spawn_blocking(std::move(job));
  if (!hashed) co_return std::vector<Hash>{};
  co_return std::move(*hashed);
}

}  // namespace

// A batch read and on its way to being verified: its hashes are computed by a task of its own, or were
// computed in place.
struct ResponseDecoder::InFlight {
  Batch batch;
  base::async::AbortOnDropHandle<std::vector<Hash>> task;
  std::optional<std::vector<Hash>> hashes;
};

namespace {
// A batch with less data than this is hashed in place: handing it to another thread would cost more.
constexpr size_t kOffThreadBytes = 64 * 1024;
// Batches being hashed at a time; the reading waits for the oldest beyond that.
constexpr size_t kBatchesInFlight = 4;
}  // namespace

asio::awaitable<void> ResponseDecoder::read_batch(Batch& batch) {
  State& s = *state_;
  while (batch.data_bytes < s.batch_bytes) {
    const std::optional<size_t> n = due();
    if (!n) {
      s.read_over = true;
      co_return;
    }
    std::optional<Bytes> bytes = reader().try_read_exact(*n);
    if (!bytes) {
      auto r = co_await reader().read_exact(*n);
      if (!r) {
        batch.error = fail(std::move(r).error());
        s.read_over = true;
        co_return;
      }
      bytes = std::move(*r);
    }
    auto accepted = accept(std::move(*bytes));
    if (!accepted) {
      batch.error = std::move(accepted.error());
      s.read_over = true;
      co_return;
    }
    if (!accepted->parent) batch.data_bytes += accepted->data.size();
    batch.items.push_back(std::move(*accepted));
  }
}

void ResponseDecoder::settle_batch(InFlight done) {
  State& s = *state_;
  std::vector<Hash>& hashes = *done.hashes;
  size_t leaf = 0;
  for (Accepted& a : done.batch.items) {
    if (a.parent) {
      s.ready.push_back(std::move(*a.parent));
      continue;
    }
    auto item = settle(std::move(a), hashes[leaf++]);
    if (!item) {
      // Nothing after a failure: what was read past it is dropped unchecked.
      s.ready.push_back(std::unexpected(std::move(item.error())));
      s.in_flight.clear();
      s.read_over = true;
      return;
    }
    s.ready.push_back(std::move(*item));
  }
  if (done.batch.error) s.ready.push_back(std::unexpected(std::move(*done.batch.error)));
}

asio::awaitable<std::optional<std::expected<VerifiedItem, DecodeError>>> ResponseDecoder::next_ahead() {
  State& s = *state_;
  for (;;) {
    if (!s.ready.empty()) {
      std::expected<VerifiedItem, DecodeError> out = std::move(s.ready.front());
      s.ready.pop_front();
      co_return out;
    }
    // The oldest batch, once hashed, or when nothing else can be done meanwhile.
    if (!s.in_flight.empty()) {
      InFlight& front = s.in_flight.front();
      if (front.hashes || front.task.is_finished() || s.read_over || s.in_flight.size() >= kBatchesInFlight) {
        if (!front.hashes) {
          auto joined = co_await front.task.join();
          if (joined && !joined->empty()) front.hashes = std::move(*joined);
        }
        // In place when the pool would not take the job (the run time shutting down).
        if (!front.hashes) front.hashes = hash_leaves(front.batch.leaf_jobs());
        InFlight done = std::move(front);
        s.in_flight.pop_front();
        settle_batch(std::move(done));
        continue;
      }
    }
    if (s.read_over) co_return std::nullopt;
    Batch batch;
    co_await read_batch(batch);
    if (batch.items.empty() && !batch.error) continue;
    InFlight next{std::move(batch), {}, std::nullopt};
    std::optional<base::async::RuntimeHandle> rt;
    if (next.batch.data_bytes >= kOffThreadBytes) rt = base::async::RuntimeHandle::current();
    if (rt) {
      next.task = rt->spawn(hash_on_pool(next.batch.leaf_jobs())).abort_on_drop();
    } else {
      next.hashes = hash_leaves(next.batch.leaf_jobs());
    }
    s.in_flight.push_back(std::move(next));
  }
}

}  // namespace hashweave
