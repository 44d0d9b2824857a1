// Storage of one blob: incomplete in memory (PartialMemStorage) or in its data, outboard and sizes files
// (PartialFileStorage), and complete (CompleteStorage); writing verified batches, persisting, completing,
// reopening with a rebuilt bitfield, and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "hashweave/io.hpp"
#include "hashweave/stream.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/store/fs/file_io.hpp"
#include "pemu_blobs/store/fs/options.hpp"

namespace pemu::blobs::store::fs {

using api::proto::Bitfield;
using hashweave::WeaveContentItem;

inline constexpr uint64_t kChunkGroupBytes = 16384;

// The four files of one blob in the data directory.
struct BlobFilePaths {
  std::filesystem::path data, outboard, sizes, bitfield;

  static BlobFilePaths of(const PathOptions& options, const Hash& hash) {
    return {options.data_path(hash), options.outboard_path(hash), options.sizes_path(hash), options.bitfield_path(hash)};
  }
};

// A byte space with the ranges written into it, kept as separate segments so that a write far out (the hash
// pair of a node deep in a large tree, say) costs only its own bytes. Adjacent and overlapping writes merge.
class SparseMemFile {
 public:
  // Fails when the write would end past the largest 64-bit offset.
  std::expected<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Positioned read: bytes never written read as zero; 0 at or past the end of the last segment.
  size_t read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // End of the last segment.
  uint64_t len() const;
  // The written segments in offset order.
  const std::map<uint64_t, std::vector<uint8_t>>& segments() const { return segments_; }
  // The bytes [0, len) with zero gaps. requires: len() fits in memory.
  std::vector<uint8_t> to_vec() const;

 private:
  std::map<uint64_t, std::vector<uint8_t>> segments_;  // disjoint, non-adjacent
};

// The blob size claimed by the batch that wrote the highest leaf so far, and that leaf's offset.
struct SizeInfo {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The data or outboard of a complete blob: bytes in memory or an open file.
struct MemFile {
  std::unique_ptr<File> file;
  uint64_t size = 0;  // the blob size, for data files
};
using MemOrFile = std::variant<hashweave::Bytes, MemFile>;

struct CompleteStorage {
  MemOrFile data;
  MemOrFile outboard;

  uint64_t size() const;
  // "Mem(size=N)" or "File" for data and outboard.
  std::string fmt_short() const;
  // The complete entry state that records this storage: inline bytes or owned files; no outboard for a blob of
  // one chunk group.
  EntryState entry_state() const;
};

// Positioned reads of a complete blob's data or outboard.
std::expected<size_t, IoError> read_mem_or_file(const MemOrFile& m, uint64_t offset, std::span<uint8_t> buf);

class PartialFileStorage;

class PartialMemStorage {
 public:
  // Writes the batch's pairs and data; the bitfield is left to the caller.
  std::expected<void, IoError> write_batch(uint64_t claimed_size, std::span<const WeaveContentItem> batch);
  // Writes what is held to the blob's files (created when missing) and syncs them and their directory.
  static std::expected<PartialFileStorage, IoError> persist(PartialMemStorage self, FileSystem& fs,
                                                            const BlobFilePaths& paths);
  // The complete storage of what is held (bitfield complete): inline below the limits, else in files that are
  // synced, with their directory, before this returns.
  static std::expected<CompleteStorage, IoError> into_complete(PartialMemStorage self, FileSystem& fs,
                                                               const BlobFilePaths& paths, const Options& options);

  SparseMemFile data;
  SparseMemFile outboard;
  SizeInfo size;
  Bitfield bitfield;
};

class PartialFileStorage {
 public:
  PartialFileStorage(Bitfield bitfield, std::unique_ptr<File> data, std::unique_ptr<File> outboard,
                     std::unique_ptr<File> sizes)
      : bitfield(std::move(bitfield)), data(std::move(data)), outboard(std::move(outboard)), sizes(std::move(sizes)) {}

  // Opens (creating when missing) the blob's three files, then takes the bitfield from `read_stored` (the
  // bitfield file's reader, which leaves the file empty); without a usable one the bitfield is rebuilt by
  // validating the data against the outboard for the size in the sizes file.
  static std::expected<PartialFileStorage, IoError> load(
      const Hash& hash, FileSystem& fs, const BlobFilePaths& paths,
      const std::function<std::expected<Bitfield, IoError>()>& read_stored);
  std::expected<void, IoError> write_batch(uint64_t claimed_size, std::span<const WeaveContentItem> batch);
  // The last whole slot of the sizes file; 0 when it is shorter than 8 bytes.
  std::expected<uint64_t, IoError> current_size() const;
  // The complete storage of a blob of `size` bytes: small parts are read into memory, large files kept open;
  // kept files and their directory are synced before this returns, so that what is recorded as complete is on
  // disk.
  static std::expected<CompleteStorage, IoError> into_complete(PartialFileStorage self, uint64_t size,
                                                               FileSystem& fs, const BlobFilePaths& paths,
                                                               const Options& options);
  // Syncs the data, outboard and sizes files, then writes the bitfield with `write_bitfield`.
  template <class WriteBitfield>
  std::expected<void, IoError> sync_all(WriteBitfield&& write_bitfield) {
    if (auto r = sync_files(); !r) return r;
    return write_bitfield(bitfield);
  }
  std::expected<void, IoError> sync_files();

  Bitfield bitfield;
  std::unique_ptr<File> data;
  std::unique_ptr<File> outboard;
  std::unique_ptr<File> sizes;

  // Data written since its last write-back hint: once it reaches kWritebackBytes, the span it covers is handed
  // to the disk (File::start_writeback), so that the sync that completes the blob waits only for the last of it.
  static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;
  // Data written since the last sync ahead began: once it reaches kSyncAheadBytes and that sync has ended, the
  // next (File::sync_data_ahead) runs on the blocking pool, so that a device's cache is flushed along the way
  // and not all at completion. Nothing waits for it: the sync at completion covers everything.
  static constexpr uint64_t kSyncAheadBytes = uint64_t{32} << 20;

 private:
  void sync_ahead();

  uint64_t unhinted_bytes_ = 0;
  uint64_t unhinted_start_ = 0;
  uint64_t unhinted_end_ = 0;
  uint64_t unsynced_bytes_ = 0;
  // Once a sync ahead was started: the data file, shared with the job (`data` forwards to it), and whether a
  // job is running.
  std::shared_ptr<File> ahead_file_;
  std::shared_ptr<std::atomic<bool>> ahead_running_;
};

// The bitfield rebuilt from the blob's files: the size from the sizes file's last slot (0 when short or
// unreadable) and the chunks of the data that verify against the outboard under `hash`.
Bitfield rebuild_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes);

// The size in the last whole 8-byte slot of a sizes file; 0 when shorter than 8 bytes.
std::expected<uint64_t, IoError> read_last_size(const File& sizes);

}  // namespace pemu::blobs::store::fs
