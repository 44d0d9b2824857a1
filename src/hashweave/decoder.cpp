// The verified-stream decoder core: the response traversal, the expected-hash stack and the checks.
#include "hashweave/decoder.hpp"

#include "hashweave/hash_mode.hpp"

namespace hashweave {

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
  State& s = *state_;
  if (auto refusal = take_refusal()) return std::unexpected(std::move(*refusal));
  if (!due() || bytes.size() != *due()) {
    s.done = true;
    return std::unexpected(DecodeError::io(IoError(IoError::InvalidInput, "bytes fed do not match the item due")));
  }
  const TraversalItem item = *std::exchange(s.current, std::nullopt);
  if (const TraversalItem::Parent* p = item.parent()) {
    const HashPair pair = read_parent(std::span<const uint8_t, 64>(bytes.data(), 64));
    const Hash want = s.pop();
    if (p->right) s.push(pair.second);
    if (p->left) s.push(pair.first);
    if (s.mode.parent_cv(pair.first, pair.second, p->is_root) != want) {
      s.done = true;
      return std::unexpected(DecodeError::parent_hash_mismatch(p->node));
    }
    return VerifiedItem(WeaveContentItem{ParentItem{p->node, pair}}, s.root, s.tree.size);
  }
  const TraversalItem::Leaf& l = *item.leaf();
  const Hash want = s.pop();
  if (s.mode.hash_subtree(l.start_chunk, bytes.span(), l.is_root) != want) {
    s.done = true;
    return std::unexpected(DecodeError::leaf_hash_mismatch(l.start_chunk));
  }
  return VerifiedItem(WeaveContentItem{Leaf{l.start_chunk.to_bytes(), std::move(bytes)}}, s.root, s.tree.size);
}

}  // namespace hashweave
