// The single writer: a second begin_write waits until the first write transaction ends; readers run meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorn/table.hpp"
#include "vorn/testing/txn_db.hpp"

namespace vorn {
namespace {

using testing::TxnDb;
using testing::U64Table;

TEST(TransactionsConcurrent, ASecondWriterWaitsForTheFirstToEnd) {
  TxnDb t;
  t.open();
  auto first = t.db().begin_write();
  ASSERT_TRUE(first.has_value());
  const uint64_t first_id = (*first)->id().value;
  {
    auto table = open_table<U64Table, ByteString>(**first, "t");
    ASSERT_TRUE(table->insert(1, std::vector<uint8_t>{1}).has_value());
  }

  std::atomic<bool> first_ended{false};
  std::atomic<bool> started{false};
  bool saw_first_ended = false;
  uint64_t second_id = 0;
  std::vector<uint8_t> second_saw;
  // The thread's results are plain variables. That works because the main thread reads them after
  // `second.join()`, which orders those reads after the thread's writes.
  std::thread second([&] {
    started = true;
    auto txn = t.db().begin_write();
    saw_first_ended = first_ended.load();
    // An early return leaves `second_id` at 0, so the comparison with `first_id` fails on the main
    // thread.
    if (!txn) return;
    second_id = (*txn)->id().value;
    auto table = open_table<U64Table, ByteString>(**txn, "t");
    if (table) {
      auto v = table->get(1);
      if (v && *v) {
        const Bytes b = (*v)->bytes();
        second_saw.assign(b.begin(), b.end());
      }
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the second writer reach the wait
  // A reader is not held up by either writer.
  auto reader = t.db().begin_read();
  ASSERT_TRUE(reader.has_value());
  // Set before the commit, because the commit itself frees the write slot. Set afterwards, the
  // flag could still be false when the second writer gets through and loads it.
  first_ended = true;
  ASSERT_TRUE((*first)->commit().has_value());
  first->reset();
  second.join();
  EXPECT_TRUE(saw_first_ended);
  EXPECT_GT(second_id, first_id);
  EXPECT_EQ(second_saw, std::vector<uint8_t>{1});
}

TEST(TransactionsConcurrent, ReadersOnManyThreadsSeeWholeCommits) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 20, 8, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = t.db().begin_read();
        if (!r) continue;
        // Keys 0 and 19 are the two ends of the range one `put_rows` call rewrites. A snapshot
        // that mixed two commits could return round 4 for one and round 5 for the other, which
        // counts as torn.
        auto a = TxnDb::read(**r, "t", 0);
        auto b = TxnDb::read(**r, "t", 19);
        if (a != b) ++torn;
      }
    });
  }
  for (uint8_t round = 1; round <= 30; ++round) t.put_rows("t", 0, 20, 8, round);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorn
