// Extract-if and two-ended range removal against std::erase_if: random ranges and predicates, forwards,
// backwards, from both ends and stopped early, at a small and the real page size, for fixed and variable widths,
// with the structural check and page accounting after each round; and the iterator's error behaviour.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vorn/testing/btree_bulk_model.hpp"
#include "vorn/testing/test_values.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::random_bytes;
using testing::Blob;
using testing::BulkMode;
using testing::BulkModelConfig;
using testing::BulkModelStats;

// Checks range removal against a model, then the extract-if iterator on its own. run_modes crosses
// three key and value type pairs with four removal modes, and an empty string from a run means
// success. The ExtractIf tests start from ExtractCommitted, which fills a tree and h.model alike;
// after successful removals a test erases the same keys from the model before calling check. The
// failure tests instead expect a poisoned transaction and a refused commit.
struct TypeRun {
  const char* name;
  std::string (*run)(const BulkModelConfig&, BulkModelStats&);
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&)> value;
};

// The generators for fixed types must yield exactly the declared width, 24 or 16 bytes. Variable
// values may be empty, since rng() % 40 gives lengths 0 to 39.
std::vector<TypeRun> type_runs() {
  return {
      {"u64 -> bytes", &testing::run_bulk_model<keys::U64, keys::ByteString>,
       [](std::mt19937_64& rng) {
         auto k = keys::U64::encode(rng() % 100000);
         return Blob(k.begin(), k.end());
       },
       [](std::mt19937_64& rng) { return random_bytes(rng, rng() % 40); }},
      {"bytes -> fixed 24", &testing::run_bulk_model<keys::ByteString, keys::FixedBytes<24>>,
       [](std::mt19937_64& rng) { return random_bytes(rng, 1 + rng() % 10, 5); },
       [](std::mt19937_64& rng) { return random_bytes(rng, 24); }},
      {"fixed 16 -> bytes", &testing::run_bulk_model<keys::FixedBytes<16>, keys::ByteString>,
       [](std::mt19937_64& rng) { return random_bytes(rng, 16, 3); },
       [](std::mt19937_64& rng) { return random_bytes(rng, rng() % 60); }},
  };
}

struct ModeCase {
  const char* name;
  BulkMode mode;
};
const ModeCase kModes[] = {{"forward", BulkMode::Forward},
                           {"backward", BulkMode::Backward},
                           {"both ends", BulkMode::BothEnds},
                           {"forward, stopped early", BulkMode::ForwardEarlyStop}};

void run_modes(uint32_t page_size, uint64_t initial, uint64_t rounds, uint64_t seed) {
  for (const TypeRun& t : type_runs()) {
    for (const ModeCase& m : kModes) {
      SCOPED_TRACE(fmt::format("{}, {}, page {}", t.name, m.name, page_size));
      BulkModelConfig cfg;
      cfg.page_size = page_size;
      // Each of the 12 type and mode pairs gets its own seed, so a start of 100 covers 100 to 111.
      cfg.seed = seed++;
      cfg.initial = initial;
      cfg.rounds = rounds;
      cfg.inserts_per_round = initial / 8;
      cfg.mode = m.mode;
      cfg.key = t.key;
      cfg.value = t.value;
      BulkModelStats stats;
      EXPECT_EQ(t.run(cfg, stats), "");
      // These floors stop a run from passing without real work: with 3000 initial entries more
      // than 750 must be removed, and the predicate must also have spared some entries in range.
      EXPECT_GT(stats.removed, initial / 4);
      EXPECT_GT(stats.kept_in_range, 0u);
      // Depth is demanded only at the small page size; the 4096-byte runs skip this.
      if (page_size <= 512) {
        EXPECT_GE(stats.max_depth, 3u);
      }
    }
  }
}

TEST(BulkRemovalModel, SmallPages) { run_modes(512, 3000, 16, 100); }
TEST(BulkRemovalModel, RealPages) { run_modes(4096, 6000, 10, 200); }

// Fixture for the iterator's own behaviour: u64 keys 0..n-1 at a small page size, committed.
using ExtractTree = BtreeMutOf<keys::U64, keys::ByteString>;
// Value lengths cycle from 10 to 16 and the fill is the low byte of i: key 300 gets 16 bytes of
// 44. The commit at the end makes each test start from committed pages.
struct ExtractCommitted {
  explicit ExtractCommitted(uint64_t n, uint32_t page_size = 512) : h(page_size) {
    for (uint64_t i = 0; i < n; ++i) {
      Blob k = testing::encoded_key(i), v(10 + i % 7, uint8_t(i));
      EXPECT_TRUE(h.tree->insert(k, v));
      h.model[k] = v;
    }
    EXPECT_EQ(h.commit(), "");
  }
  testing::BulkHarness<keys::U64, keys::ByteString> h;
};

Bound incl(uint64_t k) { return Bound::included(testing::encoded_key(k)); }

TEST(ExtractIf, EmptyRangeClosesAtOnce) {
  ExtractCommitted c(300);
  // Key 50 exists, but including and excluding it at once leaves nothing. The predicate accepts
  // everything, so an empty result can only come from the bounds.
  auto ex = extract_if::extract_from_if(*c.h.tree, incl(50), Bound::excluded(testing::encoded_key(50)),
                                        [](uint64_t, Bytes) { return true; });
  auto r = ex.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Reaching the end makes next() call close() itself. Later steps then return none, and a further
  // close still succeeds.
  EXPECT_EQ(ex.state(), extract_if::ExtractIfState::Closed);
  EXPECT_FALSE(*ex.next());
  EXPECT_TRUE(ex.close());
  EXPECT_EQ(c.h.check(false), "");
}

TEST(ExtractIf, DroppedEarlyKeepsExactlyTheYieldedRemovals) {
  ExtractCommitted c(400);
  {
    auto ex = extract_if::extract_from_if(*c.h.tree, Bound::unbounded(), Bound::unbounded(),
                                          [](uint64_t k, Bytes) { return k % 3 == 0; });
    // Only 25 of the 134 matching keys are stepped, the last being 72. Leaving the scope destroys
    // the iterator, which flushes the removals still queued.
    for (int i = 0; i < 25; ++i) {
      auto r = ex.next();
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(keys::U64::from_bytes((*r)->first.bytes()), uint64_t(3 * i));
    }
  }
  // Key 75 would have matched but was never yielded, so it must still be in the tree.
  for (int i = 0; i < 25; ++i) c.h.model.erase(testing::encoded_key(3 * i));
  EXPECT_EQ(c.h.check(false), "");
  EXPECT_EQ(c.h.commit(), "");
}

TEST(ExtractIf, HeldGuardsKeepTheirBytesWhileLeavesAreRewritten) {
  ExtractCommitted c(600);
  // Rewritten in this transaction first, so that the flush edits some leaves in place.
  for (uint64_t i = 0; i < 600; i += 2) {
    Blob v(15, uint8_t(i + 1));
    ASSERT_TRUE(c.h.tree->insert(testing::encoded_key(i), v));
    c.h.model[testing::encoded_key(i)] = v;
  }
  // Declared outside the iterator's scope so that the guards outlive the final flush.
  std::vector<std::pair<AccessGuard, AccessGuard>> held;
  {
    auto ex = extract_if::extract_from_if(*c.h.tree, incl(100), incl(500), [](uint64_t k, Bytes) { return k % 7 == 0; });
    for (;;) {
      auto r = ex.next();
      ASSERT_TRUE(r);
      if (!*r) break;
      held.push_back(std::move(**r));
    }
  }
  // The multiples of 7 from 100 to 500 run from 105 (15 * 7) to 497 (71 * 7), which makes 57.
  ASSERT_EQ(held.size(), 57u);
  for (const auto& [k, v] : held) {
    const Blob key = testing::blob_of(k.bytes());
    // The even keys were overwritten above, so this also shows that the guards carry the newer
    // values.
    EXPECT_EQ(testing::blob_of(v.bytes()), c.h.model.at(key));
    c.h.model.erase(key);
  }
  // Drops the guards first, so that none holds a page or buffer during the check.
  held.clear();
  EXPECT_EQ(c.h.check(false), "");
}

TEST(ExtractIf, ThrowingPredicateIsAnErrorAndFailsTheTransaction) {
  ExtractCommitted c(300);
  auto ex = extract_if::extract_from_if(*c.h.tree, Bound::unbounded(), Bound::unbounded(), [](uint64_t k, Bytes) {
    // Keys 0 to 99 are taken, 100 to 119 are skipped and 120 throws, hence the 100 removals
    // expected below.
    if (k == 120) throw std::runtime_error("refused");
    return k < 100;
  });
  uint64_t removed = 0;
  std::optional<StorageError> error;
  for (;;) {
    auto r = ex.next();
    if (!r) {
      error = r.error();
      break;
    }
    if (!*r) break;
    ++removed;
  }
  ASSERT_TRUE(error);
  // The exception's own text is carried inside the reported error.
  EXPECT_NE(error->to_string().find("refused"), std::string::npos);
  EXPECT_EQ(removed, 100u);
  EXPECT_FALSE(ex.predicate_running());
  // The cause is reported once; after that the failed state answers each step with PreviousIo, and
  // close() fails too.
  auto again = ex.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StorageError::PreviousIo);
  EXPECT_FALSE(ex.close());
  EXPECT_TRUE(c.h.db.ctx()->poisoned());
  EXPECT_FALSE(c.h.db.commit(c.h.tree->root()));
}

TEST(ExtractIf, FlushFailureAtDestructionPoisonsTheTransaction) {
  ExtractCommitted c(300);
  {
    auto ex = extract_if::extract_from_if(*c.h.tree, incl(10), incl(12), [](uint64_t, Bytes) { return true; });
    auto r = ex.next();
    ASSERT_TRUE(r && *r);
    // The removal is only recorded; the leaf is rewritten by the flush at destruction, which now fails.
    c.h.db.faults().fail_at(testing::PageOp::Allocate, 0);
  }
  // Proves that the armed fault really fired. The destructor discards the result of close(), so
  // the poisoned context is how the failure becomes visible.
  EXPECT_TRUE(c.h.db.faults().injected());
  EXPECT_TRUE(c.h.db.ctx()->poisoned());
  EXPECT_FALSE(c.h.db.commit(c.h.tree->root()));
}

TEST(ExtractIf, CloseReportsAFailedFlush) {
  ExtractCommitted c(300);
  auto ex = extract_if::extract_from_if(*c.h.tree, incl(10), incl(200), [](uint64_t, Bytes) { return true; });
  ASSERT_TRUE(*ex.next());
  c.h.db.faults().fail_at(testing::PageOp::Allocate, 0);
  auto closed = ex.close();
  ASSERT_FALSE(closed);
  // The first close passes on the flush's own error. The second finds the iterator closed with
  // close_failed_ set and gives PreviousIo.
  EXPECT_NE(closed.error().kind(), StorageError::PreviousIo);
  EXPECT_TRUE(ex.close_failed());
  auto second = ex.close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), StorageError::PreviousIo);
  EXPECT_TRUE(c.h.db.ctx()->poisoned());
  EXPECT_FALSE(c.h.db.commit(c.h.tree->root()));
}

TEST(ExtractIf, RefusedOnAPoisonedTransaction) {
  ExtractCommitted c(100);
  c.h.db.ctx()->poison();
  // Construction succeeds even here; the refusal comes from the first step, which tests the
  // context before it looks at the range.
  auto ex = extract_if::extract_from_if(*c.h.tree, Bound::unbounded(), Bound::unbounded(),
                                        [](uint64_t, Bytes) { return true; });
  auto r = ex.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::PreviousIo);
}

}  // namespace
}  // namespace vorn::tree_store
