// The provider: serves a connection's request streams from the blob store, one request per bidirectional stream,
// each answer a verified stream (or observe items), refusals as QUIC error codes.
//
// A connection serves at most ConnectionLimits::max_streams requests at once; further streams wait unaccepted
// (the peer's stream credit holds them back). Stream tasks belong to their connection's loop, which waits for
// them when the connection ends and aborts them when it is itself aborted.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>

#include "base/error.hpp"
#include "hashweave/io.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/provider/events.hpp"

namespace pemu {
class Connection;
}
namespace pemu::blobs::api {
class Blobs;
namespace proto {
class Bitfield;
}
}  // namespace pemu::blobs::api

namespace pemu::blobs::provider {

// Request bodies are read up to this many bytes.
inline constexpr size_t kMaxRequestBody = protocol::kMaxRequestSize;
// Items of a blob's export that may wait between the store and the stream being served: two of the encoder's
// batches (64 items each), so that the encoder fills one while the stream takes the other instead of waiting
// for room every 32 items.
inline constexpr size_t kExportCapacity = 128;

struct ConnectionLimits {
  // Requests served at once on one connection.
  size_t max_streams = 16;
};

// The request errors. The ExportWeave and Request variants and RemoteClosed show their source in their place.
enum class HandleGetErrorKind { ExportWeave, InvalidHashSeq, InvalidOffset };
std::string_view describe(HandleGetErrorKind kind);
struct HandleGetError : base::Error<HandleGetErrorKind> {
  using Error::Error;
  using enum HandleGetErrorKind;
};
enum class HandleGetManyErrorKind { ExportWeave };
std::string_view describe(HandleGetManyErrorKind kind);
struct HandleGetManyError : base::Error<HandleGetManyErrorKind> {
  using Error::Error;
  using enum HandleGetManyErrorKind;
};
enum class HandlePushErrorKind { ExportWeave, InvalidHashSeq, Request };
std::string_view describe(HandlePushErrorKind kind);
struct HandlePushError : base::Error<HandlePushErrorKind> {
  using Error::Error;
  using enum HandlePushErrorKind;
};
enum class HandleObserveErrorKind { ObserveStreamClosed, RemoteClosed };
std::string_view describe(HandleObserveErrorKind kind);
struct HandleObserveError : base::Error<HandleObserveErrorKind> {
  using Error::Error;
  using enum HandleObserveErrorKind;
};

// The application error code a failed request's stream is reset (or stopped) with: a refusal's own code (also
// one that ended an export), 3 for everything else.
uint64_t error_code(const base::AnyError& e);

// One accepted request stream.
struct StreamPair {
  uint64_t connection_id = 0;
  std::chrono::steady_clock::time_point start;
  quic::RecvStream reader;
  quic::SendStream writer;
  uint64_t other_bytes_read = 0;
  EventSender events;

  // The stream's index among the peer's bidirectional streams.
  uint64_t request_id() const { return reader.id() >> 2; }
};

// The bookkeeping of one answer; the counters only grow.
struct WriterContext {
  RequestTracker tracker;
  std::chrono::steady_clock::time_point start;
  uint64_t other_bytes_read = 0;
  uint64_t payload_bytes_written = 0;
  uint64_t other_bytes_written = 0;
  TransferStats stats() const;
};

// The answer's sending half with its counters.
struct ProgressWriter {
  quic::SendStream inner;
  WriterContext context;
  asio::awaitable<void> transfer_completed();
  asio::awaitable<void> transfer_aborted();
};

// The request's stream type byte and body; then the kind's handler. Consumes the pair.
asio::awaitable<std::expected<void, base::AnyError>> dispatch(StreamPair pair, api::Store store);

// One blob's verified stream for `ranges`, from the store's export, onto the writer.
asio::awaitable<std::expected<void, api::ExportWeaveError>> send_blob(const api::Blobs& blobs, uint64_t index,
                                                                      const Hash& hash, hashweave::ChunkRanges ranges,
                                                                      ProgressWriter& writer);
// One observe item with its length in front.
asio::awaitable<std::expected<void, hashweave::IoError>> send_observe_item(ProgressWriter& writer,
                                                                          const api::proto::Bitfield& bitfield);

// Serves a connection: reports it to the event sender (a refusal closes it with the refusal's code and reason),
// then serves its request streams until it ends; returns once every stream task has ended.
asio::awaitable<void> handle_connection(Connection conn, api::Store store, EventSender events,
                                        ConnectionLimits limits = {});

// Stream tasks running in this process (a diagnostic).
size_t running_stream_tasks();

}  // namespace pemu::blobs::provider
