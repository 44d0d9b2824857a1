// One blob's storage and its seven states, held in a watch so that readers and observers follow it: opening
// from the metadata entry, applying verified batches, the readers of data and outboard, and closing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/async/watch.hpp"
#include "hashweave/io.hpp"
#include "hashweave/outboard.hpp"
#include "pemu_blobs/store/fs/partial_storage.hpp"

namespace pemu::blobs::store::fs {

struct WeaveFileStorage {
  struct Initial {};   // nothing read for the hash yet
  struct Loading {};   // the entity is reading the hash's entry
  struct Absent {};    // the metadata holds no entry for the hash
  struct Poisoned {};  // taken out by a write or a shutdown; stays after a failed write or load
  using State = std::variant<Initial, Loading, Absent, PartialMemStorage, PartialFileStorage, CompleteStorage, Poisoned>;

  State state;

  std::string_view name() const;
  bool is_initial() const { return std::holds_alternative<Initial>(state); }
  bool is_loading() const { return std::holds_alternative<Loading>(state); }
  bool is_complete() const { return std::holds_alternative<CompleteStorage>(state); }
  // What observers see: the empty bitfield when absent; none while not loaded, loading or poisoned.
  std::optional<Bitfield> bitfield() const;
  // The I/O error that the entity's queries and readers give in this state; none when they can read.
  std::optional<IoError> unreadable() const;
};

// What one blob's storage needs of the store.
struct BlobContext {
  Hash hash;
  std::shared_ptr<const Options> options;
  std::shared_ptr<FileSystem> fs;
  BlobFilePaths paths;
  // Withdraws queued deletions of the blob's files before they are written again.
  std::function<void(const Hash&)> protect;

  static BlobContext make(const Hash& hash, std::shared_ptr<const Options> options, std::shared_ptr<FileSystem> fs,
                          std::function<void(const Hash&)> protect = {});
};

// Opening from the hash's entry: the storage, and the complete entry to record first when a partial entry's
// files turned out to hold every chunk.
struct OpenedStorage {
  WeaveFileStorage storage;
  std::optional<EntryState> reconstructed;
};
std::expected<OpenedStorage, IoError> open_storage(const BlobContext& ctx, const std::optional<EntryState>& entry);

// A batch applied: the new storage and at most one entry state for the metadata.
struct AppliedBatch {
  WeaveFileStorage storage;
  std::optional<EntryState> entry;
};
// Writes the batch (pairs and data that the verified-stream decoder checked) and merges `batch_bitfield` (the
// batch's chunks and claimed size). States other than absent and partial are returned unchanged.
std::expected<AppliedBatch, IoError> apply_batch(WeaveFileStorage storage, const BlobContext& ctx,
                                                 const Bitfield& batch_bitfield, std::span<const WeaveContentItem> batch);

// Closing: a partial blob on disk syncs its files and writes its bitfield file; failures are logged.
void close_storage(WeaveFileStorage storage, const BlobContext& ctx);

// The storage of one blob behind its watch: cheap copies share it. Replacements that count as changes wake
// every receiver.
class WeaveFileHandle {
 public:
  WeaveFileHandle();

  // Calls f(const WeaveFileStorage&) under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    auto r = tx_->borrow();
    return f(*r);
  }
  // Calls f(WeaveFileStorage&) under the write lock; receivers are woken when it returns true.
  template <class F>
  bool modify(F&& f) const {
    return tx_->send_if_modified(std::forward<F>(f));
  }
  void replace(WeaveFileStorage storage) const { tx_->send_replace(std::move(storage)); }
  // Back to Initial, waking the receivers; the previous storage is dropped (its files closed).
  void reset() const { replace(WeaveFileStorage{WeaveFileStorage::Initial{}}); }
  base::async::WatchReceiver<WeaveFileStorage> subscribe() const { return tx_->subscribe(); }
  bool same(const WeaveFileHandle& o) const { return tx_ == o.tx_; }
  // Counts the changes published so far.
  uint64_t version() const { return tx_->version(); }

 private:
  std::shared_ptr<base::async::WatchSender<WeaveFileStorage>> tx_;
};

// The entity's queries of 8 states: the size as far as known, and the bitfield.
std::expected<uint64_t, IoError> current_size(const WeaveFileHandle& handle);
std::expected<Bitfield, IoError> entity_bitfield(const WeaveFileHandle& handle);

// Positioned reads of the blob's data, each under the storage's read lock.
class DataReader final : public hashweave::ReadAt {
 public:
  explicit DataReader(WeaveFileHandle h) : h_(std::move(h)) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  WeaveFileHandle h_;
};

// Positioned reads of the blob's outboard, each under the storage's read lock.
class OutboardReader final : public hashweave::ReadAt {
 public:
  explicit OutboardReader(WeaveFileHandle h) : h_(std::move(h)) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  WeaveFileHandle h_;
};

// The pre-order outboard of the blob as far as it is known: root `hash`, the tree of the current size.
std::expected<hashweave::PreOrderOutboard, IoError> entity_outboard(const Hash& hash, const WeaveFileHandle& handle);

}  // namespace pemu::blobs::store::fs
