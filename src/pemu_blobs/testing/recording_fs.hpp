// A file system for tests: records every call of the store's file layer in order, and injects failures,
// cross-device renames and clones that the file system refuses.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu_blobs/store/fs/file_io.hpp"

namespace pemu::blobs::store::fs::testing {

enum class FsOp { Open, Create, Write, Sync, SetLen, Rename, Remove, CreateDir, SyncDir, Clone, Mark, Link };
std::string_view describe(FsOp op);

struct FsEvent {
  FsOp op;
  std::filesystem::path path;  // for Rename, Clone and Link: the source; for Mark: empty
  std::filesystem::path to;    // Rename, Clone and Link only
  std::string note;            // Mark only
};

class RecordingFileSystem final : public FileSystem {
 public:
  explicit RecordingFileSystem(std::shared_ptr<FileSystem> inner = real_file_system());

  std::expected<std::unique_ptr<File>, IoError> open(const std::filesystem::path& path, OpenMode mode) override;
  std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override;
  std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) override;
  std::expected<void, IoError> sync_dir(const std::filesystem::path& path) override;
  std::expected<void, IoError> clone_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, IoError> hard_link(const std::filesystem::path& from, const std::filesystem::path& to) override;

  // What happened so far, in order. Open is an open of an existing file; Create one that made the file.
  std::vector<FsEvent> events() const;
  void clear();
  // Adds a Mark event: tests put what other parts did (an entry state recorded, say) into the same order.
  void mark(std::string note);

  // The next `times` calls of `op` on a path whose text contains `needle` fail with `error` (before reaching
  // the file system).
  void fail(FsOp op, std::string needle, IoError error, std::size_t times = 1);
  // Renames and hard links fail with CrossesDevices (as between two file systems) while set.
  void set_rename_crosses_devices(bool on);
  // Clones fail with Unsupported while set.
  void set_clone_unsupported(bool on);
  // Clones succeed while set, as on a file system that has them (the file is copied underneath).
  void set_clone_emulated(bool on);
  // Hard links fail with CrossesDevices while set.
  void set_link_crosses_devices(bool on);

  // How many times files opened here were asked to sync their data ahead (a hint, never an event).
  size_t syncs_ahead() const;

  // For the recording files: logs the event, or gives the injected failure.
  std::expected<void, IoError> note(FsOp op, const std::filesystem::path& path, const std::filesystem::path& to = {});

 private:
  struct Fault {
    FsOp op;
    std::string needle;
    IoError error;
    std::size_t times;
  };
  std::shared_ptr<FileSystem> inner_;
  // Shared with the files, which may outlive this.
  std::shared_ptr<std::atomic<size_t>> syncs_ahead_ = std::make_shared<std::atomic<size_t>>(0);
  mutable std::mutex mu_;
  std::vector<FsEvent> events_;  // guarded by mu_
  std::vector<Fault> faults_;    // guarded by mu_
  bool crosses_devices_ = false;  // guarded by mu_
  bool clone_unsupported_ = false;  // guarded by mu_
  bool clone_emulated_ = false;  // guarded by mu_
  bool link_crosses_devices_ = false;  // guarded by mu_
};

// The position of the first event matching op and path at or after `from`, if any.
std::optional<std::size_t> find_event(const std::vector<FsEvent>& events, FsOp op, const std::filesystem::path& path,
                                      std::size_t from = 0);

}  // namespace pemu::blobs::store::fs::testing
