// An in-memory stand-in for the metadata actor's entry operations, for tests of the blob entities: counts
// lookups, records complete entries into a recording file system's log, and fails or holds writes on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/notify.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::testing {

class FakeEntries final : public store::fs::EntryStore {
 public:
  using EntryState = store::fs::EntryState;
  using IoError = store::fs::IoError;

  asio::awaitable<std::expected<std::optional<EntryState>, IoError>> get(Hash hash) override;
  asio::awaitable<std::expected<void, IoError>> set(Hash hash, EntryState state) override;
  asio::awaitable<std::expected<void, IoError>> update(Hash hash, EntryState state) override;

  std::optional<EntryState> entry(const Hash& hash) const;
  void put(const Hash& hash, EntryState state);
  int gets() const;
  int writes() const;
  // Each complete entry written adds the mark "complete <hex>" to this file system's log.
  void record_into(std::shared_ptr<store::fs::testing::RecordingFileSystem> fs);
  // Writes fail with this error from now on (none: they succeed again).
  void fail_writes(std::optional<IoError> error);
  // Writes wait, after being counted, until released.
  void hold_writes();
  void release_writes();

 private:
  asio::awaitable<std::expected<void, IoError>> write(Hash hash, EntryState state);
  mutable std::mutex mu_;
  std::map<Hash, EntryState> entries_;
  int gets_ = 0;
  int writes_ = 0;
  std::shared_ptr<store::fs::testing::RecordingFileSystem> fs_;
  std::optional<IoError> fail_;
  bool hold_ = false;
  std::shared_ptr<base::async::Notify> released_ = std::make_shared<base::async::Notify>();
};

}  // namespace pemu::blobs::testing
