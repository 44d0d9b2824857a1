// The operations of one blob's entity: loading its storage, writing verified batches and recording the entry
// states they produce, closing it, and the exports, observation and verified import that run on it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/stream.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/store/fs/meta/span.hpp"
#include "pemu_blobs/store/fs/weave_file.hpp"

namespace pemu::blobs::store::fs {

// What the entities need of the metadata actor. The store connects it to the metadata database's handle; tests
// fake it.
class EntryStore {
 public:
  virtual ~EntryStore() = default;
  virtual asio::awaitable<std::expected<std::optional<EntryState>, IoError>> get(Hash hash) = 0;
  // Records `state` and completes once the write is committed.
  virtual asio::awaitable<std::expected<void, IoError>> set(Hash hash, EntryState state) = 0;
  // Merges `state` into the hash's entry and completes once the write is committed.
  virtual asio::awaitable<std::expected<void, IoError>> update(Hash hash, EntryState state) = 0;
};

// The part of the store's shared context that the entities use.
struct EntityContext {
  std::shared_ptr<const Options> options;
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<EntryStore> meta;
  // Withdraws queued deletions of a hash's files (the delete set's protection).
  std::function<void(const Hash&)> protect;
  // Cancelled when the store closes: operations that wait on a client (an import's next item, an observer)
  // end then, so that the store's shutdown does not wait for its clients.
  base::async::CancellationToken closing;
};

// What a task of one entity works on; copies share the storage.
struct EntityState {
  Hash id;
  std::shared_ptr<const EntityContext> global;
  WeaveFileHandle handle;

  BlobContext blob() const { return BlobContext::make(id, global->options, global->fs, global->protect); }
};

// Makes the storage present: the first caller reads the entry and opens the storage; callers meanwhile wait for
// it. A failure leaves the storage Poisoned.
asio::awaitable<void> load(EntityState state);

// Writes a batch of `size` with the chunk ranges of its leaves and wakes the observers. An entry state the
// batch yields is recorded and awaited: a failure to record it fails the write and resets the entity's storage,
// so that nothing reports success for a blob the metadata does not have. A storage that is not loaded or is
// poisoned takes nothing: the write fails with "initial" or "poisoned storage" and the storage stays as it was.
asio::awaitable<std::expected<void, IoError>> write_batch(EntityState state, uint64_t size,
                                                          std::vector<WeaveContentItem> batch,
                                                          hashweave::ChunkRanges ranges);

// Closes the storage when the entity stops: a partial blob on disk is synced and its bitfield file written. The
// storage stays Poisoned until the entity is reset.
void persist(const EntityState& state);

// The chunk range of a leaf: [ceil(offset / 1024), ceil(end / 1024)).
hashweave::ChunkRanges chunk_range(const hashweave::Leaf& leaf);

// --- exports, observation and verified import ---------------------------------------------------------------

// One item of a verified import: an item the decoder verified, or the failure of the stream that carries them.
using ImportWeaveItem = std::expected<hashweave::VerifiedItem, api::Error>;
using ImportWeaveResult = std::expected<void, api::Error>;

// The most items and bytes one batch of an import collects before it is written.
inline constexpr size_t kMaxBatchItems = 1024;
inline constexpr size_t kMaxBatchBytes = 1 << 20;

// Each runs inside an info-level span named after it with the blob's short hash, a child of `parent` (the span
// of the request that started it).
asio::awaitable<void> export_weave(EntityState state, api::proto::ExportWeaveRequest request,
                                   base::async::Sender<hashweave::EncodedItem> tx, meta::Span parent = {});
asio::awaitable<void> export_ranges(EntityState state, api::proto::ExportRangesRequest request,
                                    base::async::Sender<api::proto::ExportRangesItem> tx, meta::Span parent = {});
asio::awaitable<void> observe(EntityState state, api::proto::ObserveRequest request,
                              base::async::Sender<Bitfield> tx, meta::Span parent = {});
asio::awaitable<void> import_weave(EntityState state, api::proto::ImportWeaveRequest request,
                                   base::async::Receiver<ImportWeaveItem> rx,
                                   base::async::OneshotSender<ImportWeaveResult> reply, meta::Span parent = {});

// The chunk range of a leaf of a verified import of a blob of `size` bytes; "invalid size" when the leaf ends
// past the size, or holds the last chunk and ends before it.
std::expected<hashweave::ChunkRanges, api::Error> check_leaf(uint64_t size, const hashweave::Leaf& leaf);

// The answers when the entity cannot take a request: busy ("resource busy") or dead ("entity is dead").
IoError busy_error();
IoError dead_error();

}  // namespace pemu::blobs::store::fs
