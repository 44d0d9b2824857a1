// The outboard computation of local imports: the post-order walk with batched hashing, its targets and sinks.
#include "pemu_blobs/store/fs/outboard_compute.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto/blake3.hpp"
#include "hashweave/hash_mode.hpp"
#include "hashweave/traversal.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

// Computes a blob's root hash together with its outboard, the stored pairs of child hashes. The
// walk visits the tree in post-order with a stack: a leaf pushes its hash, and a parent pops two,
// hands the pair to the target and pushes their combination. The compute_outboard overloads choose
// where to read from and whether the pairs go to memory or to a temp file, then build the import
// entry. GroupHasher produces group hashes from streamed bytes, in the form the walk accepts as
// already known.
constexpr uint64_t kReadBuffer = 1 << 20;
// Pairs are 64 bytes, so 16384 of them, or 1 MiB of pair data, are held before a flush.
constexpr size_t kMaxPendingPairs = (1 << 20) / 64;

IoError outboard_broken_pipe() { return IoError(IoKind::BrokenPipe, "progress receiver dropped"); }

}  // namespace

std::expected<void, IoError> OutboardProgress::offer(hashweave::ChunkNum chunk) {
  auto sent = tx_.try_send(api::proto::AddProgressItem{api::proto::AddProgressItem::OutboardHashed{chunk.to_bytes()}});
  // Only a closed channel is an error; when the item is refused for another reason it is dropped,
  // as progress updates may be lost but must not stall the hashing.
  if (!sent && sent.error().closed()) return std::unexpected(outboard_broken_pipe());
  return {};
}

asio::awaitable<std::expected<void, IoError>> OutboardProgress::send(hashweave::ChunkNum chunk) {
  // Never waits for room: it makes the same single attempt as offer().
  co_return offer(chunk);
}

std::expected<void, IoError> MemOutboardTarget::write_pair(uint64_t offset, std::span<const uint8_t, 64> pair) {
  // Pairs arrive in post-order but are placed in pre-order, so offsets jump. With four groups they
  // come as 64, 128, 0, and the buffer must reach the end of each pair before the copy.
  if (bytes_.size() < offset + 64) bytes_.resize(offset + 64);
  std::memcpy(bytes_.data() + offset, pair.data(), 64);
  return {};
}

// Collects pairs instead of writing each one, so what is pending reaches the file only at the
// limit or through flush(), which must therefore be called at the end.
std::expected<void, IoError> FileOutboardTarget::write_pair(uint64_t offset, std::span<const uint8_t, 64> pair) {
  Pending p{offset, {}};
  std::memcpy(p.bytes, pair.data(), 64);
  pending_.push_back(p);
  if (pending_.size() >= kMaxPendingPairs) return flush();
  return {};
}

std::expected<void, IoError> FileOutboardTarget::flush() {
  // Sorting turns neighbouring pairs into long runs: offsets 64, 128 and 0 become one write of 192
  // bytes at 0.
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.offset < b.offset; });
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  auto write_run = [&]() -> std::expected<void, IoError> {
    if (run.empty()) return {};
    auto r = file_.write_all_at(run_start, run);
    run.clear();
    return r;
  };
  for (const Pending& p : pending_) {
    // A gap ends the current run, since a run is written as one contiguous block from run_start.
    if (!run.empty() && p.offset != run_start + run.size())
      if (auto r = write_run(); !r) return r;
    if (run.empty()) run_start = p.offset;
    run.insert(run.end(), p.bytes, p.bytes + 64);
  }
  // The last run holds its own copy of the bytes, so the pending pairs can be cleared before it is
  // written.
  pending_.clear();
  return write_run();
}

// Accepts pieces of any length and hashes only whole groups; the rest waits in carry_. With a
// group of G bytes, G-10 carried and 25 arriving, 10 bytes complete the group and 15 are carried
// on. A short tail at the end of the stream gets no hash here.
void GroupHasher::add(std::span<const uint8_t> data) {
  constexpr size_t kGroup = hashweave::BlockSize::standard().bytes();
  if (!carry_.empty()) {
    const size_t take = std::min(kGroup - carry_.size(), data.size());
    carry_.insert(carry_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
    // The piece was used up without filling the group, so there is nothing to hash yet.
    if (carry_.size() < kGroup) return;
    hash(carry_);
    carry_.clear();
  }
  const size_t whole = data.size() / kGroup * kGroup;
  if (whole > 0) hash(data.first(whole));
  carry_.assign(data.begin() + static_cast<ptrdiff_t>(whole), data.end());
}

void GroupHasher::hash(std::span<const uint8_t> groups) {
  constexpr uint64_t kGroupChunks = uint64_t{1} << hashweave::BlockSize::standard().chunk_log;
  // The count of hashes so far is also the index of the next group. Hashes depend on position, so
  // the third group (at = 2) must start at chunk 2 * kGroupChunks.
  const size_t at = cvs_.size();
  cvs_.resize(at + groups.size() / hashweave::BlockSize::standard().bytes());
  // Whole groups of a power-of-two chunk count: the call cannot refuse them.
  (void)base::crypto::blake3::hash_subtrees_non_root(groups, kGroupChunks, at * kGroupChunks,
                                                     std::span(cvs_).subspan(at));
}

// Entry i of `known_groups` must be the non-root hash of group i, because it is used without
// reading the data. Progress is reported as each leaf is reached, before its hash is taken or
// computed, and a progress error ends the walk.
asio::awaitable<std::expected<Hash, IoError>> init_outboard(const hashweave::ReadAt& data, uint64_t size,
                                                            OutboardTarget& outboard,
                                                            Sink<hashweave::ChunkNum>& progress,
                                                            std::span<const hashweave::Hash> known_groups) {
  using hashweave::TraversalItem;
  const hashweave::WeaveTree tree(size, hashweave::BlockSize::standard());
  const uint64_t group = tree.chunk_group_bytes();
  const uint64_t group_chunks = uint64_t{1} << tree.block_size.chunk_log;
  const uint64_t batch_groups = kReadBuffer / group;
  // One read buffer of up to 1 MiB: whole groups are read into it and hashed side by side; their values are
  // handed out as the walk reaches their leaves (leaves come in ascending order).
  std::vector<uint8_t> buffer(std::min(size, kReadBuffer));
  std::vector<hashweave::Hash> batch;
  batch.reserve(batch_groups);
  size_t batch_pos = 0;
  uint64_t batch_start = 0;
  hashweave::Hash stack[64];  // one value per level at most
  size_t depth = 0;
  auto read = [&](uint64_t offset, size_t n) -> std::expected<std::span<const uint8_t>, IoError> {
    auto bytes = data.read_exact_at(offset, std::span(buffer).first(n));
    if (!bytes) {
      // The data ended before `size` bytes, for example because a file shrank after its size was
      // taken.
      if (bytes.error().kind() == hashweave::IoErrorKind::UnexpectedEof) return std::unexpected(IoError(IoKind::UnexpectedEof));
      return std::unexpected(api::from_hashweave(bytes.error()));
    }
    return *bytes;
  };
  hashweave::PostOrderChunkIter items(tree);
  for (;;) {
    std::optional<TraversalItem> item = items.next();
    if (!item) break;
    if (const TraversalItem::Leaf* leaf = item->leaf()) {
      // An engaged result means that the sink answered at once, with success or an error; only an
      // empty one needs the awaited send.
      if (auto now = progress.send_now(leaf->start_chunk)) {
        if (!*now) co_return std::unexpected(now->error());
      } else {
        auto sent = co_await progress.send(leaf->start_chunk);
        if (!sent) co_return std::unexpected(sent.error());
      }
      // The leaf is the next group of the current batch, so its hash is ready and no read is
      // needed.
      if (batch_pos < batch.size() && leaf->start_chunk.value == batch_start + batch_pos * group_chunks) {
        stack[depth++] = batch[batch_pos++];
        continue;
      }
      const uint64_t offset = leaf->start_chunk.to_bytes();
      // Known hashes cover the first groups: with three of them, leaves 0 to 2 come from here and
      // leaf 3 starts the first batch. A root leaf is excluded because its hash is finalised
      // differently.
      if (!leaf->is_root && leaf->size == group && leaf->start_chunk.value / group_chunks < known_groups.size()) {
        stack[depth++] = known_groups[leaf->start_chunk.value / group_chunks];
        continue;
      }
      if (!leaf->is_root && leaf->size == group) {
        // Integer division leaves out a short last group: with 2.5 groups left the batch takes 2,
        // and the half group is read on its own later.
        const uint64_t n = std::min((size - offset) / group, batch_groups);
        auto bytes = read(offset, n * group);
        if (!bytes) co_return std::unexpected(bytes.error());
        batch.resize(n);
        base::crypto::blake3::hash_subtrees_non_root(*bytes, group_chunks, leaf->start_chunk.value, batch);
        batch_start = leaf->start_chunk.value;
        batch_pos = 0;
        stack[depth++] = batch[batch_pos++];
        continue;
      }
      // Reached by a short last group or by a blob that is a single leaf, where the root flag
      // changes the resulting hash.
      auto bytes = read(offset, leaf->size);
      if (!bytes) co_return std::unexpected(bytes.error());
      stack[depth++] = hashweave::hash_subtree(leaf->start_chunk, *bytes, leaf->is_root);
      continue;
    }
    const TraversalItem::Parent& parent = *item->parent();
    // The left subtree was finished first, so the right hash is on top; swapping the two would
    // change every hash above.
    const hashweave::Hash right = stack[--depth];
    const hashweave::Hash left = stack[--depth];
    // A parent without an offset has no place in the outboard, but its hash is still combined for
    // the levels above.
    if (std::optional<uint64_t> pos = tree.pre_order_offset(parent.node)) {
      uint8_t pair[64];
      std::memcpy(pair, left.data(), 32);
      std::memcpy(pair + 32, right.data(), 32);
      if (auto w = outboard.write_pair(*pos * 64, pair); !w) co_return std::unexpected(w.error());
    }
    stack[depth++] = hashweave::parent_cv(left, right, parent.is_root);
  }
  // Must come before success is returned, as a file target may still hold pairs in memory.
  if (auto f = outboard.flush(); !f) co_return std::unexpected(f.error());
  // Each parent replaces two hashes with one, so the finished walk leaves just the root.
  co_return Hash::from_bytes(stack[0]);
}

asio::awaitable<std::expected<ImportEntry, IoError>> compute_outboard(
    ImportSource source, BlobFormat format, api::proto::Scope scope, const Options& options,
    const std::shared_ptr<FileSystem>& fs, base::async::Sender<api::proto::AddProgressItem>& tx,
    const hashweave::Bytes* hash_from, std::span<const hashweave::Hash> known_groups) {
  // The inner coroutine takes the sink by reference; it stays valid because this frame lives until
  // the await below completes.
  OutboardProgress progress(tx);
  auto op = compute_outboard(std::move(source), format, scope, options, fs, progress, hash_from, known_groups);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<ImportEntry, IoError>> compute_outboard(
    ImportSource source, BlobFormat format, api::proto::Scope scope, const Options& options,
    const std::shared_ptr<FileSystem>& fs, Sink<hashweave::ChunkNum>& progress,
    const hashweave::Bytes* hash_from, std::span<const hashweave::Hash> known_groups) {
  // The size is taken from `source` even when `hash_from` supplies the bytes, so that buffer must
  // hold the same content.
  const uint64_t size = source_size(source);
  const uint64_t outboard_size = raw_outboard_size(size);
  // The reader borrows the memory or file owned by `source`, or the `hash_from` buffer, so
  // `source` is moved into the entry only after hashing is done.
  std::unique_ptr<hashweave::ReadAt> reader;
  if (hash_from) reader = std::make_unique<hashweave::MemReader>(hash_from->span());
  else if (const auto* m = std::get_if<MemorySource>(&source)) reader = std::make_unique<hashweave::MemReader>(m->data.span());
  else if (const auto* t = std::get_if<TempFileSource>(&source)) reader = std::make_unique<FileReadAt>(*t->file);
  else reader = std::make_unique<FileReadAt>(*std::get<ExternalSource>(source).file);

  if (outboard_size <= options.inline_outboard_limit) {
    log()->trace("Creating outboard in memory");
    MemOutboardTarget target(outboard_size);
    auto root = co_await init_outboard(*reader, size, target, progress, known_groups);
    if (!root) co_return std::unexpected(root.error());
    co_return ImportEntry{*root, format, scope, std::move(source),
                          hashweave::Bytes::from_vector(target.take())};
  }
  TempOutboard temp{TempPath(fs, options.path.temp_file_name()), nullptr};
  log()->trace("Creating outboard file in {}", temp.temp.path().string());
  auto file = fs->open(temp.temp.path(), OpenMode::ReadWriteCreate);
  if (!file) co_return std::unexpected(file.error());
  // The file is stored in `temp` before the target borrows it, so one object carries both path and
  // handle into the entry.
  temp.file = std::move(*file);
  FileOutboardTarget target(*temp.file);
  auto root = co_await init_outboard(*reader, size, target, progress, known_groups);
  if (!root) co_return std::unexpected(root.error());
  // init_outboard has flushed the target by now, so the file handed over holds all the pairs.
  co_return ImportEntry{*root, format, scope, std::move(source), std::move(temp)};
}

}  // namespace pemu::blobs::store::fs
