// The import tasks of local data: bytes, byte streams and files by path. Each spools or copies its data,
// reports progress, has the outboard computed and hands the entry to the main actor as FinishImport.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "pemu_blobs/store/fs/internal_command.hpp"
#include "pemu_blobs/store/fs/options.hpp"

namespace pemu::blobs::store::fs {

// What the import tasks need of the store.
struct ImportContext {
  std::shared_ptr<const Options> options;
  std::shared_ptr<FileSystem> fs;
  base::async::Sender<FsInternalCommand> internal;
  // Cancelled when the store closes: a stream import stops waiting for its client then.
  base::async::CancellationToken closing;
};

// A byte stream spooled to a temp file has its data synced ahead, on the blocking pool while it goes on, each
// time this much more of it was written (one such sync at a time, the last one ended before the entry is handed
// over): the sync before its entry is committed then waits only for what came after the last one.
inline constexpr uint64_t kSyncAheadRun = uint64_t{32} << 20;

asio::awaitable<void> import_bytes(ImportContext ctx, cmd::ImportBytes command);
asio::awaitable<void> import_byte_stream(ImportContext ctx, cmd::ImportByteStream command);
asio::awaitable<void> import_path(ImportContext ctx, cmd::ImportPath command);

// The parts, for tests: the entry of each kind of import (progress sent on `tx`, no hand-over).
using ProgressTx = base::async::Sender<api::proto::AddProgressItem>;
asio::awaitable<std::expected<ImportEntry, IoError>> import_bytes_impl(const ImportContext& ctx,
                                                                       const api::proto::ImportBytesRequest& request,
                                                                       ProgressTx& tx);
asio::awaitable<std::expected<ImportEntry, IoError>> import_byte_stream_impl(
    const ImportContext& ctx, const api::proto::ImportByteStreamRequest& request,
    base::async::Receiver<api::proto::ImportByteStreamUpdate>& rx, ProgressTx& tx);
asio::awaitable<std::expected<ImportEntry, IoError>> import_path_impl(const ImportContext& ctx,
                                                                      const api::proto::ImportPathRequest& request,
                                                                      ProgressTx& tx);

}  // namespace pemu::blobs::store::fs
