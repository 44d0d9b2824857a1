// One blob's storage states: opening from an entry, applying batches, closing, the handle's queries and readers.
#include "pemu_blobs/store/fs/weave_file.hpp"

#include <limits>

#include "pemu_blobs/store/fs/checksummed.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

using Storage = WeaveFileStorage;

std::expected<std::unique_ptr<File>, IoError> open_read(FileSystem& fs, const std::filesystem::path& p) {
  return fs.open(p, OpenMode::Read);
}

// Turns a complete entry into storage. Data and outboard are chosen independently, inline bytes or
// an opened file, and a file that fails to open fails the whole call.
std::expected<WeaveFileStorage, IoError> open_complete(const BlobContext& ctx, const Complete<hashweave::Bytes>& c) {
  // Both parts start as empty bytes. An outboard that is neither inline nor owned matches no
  // branch below and stays empty.
  CompleteStorage out{hashweave::Bytes(), hashweave::Bytes()};
  if (auto* in = std::get_if<InlineData<hashweave::Bytes>>(&c.data_location)) {
    out.data = in->data;
  } else if (auto* owned = std::get_if<OwnedData>(&c.data_location)) {
    auto f = open_read(*ctx.fs, ctx.paths.data);
    if (!f) return std::unexpected(f.error());
    out.data = MemFile{std::move(*f), owned->size};
  } else {
    const auto& ext = std::get<ExternalData>(c.data_location);
    // Checked first because front() on an empty list is undefined; of several paths only the first
    // is tried.
    if (ext.paths.empty()) return std::unexpected(IoError(IoKind::Other, "no external data path"));
    auto f = open_read(*ctx.fs, ext.paths.front());
    if (!f) return std::unexpected(f.error());
    // The size comes from the entry, not from the length of the file.
    out.data = MemFile{std::move(*f), ext.size};
  }
  if (auto* in = std::get_if<InlineOutboard<hashweave::Bytes>>(&c.outboard_location)) {
    out.outboard = in->data;
  } else if (std::holds_alternative<OwnedOutboard>(c.outboard_location)) {
    auto f = open_read(*ctx.fs, ctx.paths.outboard);
    if (!f) return std::unexpected(f.error());
    out.outboard = MemFile{std::move(*f), 0};
  }
  return Storage{std::move(out)};
}

// The size a partial entry may record. A merely claimed size gives none: for a 100,000-byte blob,
// chunks 0 to 16 yield no size, and only the last chunk makes it 100,000.
std::optional<uint64_t> validated_size(const Bitfield& b) {
  return b.is_validated() ? std::optional<uint64_t>(b.size()) : std::nullopt;
}

// The largest leaf end of the batch; none without leaves.
std::expected<std::optional<uint64_t>, IoError> max_leaf_end(std::span<const WeaveContentItem> batch) {
  std::optional<uint64_t> end;
  for (const auto& item : batch) {
    const auto* leaf = item.leaf();
    if (!leaf) continue;
    // Compares by subtraction, since adding first could wrap around and make a huge offset look
    // like a small end.
    if (leaf->offset > std::numeric_limits<uint64_t>::max() - leaf->data.size())
      return std::unexpected(IoError(IoKind::Other, "u64 overflow for leaf end"));
    end = std::max(end.value_or(0), leaf->offset + leaf->data.size());
  }
  return end;
}

// A partial storage on disk after a batch: complete, or partial with the entry `partial_entry` when there is one.
std::expected<AppliedBatch, IoError> settle_files(PartialFileStorage file, const BlobContext& ctx,
                                                  std::optional<EntryState> partial_entry) {
  // A complete bitfield wins over `partial_entry`, which is then discarded, so a batch that
  // finishes the blob records only the complete entry.
  if (file.bitfield.is_complete()) {
    // Copied out before `file` is moved into the call.
    const uint64_t size = file.bitfield.size();
    auto complete = PartialFileStorage::into_complete(std::move(file), size, *ctx.fs, ctx.paths, *ctx.options);
    if (!complete) return std::unexpected(complete.error());
    // Taken before the move in the next line, because the braces are evaluated left to right and
    // would otherwise read a moved-from storage.
    EntryState entry = complete->entry_state();
    return AppliedBatch{Storage{std::move(*complete)}, std::move(entry)};
  }
  return AppliedBatch{Storage{std::move(file)}, std::move(partial_entry)};
}

// The callback is optional; calling an empty std::function would throw, so contexts made without
// one skip it.
void protect(const BlobContext& ctx) {
  if (ctx.protect) ctx.protect(ctx.hash);
}

}  // namespace

// The names are indexed by the variant's index, so their order must match the alternatives of
// State; adding or moving a state means changing both.
std::string_view WeaveFileStorage::name() const {
  static constexpr std::string_view kNames[] = {"Initial",     "Loading",  "Absent",  "PartialMem",
                                                "PartialFile", "Complete", "Poisoned"};
  return kNames[state.index()];
}

std::optional<Bitfield> WeaveFileStorage::bitfield() const {
  if (std::holds_alternative<Absent>(state)) return Bitfield::empty();
  if (auto* m = std::get_if<PartialMemStorage>(&state)) return m->bitfield;
  if (auto* f = std::get_if<PartialFileStorage>(&state)) return f->bitfield;
  if (auto* c = std::get_if<CompleteStorage>(&state)) return Bitfield::complete(c->size());
  return std::nullopt;
}

// When this gives none, the state is one of PartialMem, PartialFile or Complete. The queries and
// readers below rely on that for their final unchecked std::get.
std::optional<IoError> WeaveFileStorage::unreadable() const {
  if (std::holds_alternative<Initial>(state)) return IoError(IoKind::Other, "initial");
  if (std::holds_alternative<Loading>(state)) return IoError(IoKind::Other, "loading");
  if (std::holds_alternative<Absent>(state)) return IoError(IoKind::NotFound);
  if (std::holds_alternative<Poisoned>(state)) return IoError(IoKind::Other, "poisoned storage");
  return std::nullopt;
}

BlobContext BlobContext::make(const Hash& hash, std::shared_ptr<const Options> options, std::shared_ptr<FileSystem> fs,
                              std::function<void(const Hash&)> protect) {
  // Computed before the return, where `options` is moved into the context ahead of the paths and
  // could no longer be dereferenced.
  BlobFilePaths paths = BlobFilePaths::of(options->path, hash);
  return BlobContext{hash, std::move(options), std::move(fs), std::move(paths), std::move(protect)};
}

// Without an entry no file is touched. A complete entry opens its files; a partial one loads them,
// and if they hold every chunk the blob is completed here and its new entry returned for
// recording.
std::expected<OpenedStorage, IoError> open_storage(const BlobContext& ctx, const std::optional<EntryState>& entry) {
  if (!entry) return OpenedStorage{Storage{Storage::Absent{}}, std::nullopt};
  if (const auto* c = entry->as_complete()) {
    auto s = open_complete(ctx, *c);
    if (!s) return std::unexpected(s.error());
    return OpenedStorage{std::move(*s), std::nullopt};
  }
  // Passed as a callback for load() to use. Reading also empties the bitfield file, so a claim
  // from an earlier close cannot outlive later writes; close_storage writes it anew.
  const auto read_stored = [&ctx]() { return read_checksummed_and_truncate<Bitfield>(ctx.paths.bitfield); };
  auto file = PartialFileStorage::load(ctx.hash, *ctx.fs, ctx.paths, read_stored);
  if (!file) return std::unexpected(file.error());
  if (!file->bitfield.is_complete()) return OpenedStorage{Storage{std::move(*file)}, std::nullopt};
  // No partial entry is needed, since the bitfield is complete and the entry comes from the
  // completed storage.
  auto settled = settle_files(std::move(*file), ctx, std::nullopt);
  if (!settled) return std::unexpected(settled.error());
  log()->debug("File was reconstructed as complete");
  return OpenedStorage{std::move(settled->storage), std::move(settled->entry)};
}

// Takes the storage by value: on an error it is destroyed with the call and the caller gets
// nothing back to continue with. Batches in memory end as complete or on disk, so PartialMem is
// never what this returns.
std::expected<AppliedBatch, IoError> apply_batch(WeaveFileStorage storage, const BlobContext& ctx,
                                                 const Bitfield& batch_bitfield,
                                                 std::span<const WeaveContentItem> batch) {
  auto& st = storage.state;
  // Must precede the lookup below, so that the first batch of an absent blob takes the in-memory
  // path.
  if (std::holds_alternative<Storage::Absent>(st)) st = PartialMemStorage{};
  const uint64_t claimed = batch_bitfield.size();

  if (auto* mem = std::get_if<PartialMemStorage>(&st)) {
    auto end = max_leaf_end(batch);
    if (!end) return std::unexpected(end.error());
    // The test is on where the leaves end, not on the claimed size. With a limit of 16,384, a
    // first batch ending at exactly 16,384 of 100,000 bytes is still written in memory, while a
    // whole 20,000-byte blob goes to files first.
    if (*end && **end > ctx.options->inline_data_limit) {
      // Comes before persist writes the files, so that a deletion queued earlier cannot remove
      // them afterwards.
      protect(ctx);
      auto file = PartialMemStorage::persist(std::move(*mem), *ctx.fs, ctx.paths);
      if (!file) return std::unexpected(file.error());
      if (auto r = file->write_batch(claimed, batch); !r) return std::unexpected(r.error());
      // Merged only after the write succeeded, so the bitfield does not claim chunks that failed
      // to be written.
      file->bitfield.update(batch_bitfield);
      // This is the blob's first time on disk, so an entry is due even if the size is not
      // validated yet.
      auto partial = EntryState::partial(validated_size(file->bitfield));
      return settle_files(std::move(*file), ctx, std::move(partial));
    }
    if (auto r = mem->write_batch(claimed, batch); !r) return std::unexpected(r.error());
    mem->bitfield.update(batch_bitfield);
    // A small blob that arrives whole completes straight from memory: 10,000 bytes in one batch
    // become inline data and leave no file.
    if (mem->bitfield.is_complete()) {
      auto complete = PartialMemStorage::into_complete(std::move(*mem), *ctx.fs, ctx.paths, *ctx.options);
      if (!complete) return std::unexpected(complete.error());
      EntryState entry = complete->entry_state();
      return AppliedBatch{Storage{std::move(*complete)}, std::move(entry)};
    }
    // Still incomplete, so what is in memory moves to files now instead of waiting for the next
    // batch.
    protect(ctx);
    auto file = PartialMemStorage::persist(std::move(*mem), *ctx.fs, ctx.paths);
    if (!file) return std::unexpected(file.error());
    auto partial = EntryState::partial(validated_size(file->bitfield));
    return AppliedBatch{Storage{std::move(*file)}, std::move(partial)};
  }

  if (auto* file = std::get_if<PartialFileStorage>(&st)) {
    if (auto r = file->write_batch(claimed, batch); !r) return std::unexpected(r.error());
    // Remembered before the update, so the partial entry is issued only on the batch that first
    // validates the size. For 100,000 bytes, the batch with the last chunk yields it and the next
    // partial batch yields none.
    const bool was_validated = file->bitfield.is_validated();
    file->bitfield.update(batch_bitfield);
    std::optional<EntryState> partial;
    if (!was_validated && file->bitfield.is_validated()) partial = EntryState::partial(file->bitfield.size());
    return settle_files(std::move(*file), ctx, std::move(partial));
  }

  // Neither lookup matched, so nothing was moved out of `storage` and it can be handed back whole.
  return AppliedBatch{std::move(storage), std::nullopt};
}

// Only a partial blob on disk has something to save; any other state is simply dropped when the
// parameter goes out of scope.
void close_storage(WeaveFileStorage storage, const BlobContext& ctx) {
  auto* file = std::get_if<PartialFileStorage>(&storage.state);
  if (!file) return;
  const auto& path = ctx.paths.bitfield;
  log()->trace("writing bitfield for hash {} to {}", ctx.hash.to_hex(), path.string());
  auto r = file->sync_all([&path](const Bitfield& b) {
    log()->trace("writing bitfield {} to {}", b.debug(), path.string());
    return write_checksummed(path, b);
  });
  // Logging is enough because the bitfield can be rebuilt: opening with a missing or damaged
  // bitfield file verifies the stored data against the outboard again.
  if (!r) log()->error("failed to write bitfield for {} at {}: {}", ctx.hash.to_hex(), path.string(), r.error().to_string());
}

// Only the sending end is kept; receivers are made later through subscribe(). Copies of the handle
// share the sender, and with it the one storage.
WeaveFileHandle::WeaveFileHandle() {
  auto ends = base::async::watch(WeaveFileStorage{WeaveFileStorage::Initial{}});
  tx_ = std::make_shared<base::async::WatchSender<WeaveFileStorage>>(std::move(ends.first));
}

// While partial, the result may be a size that is only claimed; in the states that cannot be read
// it is the error from unreadable().
std::expected<uint64_t, IoError> current_size(const WeaveFileHandle& handle) {
  return handle.read([](const Storage& s) -> std::expected<uint64_t, IoError> {
    if (auto e = s.unreadable()) return std::unexpected(*e);
    if (auto* m = std::get_if<PartialMemStorage>(&s.state)) return m->bitfield.size();
    if (auto* f = std::get_if<PartialFileStorage>(&s.state)) return f->current_size();
    return std::get<CompleteStorage>(s.state).size();
  });
}

std::expected<Bitfield, IoError> entity_bitfield(const WeaveFileHandle& handle) {
  return handle.read([](const Storage& s) -> std::expected<Bitfield, IoError> {
    if (auto e = s.unreadable()) return std::unexpected(*e);
    // The dereference holds because the three states without a bitfield were returned as errors
    // above. Absent is an error here too, although bitfield() gives it an empty one.
    return *s.bitfield();
  });
}

// Picks the source by state on each call, so one reader keeps working as the blob moves from
// memory to files to complete. Reads may be short: 10 bytes asked at 2,995 of a 3,000-byte blob
// return 5.
std::expected<size_t, hashweave::IoError> DataReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  return h_.read([&](const Storage& s) -> std::expected<size_t, hashweave::IoError> {
    if (auto e = s.unreadable()) return std::unexpected(to_hashweave(*e));
    std::expected<size_t, IoError> r;
    if (auto* m = std::get_if<PartialMemStorage>(&s.state)) r = m->data.read_at(offset, buf);
    else if (auto* f = std::get_if<PartialFileStorage>(&s.state)) r = f->data->read_at(offset, buf);
    else r = read_mem_or_file(std::get<CompleteStorage>(s.state).data, offset, buf);
    if (!r) return std::unexpected(to_hashweave(r.error()));
    return *r;
  });
}

// Follows the same steps as the data reader, on the outboard; a complete blob that needs no
// outboard is read from empty bytes.
std::expected<size_t, hashweave::IoError> OutboardReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  return h_.read([&](const Storage& s) -> std::expected<size_t, hashweave::IoError> {
    if (auto e = s.unreadable()) return std::unexpected(to_hashweave(*e));
    std::expected<size_t, IoError> r;
    if (auto* m = std::get_if<PartialMemStorage>(&s.state)) r = m->outboard.read_at(offset, buf);
    else if (auto* f = std::get_if<PartialFileStorage>(&s.state)) r = f->outboard->read_at(offset, buf);
    else r = read_mem_or_file(std::get<CompleteStorage>(s.state).outboard, offset, buf);
    if (!r) return std::unexpected(to_hashweave(r.error()));
    return *r;
  });
}

// The tree is fixed at the size known now, while the reader shares the handle and sees later
// states. If the size changes afterwards, call this again for a matching tree.
std::expected<hashweave::PreOrderOutboard, IoError> entity_outboard(const Hash& hash, const WeaveFileHandle& handle) {
  auto size = current_size(handle);
  if (!size) return std::unexpected(size.error());
  return hashweave::PreOrderOutboard(hash.bytes(), hashweave::WeaveTree(*size, hashweave::BlockSize::standard()),
                                     std::make_shared<OutboardReader>(handle));
}

}  // namespace pemu::blobs::store::fs
