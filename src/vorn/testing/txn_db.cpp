// The reopenable in-memory database of the transaction tests.
#include "vorn/testing/txn_db.hpp"

#include <stdexcept>

#include "vorn/table.hpp"

namespace vorn::testing {

// Keeps one in-memory disk through repeated opens and closes, so a test can write, close and look
// at what was stored. Each open builds a new fault backend over that disk, so faults armed before
// do not carry over. put_rows and read share key and value types, so one can check the other.
// Failed steps are mostly thrown as runtime_error.
db::Database& TxnDb::open() {
  faults_ = std::make_shared<FaultyBackend>(disk_);
  // The database owns this outer wrapper; the test keeps the inner one through faults_ and arms
  // faults there.
  auto backend = std::make_unique<FaultyBackend>(faults_);
  db::OpenOptions options;
  options.region_size = uint64_t{1} << 24;
  options.read_cache_size_bytes = uint64_t{1} << 22;
  auto opened = db::Database::open(std::move(backend), options);
  if (!opened) throw std::runtime_error("open failed: " + opened.error().to_string());
  db_ = std::move(*opened);
  return *db_;
}

uint64_t TxnDb::file_len() const {
  // Asks the disk directly, so it also works while the database is closed.
  auto len = disk_->len();
  if (!len) throw std::runtime_error("len failed");
  return *len;
}

void TxnDb::put_rows(std::string_view table, uint64_t first, uint64_t rows, size_t value_len, uint8_t fill) {
  auto txn = db_->begin_write();
  if (!txn) throw std::runtime_error("begin_write failed: " + txn.error().to_string());
  {
    // The handle must be gone before the commit, which refuses a transaction with an open table.
    auto t = open_table<U64Table, ByteString>(**txn, table);
    if (!t) throw std::runtime_error("open_table failed: " + t.error().to_string());
    std::vector<uint8_t> value(value_len, fill);
    for (uint64_t k = first; k < first + rows; ++k)
      if (auto r = t->insert(k, value); !r) throw std::runtime_error("insert failed: " + r.error().to_string());
  }
  auto c = (*txn)->commit();
  if (!c || c->cleanup_error) throw std::runtime_error("commit failed");
}

std::vector<uint8_t> TxnDb::read(const ReadTransaction& txn, std::string_view table, uint64_t key) {
  auto t = open_table<U64Table, ByteString>(txn, table);
  // Any failure to open the table, not just a missing one, reads as empty.
  if (!t) return {};
  auto v = t->get(key);
  if (!v) throw std::runtime_error("get failed: " + v.error().to_string());
  if (!*v) return {};
  const Bytes b = (*v)->bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace vorn::testing
