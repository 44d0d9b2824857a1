// The one-pass outboard of a new blob: its root hash and the pre-order hash pairs, written to memory or to a
// temp file, with progress per chunk group through the store's progress sinks.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/async/channel.hpp"
#include "hashweave/io.hpp"
#include "hashweave/tree.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/store/fs/import_entry.hpp"
#include "pemu_blobs/store/fs/options.hpp"
#include "pemu_blobs/util/sink/sink.hpp"

namespace pemu::blobs::store::fs {

using util::sink::Sink;
using util::sink::WithMap;
using util::sink::ChannelSenderSink;

// Offers OutboardHashed(chunk × 1,024) without waiting: a full channel drops the item, a gone receiver fails.
class OutboardProgress final : public Sink<hashweave::ChunkNum> {
 public:
  explicit OutboardProgress(base::async::Sender<api::proto::AddProgressItem>& tx) : tx_(tx) {}
  asio::awaitable<std::expected<void, IoError>> send(hashweave::ChunkNum chunk) override;
  std::optional<std::expected<void, IoError>> send_now(const hashweave::ChunkNum& chunk) override { return offer(chunk); }
  // The same offer, for callers that cannot suspend.
  std::expected<void, IoError> offer(hashweave::ChunkNum chunk);

 private:
  base::async::Sender<api::proto::AddProgressItem>& tx_;
};

// Where the hash pairs go: each pair is written exactly once, at its pre-order position × 64.
class OutboardTarget {
 public:
  virtual ~OutboardTarget() = default;
  virtual std::expected<void, IoError> write_pair(uint64_t offset, std::span<const uint8_t, 64> pair) = 0;
  // Everything written reached the target.
  virtual std::expected<void, IoError> flush() = 0;
};

// A byte buffer that grows as pairs are written, gaps zero-filled.
class MemOutboardTarget final : public OutboardTarget {
 public:
  explicit MemOutboardTarget(uint64_t size) { bytes_.reserve(size); }
  std::expected<void, IoError> write_pair(uint64_t offset, std::span<const uint8_t, 64> pair) override;
  std::expected<void, IoError> flush() override { return {}; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// A file written in runs: pairs are gathered (up to 1 MiB), sorted and written as contiguous runs, because the
// pairs of a subtree are contiguous in pre-order.
class FileOutboardTarget final : public OutboardTarget {
 public:
  explicit FileOutboardTarget(File& file) : file_(file) {}
  std::expected<void, IoError> write_pair(uint64_t offset, std::span<const uint8_t, 64> pair) override;
  std::expected<void, IoError> flush() override;

 private:
  struct Pending {
    uint64_t offset;
    uint8_t bytes[64];
  };
  File& file_;
  std::vector<Pending> pending_;
};

// Walks the tree of `size` bytes with 16 KiB chunk groups in post-order: sends each group's first chunk to
// `progress`, hashes whole groups in batches of up to 1 MiB (side by side), writes each parent's pair to
// `outboard` and returns the root hash. Data shorter than `size` fails with "unexpected end of file".
// `known_groups`, when given, holds the chaining values (non-root) of the first whole chunk groups, which are
// then taken as they are instead of being read and hashed.
asio::awaitable<std::expected<Hash, IoError>> init_outboard(const hashweave::ReadAt& data, uint64_t size,
                                                            OutboardTarget& outboard,
                                                            Sink<hashweave::ChunkNum>& progress,
                                                            std::span<const hashweave::Hash> known_groups = {});

// The chaining values (non-root) of the whole 16 KiB chunk groups of data that arrives in pieces of any size,
// from offset 0, hashed as it arrives; a partial group is held until it is whole.
class GroupHasher {
 public:
  void add(std::span<const uint8_t> data);
  // The values of the whole groups so far, in order.
  std::vector<hashweave::Hash> take() && { return std::move(cvs_); }

 private:
  void hash(std::span<const uint8_t> groups);
  std::vector<hashweave::Hash> cvs_;
  std::vector<uint8_t> carry_;
};

// The entry of a source: its root hash, and its outboard in memory (at most the inline outboard limit) or in a
// temp file. `hash_from`, when given, holds the source's bytes and is hashed instead of reading the source
// back. On failure the source is dropped (removing a temp data file) and so is a temp outboard file.
// `known_groups` as for init_outboard.
asio::awaitable<std::expected<ImportEntry, IoError>> compute_outboard(
    ImportSource source, BlobFormat format, api::proto::Scope scope, const Options& options,
    const std::shared_ptr<FileSystem>& fs, base::async::Sender<api::proto::AddProgressItem>& tx,
    const hashweave::Bytes* hash_from = nullptr, std::span<const hashweave::Hash> known_groups = {});
// The same with each chunk group's progress going to `progress`.
asio::awaitable<std::expected<ImportEntry, IoError>> compute_outboard(
    ImportSource source, BlobFormat format, api::proto::Scope scope, const Options& options,
    const std::shared_ptr<FileSystem>& fs, Sink<hashweave::ChunkNum>& progress,
    const hashweave::Bytes* hash_from = nullptr, std::span<const hashweave::Hash> known_groups = {});

}  // namespace pemu::blobs::store::fs
