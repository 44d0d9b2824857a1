// A metadata actor for tests: a temporary store root, a command channel, a run time to run the actor on, and
// helpers that queue commands before the actor starts and wait for their answers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "pemu_blobs/store/fs/delete_set.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"

namespace vorn {
class StorageBackend;
}

namespace pemu::blobs::testing {

class MetaHarness {
 public:
  // `capacity`: the command channel's slots (tests queue more than the store's 100 before the actor starts).
  explicit MetaHarness(size_t capacity = store::fs::meta::kCommandChannelCapacity,
                       store::fs::BatchOptions batch = {}, store::fs::meta::ActorEnv env = {});
  ~MetaHarness();

  // Opens the actor on the root's "blobs.db" (or on `backend`); false with the error printed when it fails.
  // (No default argument: a caller would destroy the null pointer, and the backend is incomplete here.)
  std::expected<void, store::fs::meta::ActorError> open();
  std::expected<void, store::fs::meta::ActorError> open(std::unique_ptr<vorn::StorageBackend> backend);
  // Starts the actor's task. requires: open() succeeded.
  void start();
  // Waits for the actor's task to end.
  void join();

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  // Queues a command without waiting (the channel must have room).
  void queue(store::fs::meta::Command cmd);

  store::fs::meta::Db& db() { return *db_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path db_path() const { return root_ / "blobs.db"; }
  const store::fs::PathOptions& paths() const { return paths_; }
  store::fs::ProtectHandle& protect() { return *protect_; }
  base::async::Runtime& runtime() { return *rt_; }
  // Drops the harness's Db handle (the actor ends when it was the last one).
  void drop_db() { db_.reset(); }

 private:
  std::filesystem::path root_;
  store::fs::PathOptions paths_;
  store::fs::BatchOptions batch_;
  store::fs::meta::ActorEnv env_;
  std::unique_ptr<base::async::Runtime> rt_;
  std::optional<store::fs::meta::Db> db_;
  std::optional<base::async::Receiver<store::fs::meta::Command>> rx_;
  std::optional<store::fs::DeleteHandle> delete_;
  std::optional<store::fs::ProtectHandle> protect_;
  std::unique_ptr<store::fs::meta::Actor> actor_;
  std::optional<base::async::JoinHandle<void>> task_;
};

}  // namespace pemu::blobs::testing
