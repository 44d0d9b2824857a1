// Model-based run of seeded inserts and removals on a writable tree against std::map: a growing phase, a mixed
// phase, then removal of every key down to the empty tree, with the structural check, the content comparison
// and page accounting after every operation, and commits between stretches of operations, each followed by a
// range scan of the whole tree from either end.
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

struct DeleteModelConfig {
  uint32_t page_size = 512;
  uint64_t seed = 1;
  uint64_t grow = 1500;       // inserts before the mixed phase
  uint64_t mixed = 1500;      // operations of the mixed phase (about 45% inserts, 55% removals)
  uint64_t commit_every = 300;
  bool check_every_op = true;  // else only at commits and at the end
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&)> value;
};

// Empty when everything held, else what went wrong first.
template <BtreeKey K, BtreeValue V>
std::string run_delete_model(const DeleteModelConfig& cfg, uint64_t& max_depth) {
  struct Cmp {
    bool operator()(const Blob& a, const Blob& b) const { return K::compare(a, b) < 0; }
  };
  std::map<Blob, Blob, Cmp> model;
  std::mt19937_64 rng(cfg.seed);
  TreeDb db(cfg.page_size);
  auto tree = std::make_unique<BtreeMutOf<K, V>>(std::nullopt, db.ctx(), db.freed());

  auto check = [&]() -> std::string {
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
    uint64_t queued = 0;
    {
      std::lock_guard g(db.freed()->mutex);
      for (const PageNumber& p : db.freed()->pages) queued += uint64_t{1} << p.page_order;
    }
    if (db.allocated_base_pages() != report->base_pages + queued)
      return fmt::format("page accounting: {} allocated, {} reachable, {} queued", db.allocated_base_pages(),
                         report->base_pages, queued);
    max_depth = std::max(max_depth, report->depth);
    return {};
  };
  // The whole tree through a range, from the front and from the back, against the model.
  auto scan = [&]() -> std::string {
    for (bool back : {false, true}) {
      auto range = tree->range(Bound::unbounded(), Bound::unbounded());
      if (!range) return "range: " + range.error().to_string();
      auto it = model.begin();
      auto rit = model.rbegin();
      for (;;) {
        auto step = back ? range->next_back() : range->next();
        if (!step) return "range step: " + step.error().to_string();
        if (!*step) break;
        if (back ? rit == model.rend() : it == model.end()) return "range yields more than the model";
        const auto& [k, v] = back ? *rit++ : *it++;
        if (Blob((*step)->key().begin(), (*step)->key().end()) != k ||
            Blob((*step)->value().begin(), (*step)->value().end()) != v)
          return "range differs from the model";
      }
      if (back ? rit != model.rend() : it != model.end()) return "range ended early";
    }
    return {};
  };
  auto commit = [&]() -> std::string {
    auto root = tree->finalize_dirty_checksums();
    if (!root) return "finalize: " + root.error().to_string();
    if (auto c = db.commit(*root); !c) return "commit: " + c.error().to_string();
    tree = std::make_unique<BtreeMutOf<K, V>>(*root, db.ctx(), db.freed());
    if (auto e = scan(); !e.empty()) return e;
    return check();
  };
  auto insert = [&](Blob key) -> std::string {
    Blob value = cfg.value(rng);
    auto old = tree->insert(key, value);
    if (!old) return "insert: " + old.error().to_string();
    model[key] = value;
    return {};
  };
  auto remove = [&](const Blob& key) -> std::string {
    auto it = model.find(key);
    auto got = tree->remove(key);
    if (!got) return "remove: " + got.error().to_string();
    if (it == model.end()) {
      if (*got) return "remove of an absent key returned a value";
      return {};
    }
    if (!*got || Blob((*got)->bytes().begin(), (*got)->bytes().end()) != it->second)
      return "remove returned the wrong value";
    model.erase(it);
    return {};
  };
  auto random_present = [&]() -> Blob {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };

  uint64_t op = 0;
  auto after_op = [&]() -> std::string {
    ++op;
    if (tree->root() ? tree->root()->length != model.size() : !model.empty()) return "tree length differs";
    if (cfg.check_every_op)
      if (auto e = check(); !e.empty()) return e;
    if (op % cfg.commit_every == 0) return commit();
    return {};
  };

  for (uint64_t i = 0; i < cfg.grow; ++i) {
    if (auto e = insert(cfg.key(rng)); !e.empty()) return fmt::format("op {}: {}", op, e);
    if (auto e = after_op(); !e.empty()) return fmt::format("op {}: {}", op, e);
  }
  for (uint64_t i = 0; i < cfg.mixed; ++i) {
    const uint64_t r = rng() % 100;
    std::string e;
    if (r < 45 || model.empty()) e = insert(cfg.key(rng));
    else if (r < 50) e = remove(cfg.key(rng));  // mostly absent keys
    else e = remove(random_present());
    if (e.empty()) e = after_op();
    if (!e.empty()) return fmt::format("op {}: {}", op, e);
  }
  while (!model.empty()) {
    // Drain from the front, the back and the middle in turn.
    const uint64_t r = rng() % 3;
    Blob key = r == 0 ? model.begin()->first : r == 1 ? std::prev(model.end())->first : random_present();
    std::string e = remove(key);
    if (e.empty()) e = after_op();
    if (!e.empty()) return fmt::format("op {}: {}", op, e);
  }
  if (tree->root()) return "an empty tree kept a root";
  if (auto e = check(); !e.empty()) return e;
  return commit();
}

}  // namespace vorn::tree_store::testing
