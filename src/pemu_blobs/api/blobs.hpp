// The blobs client: add, check, read whole, observe, export and list blobs through a store's client handle, with
// lazily started, pull-driven progress streams.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hashweave/decoder.hpp"
#include "pemu_blobs/api/store.hpp"

namespace pemu::blobs::api {

class BlobReader;

// A pending import of bytes. Nothing is sent before the first next(); dropping it unstarted sends nothing.
class AddProgress {
 public:
  // The add stream: every item the store sends, in order. A request that cannot be sent, or a reply channel
  // that fails, gives one Failed item; then nothing more.
  asio::awaitable<std::optional<proto::AddProgressItem>> next();

  // The temp tag of the finished import. A Failed item fails with Inner; a stream that ends without a final item
  // fails with Inner "unexpected end of stream".
  asio::awaitable<Store::Result<TempTag>> temp_tag() &&;
  // temp_tag, then the persistent tag `name` set to it, then the temp tag released (also when setting failed).
  asio::awaitable<Store::Result<HashAndFormat>> with_named_tag(std::string name) &&;

 private:
  friend class Blobs;
  AddProgress(Store store, proto::ImportBytesRequest request) : store_(std::move(store)), request_(std::move(request)) {}
  Store store_;
  std::optional<proto::ImportBytesRequest> request_;  // until started
  Store::Receiver<proto::AddProgressItem> rx_;
  bool ended_ = false;
};

// A pending observation of a blob's bitfield.
class ObserveProgress {
 public:
  // The first bitfield; the observation then ends. Inner "unexpected end of stream" when none comes.
  asio::awaitable<Store::Result<proto::Bitfield>> first() &&;
  // The bitfields as the store sends them (the whole current one first, then one after every change).
  asio::awaitable<Store::Result<Store::Receiver<proto::Bitfield>>> stream() &&;

 private:
  friend class Blobs;
  ObserveProgress(Store store, proto::ObserveRequest request) : store_(std::move(store)), request_(std::move(request)) {}
  Store store_;
  proto::ObserveRequest request_;
};

// An error of a hash-sequence read: a message, or the export's own error.
struct HashSeqError {
  std::string message;
  std::optional<hashweave::EncodeError> source;
  std::string to_string() const;
};

// A pending export of verified chunk ranges.
class ExportWeaveProgress {
 public:
  // Every item, the end item included; a request that cannot be sent gives one error item (an Io EncodeError).
  asio::awaitable<std::optional<hashweave::EncodedItem>> next();
  // Whether the export's end item was seen (a stream that ends without it was cut short).
  bool saw_end() const { return saw_end_; }
  // Whether next() has an item at hand (taken from the store already), so that it completes without waiting.
  bool has_ready() const { return ready_at_ < ready_.size(); }

  // The hashes of a blob in the hash-sequence layout with their indices. A leaf that is not a whole number of
  // hashes gives one "invalid hash sequence" error, an error item one error; the stream goes on after either.
  asio::awaitable<std::optional<std::expected<std::pair<uint64_t, Hash>, HashSeqError>>> next_hash_with_index();
  asio::awaitable<std::optional<std::expected<Hash, HashSeqError>>> next_hash();

  // The whole blob in memory: every leaf in order, up to the end item, which must come, with the leaves
  // contiguous from 0 to the announced size.
  asio::awaitable<std::expected<hashweave::Bytes, ExportWeaveError>> data_to_bytes() &&;

 private:
  friend class Blobs;
  ExportWeaveProgress(Store store, proto::ExportWeaveRequest request, size_t capacity)
      : store_(std::move(store)), request_(std::move(request)), capacity_(capacity) {}
  // Refills ready_ from the reply channel when all of it was handed out; false once the channel ended.
  asio::awaitable<bool> refill();
  // Items are taken from the reply channel up to this many at a time.
  static constexpr size_t kItemsPerTake = 256;
  Store store_;
  std::optional<proto::ExportWeaveRequest> request_;
  size_t capacity_;
  Store::Receiver<hashweave::EncodedItem> rx_;
  std::vector<hashweave::EncodedItem> ready_;  // taken from rx_; those from ready_at_ on are still to come
  size_t ready_at_ = 0;
  bool ended_ = false;
  bool saw_end_ = false;
  // The hashes of the leaf being read: its base index and data, and the next hash in it.
  std::optional<hashweave::Leaf> leaf_;
  size_t leaf_at_ = 0;
};

// A pending export of byte ranges.
class ExportRangesProgress {
 public:
  // Every item; a request that cannot be sent gives one Failed item.
  asio::awaitable<std::optional<proto::ExportRangesItem>> next();

  // The next item if one is waiting, without waiting. requires: started (a next() has returned).
  struct Poll {
    struct NotReady {};
    struct Ended {};
    std::variant<proto::ExportRangesItem, NotReady, Ended> item;
  };
  Poll poll_next();

 private:
  friend class Blobs;
  ExportRangesProgress(Store store, proto::ExportRangesRequest request, size_t capacity)
      : store_(std::move(store)), request_(std::move(request)), capacity_(capacity) {}
  // Items are taken from the reply channel up to this many at a time.
  static constexpr size_t kItemsPerTake = 256;
  Store store_;
  std::optional<proto::ExportRangesRequest> request_;
  size_t capacity_;
  Store::Receiver<proto::ExportRangesItem> rx_;
  std::vector<proto::ExportRangesItem> ready_;  // taken from rx_; those from ready_at_ on are still to come
  size_t ready_at_ = 0;
  bool ended_ = false;
};

// A pending listing of every blob.
class BlobsListProgress {
 public:
  // The listing's results as the store sends them; Rpc when the request cannot be sent.
  asio::awaitable<Store::Result<Store::Receiver<std::expected<Hash, Error>>>> stream() &&;

 private:
  friend class Blobs;
  explicit BlobsListProgress(Store store) : store_(std::move(store)) {}
  Store store_;
};

struct ReaderOptions {
  Hash hash;
};

// A view of a store for its blobs. Cheap to copy.
class Blobs {
 public:
  explicit Blobs(Store store) : store_(std::move(store)) {}

  AddProgress add_bytes_impl(proto::ImportBytesRequest request) const;
  // A raw blob in the global scope.
  AddProgress add_bytes(hashweave::Bytes data) const;

  // True exactly when the store holds the whole blob; the empty blob is always held.
  asio::awaitable<Store::Result<bool>> has(const Hash& hash) const;
  // The whole blob, verified by the store as it is exported.
  asio::awaitable<std::expected<hashweave::Bytes, ExportWeaveError>> get_bytes(const Hash& hash) const;

  // The empty blob's observation is answered here: one complete bitfield of size 0.
  ObserveProgress observe_with_opts(proto::ObserveRequest request) const;
  ExportWeaveProgress export_weave_with_opts(proto::ExportWeaveRequest request, size_t capacity) const;
  // The reply channel holds up to `capacity` items (at least 1).
  ExportRangesProgress export_ranges_with_opts(proto::ExportRangesRequest request,
                                               size_t capacity = kReplyCapacity) const;
  BlobsListProgress list() const;
  BlobReader reader_with_opts(ReaderOptions options) const;

  // Opens a verified import of blob `hash` of `size` bytes: items go on the sink's sender (up to
  // `local_update_cap` waiting), dropping it ends the data, and the store's answer comes on its result.
  asio::awaitable<Store::Result<Store::WeaveImport>> import_weave(const Hash& hash, uint64_t size,
                                                                  size_t local_update_cap) const;
  asio::awaitable<Store::Result<Store::WeaveImport>> import_weave_with_opts(proto::ImportWeaveRequest request,
                                                                            size_t local_update_cap) const;
  // Reads one blob's pushed response (its 8-byte little-endian size, then the verified stream of `ranges`)
  // from `reader`, verifies it and imports it; hands the reader back after the response. The store's own
  // error wins over the pump's; the empty blob is answered without the store.
  asio::awaitable<Store::Result<std::unique_ptr<hashweave::ExactReader>>> import_weave_reader(
      const Hash& hash, hashweave::ChunkRanges ranges, std::unique_ptr<hashweave::ExactReader> reader) const;

  // Deletes blobs the store does not protect; `force` off.
  asio::awaitable<Store::Result<void>> delete_blobs(std::vector<Hash> hashes) const;
  asio::awaitable<Store::Result<void>> delete_with_opts(proto::BlobDeleteRequest request) const;

  const Store& store() const { return store_; }

 private:
  Store store_;
};

}  // namespace pemu::blobs::api
