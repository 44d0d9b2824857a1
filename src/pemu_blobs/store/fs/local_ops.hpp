// The entity operations of local imports and exports: finishing an import (moving its files into place and
// recording the complete entry) and exporting a complete blob to a path.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "base/async/channel.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"
#include "pemu_blobs/store/fs/import_entry.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::store::fs {

// Finishes the import on the blob's entity and ends its progress stream with Finished(tag) or Failed.
asio::awaitable<void> finish_import(EntityState state, TempTag tag, FinishImport command);
// The body: temp files synced, renamed to the hash's paths and their directory synced; the complete entry
// committed; then the storage completed. On failure the entry's remaining temp files are removed when it goes
// and the storage stays as the metadata says.
asio::awaitable<std::expected<void, IoError>> finish_import_impl(const EntityState& state, ImportEntry& entry);
// The answer when the entity cannot take the entry (busy or dead): Failed(error); the entry's temp files go.
void finish_import_refused(FinishImport command, const IoError& error);

// The most external paths a blob keeps.
inline constexpr size_t kMaxExternalPaths = 8;
// `paths` with `target` added, in path order (component by component), without duplicates, cut to the first 8.
std::vector<std::filesystem::path> add_external_path(std::vector<std::filesystem::path> paths,
                                                     const std::filesystem::path& target);

// Writes the complete blob to the request's absolute target and ends the progress stream with Done or Failed.
// The target appears whole or not at all: it is written to a temp file beside it, synced and renamed.
asio::awaitable<void> export_path(EntityState state, api::proto::ExportPathRequest request,
                                  base::async::Sender<api::proto::ExportProgressItem> tx);

}  // namespace pemu::blobs::store::fs
