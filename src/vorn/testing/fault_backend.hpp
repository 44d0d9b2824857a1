// Test backends: one that fails a chosen call, and one that keeps only what was synced and can cut at any write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn/storage_backend.hpp"

namespace vorn::testing {

enum class FaultOp : uint8_t { Read, Write, Sync, SetLen };

// Forwards to an inner backend; the Nth call (1-based) of an operation fails with an injected I/O error, and with
// `sticky` every later call of that operation fails too. Counts every call.
class FaultyBackend final : public StorageBackend {
 public:
  explicit FaultyBackend(std::shared_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

  void fail_nth(FaultOp op, uint64_t n, bool sticky = false);
  void heal();  // no further injected failures
  uint64_t calls(FaultOp op) const { return counts_[static_cast<size_t>(op)].load(); }
  uint64_t injected() const { return injected_.load(); }

  std::string debug() const override { return "FaultyBackend(" + inner_->debug() + ")"; }
  IoResult<uint64_t> len() const override { return inner_->len(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override;
  IoResult<void> set_len(uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override;
  // One counted Write call, forwarded whole.
  IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override;
  IoResult<void> close() override { return inner_->close(); }
  LockResult<bool> try_lock_range(const LockRange& r) override { return inner_->try_lock_range(r); }
  LockResult<void> unlock_range(const LockRange& r) override { return inner_->unlock_range(r); }

 private:
  bool should_fail(FaultOp op) const;

  std::shared_ptr<StorageBackend> inner_;
  mutable std::atomic<uint64_t> counts_[4] = {};
  mutable std::atomic<uint64_t> injected_{0};
  std::atomic<uint64_t> fail_at_[4] = {};  // 0 = never
  std::atomic<bool> sticky_[4] = {};
};

// A disk that loses everything not synced. Writes and length changes go to a volatile image; sync_data makes it
// durable. After `cut_after_writes(n)` the (n+1)th write and every later call fail, as if the power went out;
// `cut_after_ops(n)` does the same counting writes, syncs and length changes alike, so a cut can fall between a
// write and its sync or right after a sync. What a crash leaves: `durable_image` (only synced bytes survive) or
// `current_image` (every write before the cut reached the platter, in order).
class CrashBackend final : public StorageBackend {
 public:
  CrashBackend() = default;
  explicit CrashBackend(std::vector<uint8_t> durable)
      : durable_(durable), current_(std::move(durable)), kept_since_sync_(current_.size()) {}

  void cut_after_writes(uint64_t n);
  void cut_after_ops(uint64_t n);
  bool crashed() const;
  uint64_t writes() const;
  uint64_t ops() const;  // writes, syncs and length changes so far
  // What survives a crash now: the last synced image.
  std::vector<uint8_t> durable_image() const;
  std::vector<uint8_t> current_image() const;

  std::string debug() const override { return "CrashBackend"; }
  IoResult<uint64_t> len() const override;
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override;
  IoResult<void> set_len(uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override;
  IoResult<void> close() override { return {}; }

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> durable_;  // guarded by mutex_
  std::vector<uint8_t> current_;  // guarded by mutex_
  // Returns false (and marks the crash) when the cut has been reached. requires: mutex_ is held.
  bool count_op(bool is_write);
  // Marks the blocks [offset, offset + n) touch as changed since the last sync. requires: mutex_ is held.
  void mark_changed(uint64_t offset, uint64_t n);

  // A sync copies only what changed since the last one, so that a test whose database commits often does not copy
  // the whole image each time. Guarded by mutex_.
  static constexpr uint64_t kBlock = 4096;
  std::vector<uint64_t> changed_blocks_;  // in the order of their first write since the last sync
  std::vector<bool> block_changed_;       // by block index
  uint64_t kept_since_sync_ = 0;          // the shortest length current_ has had since the last sync

  uint64_t writes_ = 0;
  uint64_t ops_ = 0;
  uint64_t cut_ = UINT64_MAX;      // on writes_
  uint64_t ops_cut_ = UINT64_MAX;  // on ops_
  bool crashed_ = false;
};

// Forwards to a shared CrashBackend, so that a test keeps the disk after the database that used it is gone.
class SharedCrashDisk final : public StorageBackend {
 public:
  explicit SharedCrashDisk(std::shared_ptr<CrashBackend> d) : d_(std::move(d)) {}
  std::string debug() const override { return "SharedCrashDisk"; }
  IoResult<uint64_t> len() const override { return d_->len(); }
  IoResult<void> read(uint64_t o, std::span<uint8_t> out) const override { return d_->read(o, out); }
  IoResult<void> set_len(uint64_t l) override { return d_->set_len(l); }
  IoResult<void> sync_data() override { return d_->sync_data(); }
  IoResult<void> write(uint64_t o, std::span<const uint8_t> data) override { return d_->write(o, data); }
  IoResult<void> close() override { return {}; }

 private:
  std::shared_ptr<CrashBackend> d_;
};

}  // namespace vorn::testing
