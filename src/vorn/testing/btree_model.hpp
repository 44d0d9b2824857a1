// Model-based run of seeded insert/replace/get operations on a writable tree against std::map, with the
// structural check, a content comparison and page accounting after every batch, and commits between batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn::tree_store::testing {

// Drives a writable tree and a std::map through the same seeded operations and stops at the first
// difference. Each operation compares its own result at once; each batch ends with a full
// comparison of structure, content and page accounting. On commit batches the checksums are
// finalised and verified before the commit, and a new tree object then continues from the
// committed root. The random generator is shared by the operation choice and the key and value
// callbacks, so a seed repeats a run only if the callbacks depend on nothing else.
struct ModelConfig {
  uint32_t page_size = 4096;
  uint64_t seed = 1;
  uint64_t ops = 10000;
  // Must be above zero: the outer loop advances only through the inner one, and the commit test
  // divides by it.
  uint64_t batch = 1000;
  // Zero turns off the commits between batches.
  uint64_t commit_every = 3;  // batches between commits
  // A fresh key (may repeat an existing one) and a value; `same_len` asks for a value of that length when the
  // value width is variable.
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&, std::optional<size_t> same_len)> value;
};

// Counters are added to what the caller passes in and `max_depth` only rises, so pass a fresh
// object for each run. `entries` is set only when the run succeeds.
struct ModelStats {
  uint64_t inserts = 0, replaces = 0, gets = 0, commits = 0, max_depth = 0, entries = 0;
};

// Returns an empty string when everything held, else what went wrong first.
template <BtreeKey K, BtreeValue V>
std::string run_model(const ModelConfig& cfg, ModelStats& stats) {
  // Orders the model by the tree's own key comparison, so both can be walked side by side.
  struct Cmp {
    bool operator()(const Blob& a, const Blob& b) const { return K::compare(a, b) < 0; }
  };
  std::map<Blob, Blob, Cmp> model;
  // Holds each model key once, for picking a random one by index. The run removes nothing, so no
  // entry goes stale.
  std::vector<Blob> keys;
  std::mt19937_64 rng(cfg.seed);
  TreeDb db(cfg.page_size);
  std::optional<BtreeHeader> committed;
  auto tree = std::make_unique<BtreeMutOf<K, V>>(committed, db.ctx(), db.freed());

  // `finalized` says whether deferred checksums must be gone; between commits they are legitimate.
  auto check = [&](bool finalized) -> std::string {
    auto& pages = db.pages();
    TreeChecker<K, V> checker(*db.mem(), [&](PageNumber p) { return pages.uncommitted(p); }, true);
    auto report = checker.check(tree->root());
    if (!report) return "structure: " + report.error();
    if (report->pairs.size() != model.size()) return "entry count differs from the model";
    size_t i = 0;
    for (const auto& [k, v] : model) {
      if (report->pairs[i].first != k || report->pairs[i].second != v) return fmt::format("pair {} differs", i);
      ++i;
    }
    if (finalized && report->deferred) return "deferred checksum left after finalising";
    uint64_t queued = 0;
    {
      // The freed list is read under its own mutex. Its pages are no longer in the tree but still
      // count as allocated.
      std::lock_guard g(db.freed()->mutex);
      for (const PageNumber& p : db.freed()->pages) {
        queued += uint64_t{1} << p.page_order;
        for (const PageNumber& q : report->pages)
          if (q == p) return "a queued page is still in the tree";
      }
    }
    // Every allocated base page must be reachable or queued. A leaked page makes the left side
    // larger. With a reachable page of order 2 and a queued one of order 0, 4 + 1 = 5 must be
    // allocated.
    if (db.allocated_base_pages() != report->base_pages + queued)
      return fmt::format("page accounting: {} allocated, {} reachable, {} queued", db.allocated_base_pages(),
                         report->base_pages, queued);
    stats.max_depth = std::max(stats.max_depth, report->depth);
    return {};
  };

  for (uint64_t done = 0; done < cfg.ops;) {
    for (uint64_t b = 0; b < cfg.batch && done < cfg.ops; ++b, ++done) {
      const uint64_t r = rng() % 100;
      // Out of 100 draws about 65 insert, 20 replace and 15 get. With no keys yet the draw is
      // ignored and an insert runs, as the other two pick from `keys`.
      if (r < 65 || keys.empty()) {
        Blob key = cfg.key(rng);
        Blob value = cfg.value(rng, std::nullopt);
        auto old = tree->insert(key, value);
        if (!old) return "insert: " + old.error().to_string();
        // The callback may repeat a key, so the model decides whether an old value is due. Only a
        // new key enters `keys`.
        auto it = model.find(key);
        if (it == model.end()) {
          if (*old) return "insert of a new key returned an old value";
          model.emplace(key, value);
          keys.push_back(key);
        } else {
          if (!*old || Blob((*old)->bytes().begin(), (*old)->bytes().end()) != it->second)
            return "insert returned the wrong old value";
          it->second = value;
        }
        ++stats.inserts;
      } else if (r < 85) {
        const Blob& key = keys[rng() % keys.size()];
        auto& current = model.at(key);
        // About half the replacements ask for the current length, so both same-size and resizing
        // updates are exercised.
        Blob value = cfg.value(rng, rng() % 2 ? std::optional<size_t>(current.size()) : std::nullopt);
        auto old = tree->insert(key, value);
        if (!old) return "replace: " + old.error().to_string();
        if (!*old || Blob((*old)->bytes().begin(), (*old)->bytes().end()) != current)
          return "replace returned the wrong old value";
        current = value;
        ++stats.replaces;
      } else {
        Blob key = rng() % 2 ? keys[rng() % keys.size()] : cfg.key(rng);
        auto got = tree->get(key);
        if (!got) return "get: " + got.error().to_string();
        auto it = model.find(key);
        // An absent key must give an empty result, a present one exactly the model's bytes.
        if (it == model.end() ? got->has_value()
                              : (!*got || Blob((*got)->bytes().begin(), (*got)->bytes().end()) != it->second))
          return "get differs from the model";
        ++stats.gets;
      }
      if (tree->root() && tree->root()->length != model.size()) return "tree length differs from the model";
    }
    if (auto e = check(false); !e.empty()) return e;
    // Counts batches by whole division: with a batch of 1000 and a commit every 3, commits fall at
    // 3000, 6000 and 9000 operations.
    if (cfg.commit_every && (done / cfg.batch) % cfg.commit_every == 0) {
      auto root = tree->finalize_dirty_checksums();
      if (!root) return "finalize: " + root.error().to_string();
      auto ok = tree->verify_checksum();
      if (!ok || !*ok) return "verification failed after finalising";
      if (auto e = check(true); !e.empty()) return e;
      if (auto c = db.commit(*root); !c) return "commit: " + c.error().to_string();
      ++stats.commits;
      // The old tree object is replaced by one opened on the committed root, so the next check
      // sees these pages as committed and accepts no deferred checksum.
      tree = std::make_unique<BtreeMutOf<K, V>>(*root, db.ctx(), db.freed());
      if (auto e = check(true); !e.empty()) return "after commit: " + e;
    }
  }
  // Covers the batches since the last commit; this last state is finalised and verified but not
  // committed.
  auto root = tree->finalize_dirty_checksums();
  if (!root) return "finalize: " + root.error().to_string();
  auto ok = tree->verify_checksum();
  if (!ok || !*ok) return "final verification failed";
  if (auto e = check(true); !e.empty()) return e;
  stats.entries = model.size();
  return {};
}

}  // namespace vorn::tree_store::testing
