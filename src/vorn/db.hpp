// An open database: its page store and transaction tracker; hands out read transactions (any number) and the
// write transaction (one at a time; begin_write blocks until the slot is free). Dropping it closes the file
// cleanly: a last commit saves the allocator state and trims the file, and the recovery flag is cleared.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorn/error.hpp"
#include "vorn/repair_callback.hpp"
#include "vorn/storage_backend.hpp"
#include "vorn/transactions.hpp"

namespace vorn::db {

struct OpenOptions {
  uint64_t page_size = 4096;
  std::optional<uint64_t> region_size;
  uint64_t read_cache_size_bytes = uint64_t{1} << 30;
  // Called at each stage of a repair at open (progress 0.0, 0.3 on a fallback to the older slot, 0.6, 0.9).
  RepairCallback repair_callback;
};

// How the allocator state was brought back at open.
enum class AllocatorStateSource : uint8_t { Empty, Saved, Rebuilt };

class Database;

// The options of opening, with their defaults; create / open open the database with them.
class Builder {
 public:
  Builder& set_page_size(uint64_t v) { options_.page_size = v; return *this; }
  Builder& set_region_size(uint64_t v) { options_.region_size = v; return *this; }
  Builder& set_cache_size(uint64_t v) { options_.read_cache_size_bytes = v; return *this; }
  Builder& set_repair_callback(RepairCallback cb) { options_.repair_callback = std::move(cb); return *this; }
  std::expected<std::unique_ptr<Database>, DatabaseError> create(const std::string& path) const;
  std::expected<std::unique_ptr<Database>, DatabaseError> open(std::unique_ptr<StorageBackend> backend) const;
  const OpenOptions& options() const { return options_; }

 private:
  OpenOptions options_;
};

class Database {
 public:
  static Builder builder() { return Builder(); }
  // Opens the file at `path`, creating it (mode 0666 less the umask) when it does not exist.
  static std::expected<std::unique_ptr<Database>, DatabaseError> create(const std::string& path,
                                                                        OpenOptions options = {});
  // Opens (initialising an empty store) on the given backend.
  static std::expected<std::unique_ptr<Database>, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                                                      OpenOptions options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes; while a write transaction is live the close runs when that transaction ends, on its thread.
  ~Database();

  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write();

  AllocatorStateSource allocator_state_source() const { return source_; }

 private:
  // The page store and the tracker, for the engine and its tests (db_internals.hpp).
  friend class DatabaseInternals;
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker,
           AllocatorStateSource source)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), source_(source) {}

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  AllocatorStateSource source_;
  bool closed_ = false;
};

}  // namespace vorn::db
