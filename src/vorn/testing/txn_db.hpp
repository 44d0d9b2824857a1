// A database on a shared in-memory disk for transaction tests: reopenable, with a fault-injecting backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn::testing {

using U64Table = vorn::Integer<uint64_t>;

class TxnDb {
 public:
  TxnDb() : disk_(std::make_shared<tree_store::page_store::InMemoryBackend>()) {}

  // Opens (or reopens) the database on the same disk. requires: the previous handle was closed.
  db::Database& open();
  void close() { db_.reset(); }
  db::Database& db() { return *db_; }
  FaultyBackend& faults() { return *faults_; }
  uint64_t file_len() const;

  // One committed write transaction putting `rows` rows (key, value of `value_len` bytes filled with `fill`).
  void put_rows(std::string_view table, uint64_t first, uint64_t rows, size_t value_len, uint8_t fill);
  // The value stored under `key` as seen by `txn`, or empty when absent.
  static std::vector<uint8_t> read(const ReadTransaction& txn, std::string_view table, uint64_t key);

 private:
  std::shared_ptr<tree_store::page_store::InMemoryBackend> disk_;
  std::shared_ptr<FaultyBackend> faults_;  // outlives the database that uses it
  std::unique_ptr<db::Database> db_;
};

}  // namespace vorn::testing
