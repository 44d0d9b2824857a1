// The blob listing: every hash of a snapshot's blobs table, complete or partial, in key order, as a stream. It
// runs as a task of its own over the snapshot, never on the metadata actor.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "pemu_blobs/store/fs/meta/proto.hpp"

namespace pemu::blobs::store::fs::meta {

// Sends each hash, waiting while the stream is full (a receiver that is gone is ignored and the listing goes
// on); a failed step ends it with its error as the last item, logged as "error listing blobs: ...". Once
// `closing` is cancelled it stops waiting for the reader: the listing ends with the error "store is shutting
// down" as its last item. Dropping the tables at the end ends the snapshot's read transaction.
asio::awaitable<void> list_blobs(std::unique_ptr<ReadOnlyTables> tables, base::async::Sender<ApiResult<Hash>> items,
                                 Span span = {}, base::async::CancellationToken closing = {});

}  // namespace pemu::blobs::store::fs::meta
