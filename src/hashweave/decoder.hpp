// The receiving side of a verified stream: a sans-I/O decoder core that checks every pair and piece of data
// against the root hash as it arrives, and an asynchronous step over a small exact-read interface.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "hashweave/io.hpp"
#include "hashweave/ranges.hpp"
#include "hashweave/stream.hpp"
#include "hashweave/traversal.hpp"

namespace base {
class WorkPool;
}

namespace hashweave {

// A byte stream read in exact amounts (an in-memory pipe, a QUIC stream).
class ExactReader {
 public:
  virtual ~ExactReader() = default;
  // Exactly n bytes; a stream that ends first gives unexpected end of file.
  virtual asio::awaitable<std::expected<Bytes, IoError>> read_exact(size_t n) = 0;
  // Exactly n bytes when the reader already holds them (or, reading ahead, they have arrived), without
  // suspending; none otherwise, and then nothing was consumed: read_exact gives the bytes or the error. A reader
  // that holds nothing in advance always says none.
  virtual std::optional<Bytes> try_read_exact(size_t n);
};

// The reading end of an in-memory pipe holding the whole stream: exact reads are slices of one shared buffer.
class BytesExactReader final : public ExactReader {
 public:
  explicit BytesExactReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::expected<Bytes, IoError>> read_exact(size_t n) override;
  // The same read, without suspending.
  std::expected<Bytes, IoError> read_exact_now(size_t n);
  std::optional<Bytes> try_read_exact(size_t n) override;
  size_t position() const { return pos_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// Reads a stream's 8-byte little-endian size header.
asio::awaitable<std::expected<uint64_t, IoError>> read_size_header(ExactReader& reader);

// An item the decoder verified against a root hash and size. Only the decoder makes one: the store's verified
// import takes nothing else.
class VerifiedItem {
 public:
  const WeaveContentItem& item() const { return item_; }
  WeaveContentItem take() && { return std::move(item_); }
  const Hash& root() const { return root_; }
  uint64_t size() const { return size_; }

 private:
  friend class ResponseDecoder;
  VerifiedItem(WeaveContentItem item, const Hash& root, uint64_t size)
      : item_(std::move(item)), root_(root), size_(size) {}
  WeaveContentItem item_;
  Hash root_;
  uint64_t size_;
};

// Decodes the items of one blob's stream, after its size header. Each item is verified before it is handed out;
// after the first error nothing more is read. Empty ranges give no item and read nothing.
class ResponseDecoder {
 public:
  // The tree's size is the stream's size header, its block size the store's (4); one above BlockSize::kMax is
  // refused with an Io error on the first step.
  ResponseDecoder(const Hash& root, ChunkRanges ranges, const WeaveTree& tree, std::unique_ptr<ExactReader> reader);
  ResponseDecoder(ResponseDecoder&&) noexcept;
  ResponseDecoder& operator=(ResponseDecoder&&) noexcept;
  ~ResponseDecoder();

  // The asynchronous step: the next verified item or error, none when the blob is done (or after an error).
  // Along with the item it reads, it takes the items after it that the reader already holds (up to about
  // kBatchBytes of data; never more than the reader holds) and hashes their data together, whole chunk groups
  // side by side. A batch of at least kHashAwayBytes is hashed by the shared work pool's helpers while the next
  // ones are taken, up to kInFlight batches at once; the stream is waited for only with none in flight, so what
  // arrived is handed out however long the rest takes. The items still come one at a time, in stream order, each
  // only once it was verified, and the first failure after exactly the items before it (what was read after it
  // is dropped).
  asio::awaitable<std::optional<std::expected<VerifiedItem, DecodeError>>> next();
  // The pool whose helpers hash batches: the process's shared pool unless another is set before the first step
  // (a later call, once batches were handed over, changes nothing).
  void hash_with(base::WorkPool& pool);
  // Hands the reader back; after the last item it stands at the next blob's size header.
  std::unique_ptr<ExactReader> finish();
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr size_t kHashAwayBytes = 16 * 1024;
  static constexpr size_t kInFlight = 8;
  static constexpr unsigned kMinHelpersToHashAway = 2;
  // How often a step lets the run time's other tasks go while a helper finishes the oldest batch.
  static constexpr int kTurnsWhileHashed = 256;

  // The sans-I/O core. `due` is the byte count of the item to read next, none when the blob is done; then
  // either `feed` exactly that many bytes, or `fail` with the read's error.
  std::optional<size_t> due();
  std::expected<VerifiedItem, DecodeError> feed(Bytes bytes);
  DecodeError fail(IoError error);

  const Hash& root() const;
  const WeaveTree& tree() const;

 private:
  std::optional<DecodeError> take_refusal();
  ExactReader& reader();
  struct Accepted;
  // The first half of feed: a parent checked, or a leaf with the hash it must have.
  std::expected<Accepted, DecodeError> accept(Bytes bytes);
  // The second half for a leaf, given its data's hash.
  std::expected<VerifiedItem, DecodeError> settle(Accepted item, const Hash& got);
  struct Hashing;
  struct Batch;
  // A batch starting with the item just read: that item and those the reader holds after it, accepted.
  Batch take_batch(Bytes first);
  // The hashes of a batch's leaves (any thread).
  static std::vector<Hash> hash_leaves(const std::vector<Accepted>& items, uint8_t chunk_log);
  // Queues a hashed batch's results.
  void settle_batch(Batch batch, const std::vector<Hash>& got);
  // The asynchronous step's batches in flight: their number, whether a helper is hashing the oldest, and a new
  // one starting with the item just read (a large one hashed by the work pool's helpers, a small one when
  // settled).
  size_t in_flight() const;
  bool oldest_with_a_helper() const;
  void start_batch(Bytes first);
  // Queues the results of the oldest batch in flight, once its leaves are hashed.
  void settle_oldest();
  std::optional<std::expected<VerifiedItem, DecodeError>> take_ready();
  struct State;
  std::unique_ptr<State> state_;  // on the heap: the traversal points into its own ranges
};

}  // namespace hashweave
