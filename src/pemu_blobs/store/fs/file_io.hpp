// The blob store's file calls behind one small interface, so that tests can record them and inject faults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hashweave/io.hpp"
#include "pemu_blobs/api/error.hpp"

namespace pemu::blobs::store::fs {

using api::IoError;
using api::IoKind;

// The I/O error of a failed system call, by errno: EXDEV is CrossesDevices, ENOSPC StorageFull, and so on.
IoError io_error_from_errno(int err, std::string_view what);
// The store's I/O error as the verified-streaming library's (kinds it lacks become other, the text kept).
hashweave::IoError to_hashweave(const IoError& e);

enum class OpenMode {
  Read,                 // read only; the file must exist
  ReadWrite,            // read and write; the file must exist
  ReadWriteCreate,      // read and write, created when missing, never truncated
  WriteCreateTruncate,  // write, created when missing, emptied when present
};

// An open file: positioned reads and writes without a shared cursor. Reads may run on several threads at
// once; writes and syncs are the owner's.
class File {
 public:
  virtual ~File() = default;
  // Up to buf.size() bytes at offset; 0 at or past the end.
  virtual std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
  // All of `data` at offset; the file grows as needed (a gap reads as zeros).
  virtual std::expected<void, IoError> write_all_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // All of `parts`, one after the other, from offset: one gathered write where the system has one, else
  // write_all_at for each part in order.
  virtual std::expected<void, IoError> write_all_at_v(uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // Data and metadata to stable storage.
  virtual std::expected<void, IoError> sync_all() = 0;
  // Starts writing the range's dirty pages out without waiting for them, so that the next sync_all has less
  // left to wait for. A hint only: nothing is durable before sync_all returns.
  virtual void start_writeback(uint64_t offset, uint64_t len) {
    (void)offset;
    (void)len;
  }
  // Makes the data written so far durable, so that the device's flush is spread over the writes: a device
  // with a volatile cache flushes at each sync whatever it took since the one before, and a large file synced
  // only at its end waits for all of it there. A hint only: nothing counts as durable before sync_all returns,
  // and a failure here is left for it to find. Unlike the other writes and syncs, this may run on another thread
  // beside the owner's writes.
  virtual void sync_data_ahead() {}
  virtual std::expected<uint64_t, IoError> len() const = 0;
  virtual std::expected<void, IoError> set_len(uint64_t len) = 0;
  virtual const std::filesystem::path& path() const = 0;
};

// The file system as the store uses it. Files are created with mode 0600 and directories with 0700, whatever
// the process's umask.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::expected<std::unique_ptr<File>, IoError> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // Fails with CrossesDevices when `from` and `to` lie on different file systems.
  virtual std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::expected<void, IoError> remove_file(const std::filesystem::path& path) = 0;
  // Creates the directory and its missing parents.
  virtual std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual std::expected<void, IoError> sync_dir(const std::filesystem::path& path) = 0;
  // A copy-on-write clone of `from` at the new path `to`; Unsupported where the file system cannot clone.
  virtual std::expected<void, IoError> clone_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A second name `to` for the file `from`; CrossesDevices across file systems.
  virtual std::expected<void, IoError> hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    (void)from;
    (void)to;
    return std::unexpected(IoError(IoKind::Unsupported, "hard links not supported"));
  }
};

// A file that a sync ahead on another thread may still hold when its owner lets go: the owner's handle forwards
// to it, and the file closes once both are done with it.
class SharedFile final : public File {
 public:
  explicit SharedFile(std::shared_ptr<File> inner) : inner_(std::move(inner)) {}
  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return inner_->read_at(offset, buf);
  }
  std::expected<void, IoError> write_all_at(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_->write_all_at(offset, data);
  }
  std::expected<void, IoError> write_all_at_v(uint64_t offset,
                                              std::span<const std::span<const uint8_t>> parts) override {
    return inner_->write_all_at_v(offset, parts);
  }
  std::expected<void, IoError> sync_all() override { return inner_->sync_all(); }
  void start_writeback(uint64_t offset, uint64_t len) override { inner_->start_writeback(offset, len); }
  void sync_data_ahead() override { inner_->sync_data_ahead(); }
  std::expected<uint64_t, IoError> len() const override { return inner_->len(); }
  std::expected<void, IoError> set_len(uint64_t len) override { return inner_->set_len(len); }
  const std::filesystem::path& path() const override { return inner_->path(); }
  const std::shared_ptr<File>& shared() const { return inner_; }

 private:
  std::shared_ptr<File> inner_;
};

// The operating system's file system.
std::shared_ptr<FileSystem> real_file_system();

// Positioned reads of a File through the verified-streaming library's reader interface.
class FileReadAt final : public hashweave::ReadAt {
 public:
  explicit FileReadAt(const File& file) : file_(file) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  const File& file_;
};

// Reads from offset 0 in pieces of at most 4,096 bytes until `size` bytes were read or a read gives 0: the
// bytes read, possibly fewer than `size`.
std::expected<std::vector<uint8_t>, IoError> read_to_end(const File& file, uint64_t size);

}  // namespace pemu::blobs::store::fs
