// The file-system blob store: opening it on a root directory with its own run time, the client handle that
// puts commands on its command channel, and its orderly shutdown.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>

#include "base/async/runtime.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "pemu_blobs/store/fs/file_io.hpp"
#include "pemu_blobs/store/fs/options.hpp"

namespace pemu::blobs::store::fs {

// The store's command channel's capacity.
inline constexpr size_t kStoreCommandCapacity = 100;

class FsStore {
 public:
  // Opens the store on `root`: its database "blobs.db" in the root and the default options for the root. Runs
  // on the caller's run time; the opening itself (directories, database) runs on the store's own threads.
  static asio::awaitable<std::expected<FsStore, IoError>> load(std::filesystem::path root);
  static asio::awaitable<std::expected<FsStore, IoError>> load_with_opts(std::filesystem::path db_path,
                                                                         Options options);
  static asio::awaitable<std::expected<FsStore, IoError>> load_with_opts(std::filesystem::path db_path,
                                                                         Options options,
                                                                         std::shared_ptr<FileSystem> fs);
  // The same for callers without a run time (tools, tests): blocks the calling thread, which must not be one
  // of a run time's.
  static std::expected<FsStore, IoError> load_blocking(const std::filesystem::path& root);
  static std::expected<FsStore, IoError> load_with_opts_blocking(const std::filesystem::path& db_path, Options options,
                                                                 std::shared_ptr<FileSystem> fs = real_file_system());

  // The typed client of this store. Every copy keeps the store open: the store closes when the last FsStore and
  // the last Store are gone.
  api::Store store() const;

  // Queues a command, waiting for room. A store that has stopped drops it, which closes its reply channels.
  asio::awaitable<void> send(Command command) const;

  // Closes the store in order: new commands are refused, every entity stops softly (running operations end,
  // partial blobs persist), every task is awaited, the metadata is committed and closed; then the answer.
  asio::awaitable<std::expected<void, api::Error>> shutdown() const;
  // Waits until the store runs no task.
  asio::awaitable<void> wait_idle() const;

  // Whether the store started its garbage collector (only when its options carry a GcConfig).
  bool collects_garbage() const;
  // The full names of the store's worker threads.
  std::vector<std::string> thread_names() const;
  // The store's run time (for tests that must act on a store thread).
  base::async::RuntimeHandle runtime() const;

  // Shared by every copy; its end (the last handle dropped) runs the same shutdown, then stops the run time
  // off the store's own threads.
  struct Shared;

 private:
  explicit FsStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::blobs::store::fs
