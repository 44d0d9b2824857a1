// The fetching part of a store handle: what the store already holds of a get request (LocalInfo), and one get
// executed against a provider over an established connection, every verified range written into the store.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "hashweave/stream.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/get/fsm.hpp"
#include "pemu_blobs/protocol/request.hpp"
#include "pemu_blobs/util/sink/sink.hpp"

namespace pemu {
class Connection;
}

namespace pemu::blobs::api::remote {

using get::GetError;
using get::Stats;
using ProgressSink = util::sink::Sink<uint64_t>;

// One leaf of a hash-sequence blob read as hashes: hash j of the chunk has index offset / 32 + j.
struct HashSeqChunk {
  uint64_t offset = 0;
  hashweave::Bytes data;

  // "invalid hash sequence" when the leaf's length is not a multiple of 32 (its data is dropped).
  static std::expected<HashSeqChunk, base::AnyError> from_leaf(hashweave::Leaf leaf);
  size_t len() const { return data.size() / Hash::kSize; }
  Hash hash(size_t j) const;
  uint64_t index(size_t j) const { return offset / Hash::kSize + j; }
};

// What the store holds of the children a request names: child index -> hash, for the children whose hash lies
// in the present part of the root, and each such hash's bitfield.
struct NonRawLocalInfo {
  std::map<uint64_t, Hash> children;
  std::map<Hash, proto::Bitfield> bitfields;
};

// A snapshot of what the store held of a request when it was gathered.
struct LocalInfo {
  std::shared_ptr<const protocol::GetRequest> request;
  proto::Bitfield bitfield;                 // the root's
  std::optional<NonRawLocalInfo> children;  // none for a request of the root alone

  // Everything the request asks for is present (an empty request is).
  bool is_complete() const;
  // The bytes of the request that are present.
  uint64_t local_bytes() const;
  // The request for what is not present, for the same root.
  protocol::GetRequest missing() const;
};

// The bytes a chunk range set covers in a blob of `size` bytes.
uint64_t bytes_in(const hashweave::ChunkRanges& ranges, uint64_t size);

// How a get waits on its provider, and the size the caller knows the root has (an entry's content length, a
// file record's size): a size header that differs fails the get before anything is imported.
struct GetOptions {
  get::Deadline deadline;
  std::optional<uint64_t> root_size;
};

// The two halves of a new stream and the instant it was opened.
struct StreamPair {
  quic::SendStream send;
  quic::RecvStream recv;
  base::async::TimePoint start;
};
// Opens one bidirectional stream on `conn` (waiting at most the idle deadline for stream credit) and releases
// the connection handle either way.
asio::awaitable<std::expected<StreamPair, hashweave::IoError>> open_stream_pair(Connection conn,
                                                                              get::Deadline deadline);

// The item channel's capacity for importing a blob of `size` bytes: min(size / 16,384 + 2, 64).
size_t import_buffer_size(uint64_t size);

// One blob of an answer into the store: reads its size header, opens the import, hands over every verified
// item (progress first: the request's running payload byte count), and returns once the store has answered
// the import. The store's failure fails the step (Local); so does a progress receiver that is gone, before the
// item reaches the store. On a failure after the import opened, the items already handed over are still
// written before the step returns.
asio::awaitable<std::expected<get::AtEndBlob, GetError>> get_blob_ranges_impl(get::AtBlobHeader header,
                                                                             const Hash& hash, const Store& store,
                                                                             ProgressSink& progress);

class Remote {
 public:
  explicit Remote(Store store) : store_(std::move(store)) {}

  // What the store holds of `request`: the root's bitfield and, unless only the root is asked for, the
  // children whose hashes the present part of the root gives, with their bitfields. Changes nothing.
  asio::awaitable<std::expected<LocalInfo, base::AnyError>> local_for_request(
      std::shared_ptr<const protocol::GetRequest> request) const;

  // One get against the provider at the other end of `conn`: one stream, the request, each blob of the answer
  // verified into the store (children's hashes from the store's copy of the root), then the end of the answer.
  // Progress goes to `progress`, borrowed for the call.
  asio::awaitable<std::expected<Stats, GetError>> execute_get_sink(Connection conn, protocol::GetRequest request,
                                                                   ProgressSink& progress,
                                                                   GetOptions options = {}) const;

  const Store& store() const { return store_; }

 private:
  Store store_;
};

}  // namespace pemu::blobs::api::remote
