// The seeded model of reconciliation.
#include "pemu_docs/testing/ranger_model.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <tuple>

namespace pemu::docs::testing {

namespace {

// Differs from the seeds of the valid authors, so the author id alone tells the badly signed
// entries apart.
constexpr uint8_t kBadAuthor = 9;

struct Pool {
  NamespaceSecret ns = namespace_from_seed(7);
  std::vector<Author> authors{author_from_seed(1), author_from_seed(2), author_from_seed(3)};
  Author bad = author_from_seed(kBadAuthor);
  // Signing dominates; the same entry recurs across seeds.
  std::map<std::tuple<int, std::string, uint64_t, int>, SignedEntry> signed_;

  // `author` indexes `authors` and `content` indexes the table below, both from 0 to 2. The caller
  // gets a copy and may alter it without touching the remembered entry.
  SignedEntry get(int author, const std::string& key, uint64_t ts, int content) {
    auto k = std::make_tuple(author, key, ts, content);
    auto it = signed_.find(k);
    if (it != signed_.end()) return it->second;
    // Index 0 is empty content, which makes the entry a deletion marker.
    static const char* contents[] = {"", "p", "q"};
    auto e = make_entry(ns, authors[author], key, ts, contents[content]);
    return signed_.emplace(k, std::move(e)).first->second;
  }
};

// One pool serves all runs in the process, so entries signed for one seed are reused by the next.
Pool& pool() {
  static Pool p;
  return p;
}

// Verdicts of the full validation, remembered by the entry's bytes.
ranger::Callbacks cached_validation(const NamespaceId& ns) {
  auto cb = validating_callbacks(ns);
  // Held by shared pointer so that copies of the callback share one memory.
  auto seen = std::make_shared<std::map<std::vector<uint8_t>, bool>>();
  // The capture copies the full validation before the assignment replaces it; calling
  // `cb.validate` here would recurse.
  cb.validate = [inner = cb.validate, seen](ranger::Store& s, const SignedEntry& e, ContentStatus st) {
    base::codec::Writer w;
    e.encode(w);
    // `false` is only a placeholder until the full validation runs for a new entry. Later calls
    // get the first verdict, whatever content status they pass.
    auto [it, fresh] = seen->try_emplace(w.take(), false);
    if (fresh) it->second = inner(s, e, st);
    return it->second;
  };
  return cb;
}

bool is_valid(const SignedEntry& e, const NamespaceId& ns) {
  UncachedKeys keys;
  return validate_entry(*system_time_now(), keys, ns, e, SyncOrigin{}).has_value();
}

// Leaves out the bad author's entries before checking signatures: each side holds its own, so they
// would make equal replicas look different.
std::vector<SignedEntry> valid_entries(ranger::Store& s, const NamespaceId& ns) {
  std::vector<SignedEntry> out;
  for (auto& e : all_entries(s))
    if (e.author() != pool().bad.id() && is_valid(e, ns)) out.push_back(e);
  return out;
}

}  // namespace

std::vector<SignedEntry> all_entries(ranger::Store& store) {
  std::vector<SignedEntry> out;
  // A range whose two ends are equal spans the whole store, so any existing identifier will do for
  // both. A failed read gives an empty list, as an empty store does.
  auto first = store.get_first();
  if (!first) return out;
  auto listed = store.get_range(ranger::Range{*first, *first});
  if (!listed) return out;
  for (auto& e : *listed)
    if (e) out.push_back(std::move(*e));
  return out;
}

ModelRun run_model(uint64_t seed, bool markers, size_t entries_per_side) {
  return run_model(seed, markers, entries_per_side,
                   [](const NamespaceId& ns) { return std::make_unique<ranger::MemoryStore>(ns); });
}

// The seed fixes the draws, so a failing seed can be replayed. The order of the draws is part of
// the model: adding or moving a `pick` changes what a seed builds.
ModelRun run_model(uint64_t seed, bool markers, size_t entries_per_side, const StoreFactory& make_store) {
  auto& p = pool();
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Keys over {a, b} of length 0 to 4: many prefix others.
  auto key = [&] {
    std::string k;
    for (size_t len = pick(5); len > 0; --len) k.push_back("ab"[pick(2)]);
    return k;
  };
  struct Draft {
    int author;
    std::string key;
    uint64_t ts;
    int content;
  };
  // Braces evaluate their values left to right, which keeps the draws in order. Without markers
  // the one-in-eight draw is skipped, so a seed builds different replicas with and without them.
  auto fresh = [&] {
    // One in eight is a deletion marker.
    return Draft{static_cast<int>(pick(3)), key(), 1 + pick(24), markers && pick(8) == 0 ? 0 : 1 + static_cast<int>(pick(2))};
  };
  auto a_store = make_store(p.ns.id()), b_store = make_store(p.ns.id());
  ranger::Store& a = *a_store;
  ranger::Store& b = *b_store;
  auto add = [&](ranger::Store& s, const Draft& d) { (void)ranger::put(s, p.get(d.author, d.key, d.ts, d.content)); };
  for (size_t i = 0; i < entries_per_side; ++i) {
    Draft d = fresh();
    switch (pick(4)) {
      case 0:  // shared
        add(a, d), add(b, d);
        break;
      case 1: {  // both hold the key, in different versions
        Draft other = d;
        // May equal the first timestamp, so versions can also tie in time and differ only in
        // content.
        other.ts = 1 + pick(24);
        other.content = markers && pick(8) == 0 ? 0 : 1 + static_cast<int>(pick(2));
        add(a, d), add(b, other);
        break;
      }
      case 2:
        add(a, d);
        break;
      default:
        add(b, d);
    }
  }
  // A few badly signed entries of their own author on each side: the signature of another entry.
  std::vector<SignedEntry> bad_a, bad_b;
  for (int i = 0; i < 3; ++i) {
    for (auto* side : {&bad_a, &bad_b}) {
      const std::string k = "x" + std::to_string(pick(1000));
      auto e = make_entry(p.ns, p.bad, k, 1 + pick(24), "p");
      // Only the author's signature is swapped; the namespace signature stays valid, so validation
      // must check the author's to refuse the entry.
      e.signature.author_signature = p.get(0, "a", 1, 1).signature.author_signature;
      side->push_back(e);
    }
  }
  for (auto& e : bad_a) (void)a.entry_put(e);
  for (auto& e : bad_b) (void)b.entry_put(e);

  ModelRun r;
  // At least 2, so that `n - 1` is not zero and the bound starts at 6.
  const size_t n = std::max<size_t>(2, std::max(all_entries(a).size(), all_entries(b).size()));
  // The bit width of n - 1 is log2 n rounded up: 250 entries give 8 and a bound of 20, 257 give 9
  // and 22.
  r.message_bound = 2 * std::bit_width(n - 1) + 4;
  auto cb_a = cached_validation(p.ns.id()), cb_b = cached_validation(p.ns.id());
  auto round = [&](ranger::Store& x, ranger::Store& y, const ranger::Callbacks& cx,
                   const ranger::Callbacks& cy) {
    auto ex = exchange(x, y, cx, cy);
    r.max_messages = std::max(r.max_messages, ex.messages);
    if (ex.error) r.failure = ex.error->to_string();
    return !ex.error;
  };
  if (!round(a, b, cb_a, cb_b)) return r;
  // With the first exchange done, `i` runs to 7 at most, which makes eight. Odd turns let B dial,
  // even ones A.
  for (int i = 1; i < 8 && valid_entries(a, p.ns.id()) != valid_entries(b, p.ns.id()); ++i) {
    r.needed_second = true;
    r.exchanges = i + 1;
    bool ok = i % 2 ? round(b, a, cb_b, cb_a) : round(a, b, cb_a, cb_b);
    if (!ok) return r;
  }
  auto va = valid_entries(a, p.ns.id()), vb = valid_entries(b, p.ns.id());
  r.converged = va == vb;
  if (!r.converged) {
    // Reports the first difference within the common length; if there is none, one list is the
    // start of the other and the sizes tell them apart.
    for (size_t i = 0; i < std::min(va.size(), vb.size()); ++i)
      if (!(va[i] == vb[i])) {
        r.failure = "A: " + va[i].debug() + " B: " + vb[i].debug();
        break;
      }
    if (r.failure.empty()) r.failure = "sizes " + std::to_string(va.size()) + " vs " + std::to_string(vb.size());
  }
  // Each side was given bad entries of its own, so one that is not among them must have come from
  // the other side.
  auto bad_in = [&](ranger::Store& s, const std::vector<SignedEntry>& own) {
    for (auto& e : all_entries(s))
      if (e.author() == p.bad.id() && std::ranges::find(own, e) == own.end()) return true;
    return false;
  };
  r.bad_crossed = bad_in(a, bad_a) || bad_in(b, bad_b);
  return r;
}

}  // namespace pemu::docs::testing
