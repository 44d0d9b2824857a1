// Model-based runs of bulk removal on a writable tree against std::erase_if over a std::map: random key ranges
// and predicates, removal from the front (extract-if), from the back and from both ends alternately, early
// stops, commits between rounds; the structural check, a content comparison and page accounting after each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/tree_db.hpp"
#include "vorn/tree_store/btree_extract_if.hpp"

namespace vorn::tree_store::testing {

// Checks bulk removal by running the same random rounds on a real tree and on an ordered map.
// run_bulk_model fills a BulkHarness and then, for each round, draws a RoundPlan, works out from
// the model which keys must go, and removes them from the tree by the path that the BulkMode
// picks. The model changes only after the yielded entries have been compared with it, and check()
// then walks the whole tree. Errors travel as strings, where an empty one means success. All
// random choices come from one seeded generator, so a change in the order of draws changes the
// run.
enum class BulkMode : uint8_t { Forward, Backward, BothEnds, ForwardEarlyStop };

// Both generators must be set, since calling an empty std::function throws. They draw from the
// run's own generator and may repeat a key, so a round's inserts can add fewer entries than
// inserts_per_round.
struct BulkModelConfig {
  uint32_t page_size = 4096;
  uint64_t seed = 1;
  uint64_t initial = 2000;  // entries before the first round
  uint64_t rounds = 20;
  uint64_t inserts_per_round = 200;
  BulkMode mode = BulkMode::Forward;
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&)> value;
};

// Counts are added to what the caller passes in, so one struct can total several runs; max_depth
// keeps the largest value. Only commits between rounds are counted, not the first and last ones.
struct BulkModelStats {
  uint64_t removed = 0, kept_in_range = 0, commits = 0, max_depth = 0;
};

// Gives the model the tree's own key order, which lets check() compare the two pair by pair.
template <BtreeKey K>
struct BlobLess {
  bool operator()(const Blob& a, const Blob& b) const { return K::compare(a, b) < 0; }
};

// A database, a writable tree on it and the model, with the whole-tree check.
template <BtreeKey K, BtreeValue V>
struct BulkHarness {
  explicit BulkHarness(uint32_t page_size) : db(page_size) {
    tree = std::make_unique<BtreeMutOf<K, V>>(std::nullopt, db.ctx(), db.freed());
  }

  CursorTree cursor_tree() {
    return cursor_tree_of(*tree);
  }

  // Empty when the tree matches the model and every allocated page is reachable or queued for release.
  std::string check(bool finalized, uint64_t* depth = nullptr) {
    TreeChecker<K, V> checker(*db.mem(), [&](PageNumber p) { return db.pages().uncommitted(p); }, true);
    auto report = checker.check(tree->root());
    if (!report) return "structure: " + report.error();
    // Comparing the sizes first keeps the index into pairs within bounds in the loop below.
    if (report->pairs.size() != model.size())
      return fmt::format("{} entries, the model {}", report->pairs.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
      if (report->pairs[i].first != k || report->pairs[i].second != v) return fmt::format("pair {} differs", i);
      ++i;
    }
    // Deferred checksums are accepted between commits and refused only once the tree has been
    // finalised.
    if (finalized && report->deferred) return "deferred checksum left after finalising";
    uint64_t queued = 0;
    {
      std::lock_guard g(db.freed()->mutex);
      for (const PageNumber& p : db.freed()->pages) {
        // A page of order n covers 2^n base pages, so an order 3 page adds 8.
        queued += uint64_t{1} << p.page_order;
        for (const PageNumber& q : report->pages)
          if (q == p) return "a queued page is still in the tree";
      }
    }
    // A leaked page makes the allocated count larger than the sum; a page released while still
    // reachable makes it smaller.
    if (db.allocated_base_pages() != report->base_pages + queued)
      return fmt::format("page accounting: {} allocated, {} reachable, {} queued", db.allocated_base_pages(),
                         report->base_pages, queued);
    if (depth) *depth = std::max(*depth, report->depth);
    return {};
  }

  // The order matters: checksums are finalised, verified, and only then is the root committed. The
  // tree is then reopened on the committed root with the context and freed list that db hands out
  // after the commit.
  std::string commit() {
    auto root = tree->finalize_dirty_checksums();
    if (!root) return "finalize: " + root.error().to_string();
    auto ok = tree->verify_checksum();
    if (!ok || !*ok) return "verification failed after finalising";
    if (auto c = db.commit(*root); !c) return "commit: " + c.error().to_string();
    tree = std::make_unique<BtreeMutOf<K, V>>(*root, db.ctx(), db.freed());
    return check(true);
  }

  // Declared before the tree so that it is destroyed after it.
  TreeDb db;
  std::unique_ptr<BtreeMutOf<K, V>> tree;
  std::map<Blob, Blob, BlobLess<K>> model;
};

inline Blob blob_of(Bytes b) { return Blob(b.begin(), b.end()); }

// A decoded key back in its encoding, for predicates that test the key bytes.
inline Blob encoded_key(Bytes b) { return blob_of(b); }
inline Blob encoded_key(std::string_view s) { return Blob(s.begin(), s.end()); }
// Integers need encoding again so that the predicate hashes the same bytes for a tree key as for
// the model's Blob.
inline Blob encoded_key(uint64_t v) {
  auto a = keys::U64::encode(v);
  return Blob(a.begin(), a.end());
}

// One random round's choices: the bounds and the predicate (a share of keys by hash, or all, or none).
template <BtreeKey K>
struct RoundPlan {
  Bound start, end;
  uint64_t salt = 0;
  uint64_t percent = 50;
  // The answer depends only on the key bytes and the salt, so the tree scan and the model agree
  // however often or in whatever order keys are tested. The remainder lies in 0 to 99: percent 0
  // accepts nothing and 100 accepts everything.
  bool accepts(Bytes key) const {
    uint64_t h = 1469598103934665603ull ^ salt;
    for (uint8_t b : key) h = (h ^ b) * 1099511628211ull;
    return (h >> 7) % 100 < percent;
  }
  // Bounds in the wrong order match no key, which is how an inverted range comes out empty in the
  // model.
  bool in_range(const Blob& key) const {
    auto above = [&] {
      if (start.kind == Bound::Kind::Unbounded) return true;
      const auto c = K::compare(key, start.key);
      return start.kind == Bound::Kind::Included ? c >= 0 : c > 0;
    };
    auto below = [&] {
      if (end.kind == Bound::Kind::Unbounded) return true;
      const auto c = K::compare(key, end.key);
      return end.kind == Bound::Kind::Included ? c <= 0 : c < 0;
    };
    return above() && below();
  }
};

template <BtreeKey K, BtreeValue V>
std::string run_bulk_model(const BulkModelConfig& cfg, BulkModelStats& stats) {
  std::mt19937_64 rng(cfg.seed);
  BulkHarness<K, V> h(cfg.page_size);
  auto insert_some = [&](uint64_t n) -> std::string {
    for (uint64_t i = 0; i < n; ++i) {
      Blob k = cfg.key(rng), v = cfg.value(rng);
      auto r = h.tree->insert(k, v);
      if (!r) return "insert: " + r.error().to_string();
      // A repeated key overwrites the model's value, and check() expects the tree to have done the
      // same.
      h.model[k] = v;
    }
    return {};
  };
  if (auto e = insert_some(cfg.initial); !e.empty()) return e;
  if (auto e = h.commit(); !e.empty()) return e;

  auto random_bound = [&]() {
    // 0 gives an unbounded end, 1 and 3 an included key, 2 and 4 an excluded one.
    const uint64_t r = rng() % 5;
    if (r == 0) return Bound::unbounded();
    Blob k = cfg.key(rng);
    // About half the keys move up to the next stored key, so that bounds also fall exactly on
    // entries; a key past the last entry stays as drawn.
    if (!h.model.empty() && rng() % 2) {
      auto it = h.model.lower_bound(k);
      if (it != h.model.end()) k = it->first;
    }
    return r % 2 ? Bound::included(k) : Bound::excluded(k);
  };
  const uint64_t percents[] = {0, 100, 100, 5, 50, 95, 30};

  for (uint64_t round = 0; round < cfg.rounds; ++round) {
    // Braced initialisers are evaluated left to right, which fixes the order of these draws for a
    // given seed.
    RoundPlan<K> plan{random_bound(), random_bound(), rng(), percents[rng() % std::size(percents)]};
    // Three in four inverted pairs are swapped, each bound keeping its kind; the rest stay
    // inverted to test that an empty range removes nothing.
    if (plan.start.kind != Bound::Kind::Unbounded && plan.end.kind != Bound::Kind::Unbounded &&
        K::compare(plan.start.key, plan.end.key) > 0 && rng() % 4)
      std::swap(plan.start, plan.end);
    std::vector<Blob> expected;
    for (const auto& [k, v] : h.model)
      if (plan.in_range(k) && plan.accepts(k)) expected.push_back(k);
    const uint64_t in_range =
        std::count_if(h.model.begin(), h.model.end(), [&](const auto& kv) { return plan.in_range(kv.first); });

    std::vector<Blob> front, back;
    std::string failure;
    // Leaves the model alone, so a key yielded twice passes here and is caught by the duplicate
    // test after the sort. A later mismatch replaces an earlier message.
    auto take = [&](std::vector<Blob>& out, const AccessGuard& key, const AccessGuard& value) {
      Blob kb = blob_of(key.bytes());
      auto it = h.model.find(kb);
      if (it == h.model.end()) failure = "removed a key that is not in the model";
      else if (it->second != blob_of(value.bytes())) failure = "removed value differs from the model";
      out.push_back(std::move(kb));
    };

    if (cfg.mode == BulkMode::Forward || cfg.mode == BulkMode::ForwardEarlyStop) {
      // With 3 expected keys the limit is 0 to 4: 0 never steps, 3 takes them all without seeing
      // the end, and 4 also makes the call that reports the end.
      const uint64_t stop_after =
          cfg.mode == BulkMode::ForwardEarlyStop ? rng() % (expected.size() + 2) : UINT64_MAX;
      auto ex = extract_if::extract_from_if(*h.tree, plan.start, plan.end,
                                            [&](const auto& key, const auto&) { return plan.accepts(encoded_key(key)); });
      for (uint64_t n = 0; n < stop_after; ++n) {
        auto r = ex.next();
        if (!r) return "extract-if step: " + r.error().to_string();
        if (!*r) break;
        take(front, (*r)->first, (*r)->second);
      }
      // An early stop skips close(), so the extractor is simply destroyed at the end of this block
      // and the tree must still pass the checks below.
      if (cfg.mode == BulkMode::Forward) {
        if (auto c = ex.close(); !c) return "close: " + c.error().to_string();
      }
    } else {
      RangeMut range(h.cursor_tree(), plan.start, plan.end);
      bool done[2] = {false, false};
      while (!done[0] || !done[1]) {
        int e = cfg.mode == BulkMode::Backward ? 1 : int(rng() % 2);
        // The loop condition guarantees that the other end is still open.
        if (done[e]) e = 1 - e;
        const RangeEnd end = e == 0 ? RangeEnd::Front : RangeEnd::Back;
        auto entry = range.peek(end);
        if (!entry) return "peek: " + entry.error().to_string();
        if (!*entry) {
          done[e] = true;
          // Backward never reads the front, so it is marked done here or the loop would switch to
          // it.
          if (cfg.mode == BulkMode::Backward) done[0] = true;
          continue;
        }
        if (plan.accepts((*entry)->key)) {
          auto r = range.remove(end);
          if (!r) return "remove: " + r.error().to_string();
          if (!*r) return "a settled entry was not removed";
          take(e == 0 ? front : back, (*r)->first, (*r)->second);
        } else {
          // A kept entry has to be stepped over before this end can reach the next one.
          range.skip(end);
        }
      }
      // Both ends are flushed before the tree is checked, and here a failure can still be
      // reported.
      if (auto f = range.flush_end(RangeEnd::Front); !f) return "flush front: " + f.error().to_string();
      if (auto f = range.flush_end(RangeEnd::Back); !f) return "flush back: " + f.error().to_string();
    }
    if (!failure.empty()) return failure;

    // Order per end, no entry twice, and (unless stopped early) exactly what erase_if removes.
    for (size_t i = 1; i < front.size(); ++i)
      if (K::compare(front[i - 1], front[i]) >= 0) return "front end yielded out of order";
    for (size_t i = 1; i < back.size(); ++i)
      if (K::compare(back[i - 1], back[i]) <= 0) return "back end yielded out of order";
    // The back's keys arrive in descending order and are reversed: front 1, 4 and back 9, 7 give
    // 1, 4, 7, 9. Sorting puts a key taken by both ends side by side for adjacent_find.
    std::vector<Blob> yielded = front;
    yielded.insert(yielded.end(), back.rbegin(), back.rend());
    std::sort(yielded.begin(), yielded.end(), BlobLess<K>());
    if (std::adjacent_find(yielded.begin(), yielded.end()) != yielded.end()) return "an entry was yielded twice";
    if (cfg.mode == BulkMode::ForwardEarlyStop) {
      // The size test comes first because std::equal reads as many expected keys as were yielded.
      if (yielded.size() > expected.size() || !std::equal(yielded.begin(), yielded.end(), expected.begin()))
        return "early stop removed other entries than the first accepted ones";
      for (const Blob& k : yielded) h.model.erase(k);
    } else {
      if (yielded != expected)
        return fmt::format("round {}: {} removed, erase_if removes {}", round, yielded.size(), expected.size());
      const size_t before = h.model.size();
      std::erase_if(h.model, [&](const auto& kv) { return plan.in_range(kv.first) && plan.accepts(kv.first); });
      if (before - h.model.size() != expected.size()) return "model erase_if disagrees with the plan";
    }
    stats.removed += yielded.size();
    // After an early stop this also counts accepted entries that were never reached.
    stats.kept_in_range += in_range - yielded.size();
    // A tree without a root must mean an empty model.
    if (h.tree->root() ? h.tree->root()->length != h.model.size() : !h.model.empty())
      return "tree length differs from the model";
    if (auto e = h.check(false, &stats.max_depth); !e.empty()) return fmt::format("round {}: {}", round, e);
    if (auto e = insert_some(cfg.inserts_per_round); !e.empty()) return e;
    // About two rounds in three go on without a commit, so later removals also meet pages that are
    // not yet committed.
    if (rng() % 3 == 0) {
      if (auto e = h.commit(); !e.empty()) return fmt::format("round {} commit: {}", round, e);
      ++stats.commits;
    }
  }
  if (auto e = h.commit(); !e.empty()) return e;
  return {};
}

}  // namespace vorn::tree_store::testing
