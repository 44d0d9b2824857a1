// Bounds and ranges of the records table and the by-key index, exact lookup, stale index rows, and the
// reconciliation model run on StoreInstance over file stores.
#include "pemu_docs/store/fs/bounds.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/ranger_model.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::store::fs {
namespace {

using testing::bytes;
using testing::make_entry_bytes;

// Checks the scan bounds as plain values first, then through real stores: filters over both
// tables, separate namespaces, stale index rows and refused ranges. The later tests drive
// StoreInstance as one side of a reconciliation and compare it with the in-memory store, step by
// step. Stores are filled in two ways: entry_put writes a row as given, while ranger::put also
// reports an outcome that the two stores must share. Seeds fix the keys and random sequences used
// by the tests.
Id filled(uint8_t b) {
  Id a;
  a.fill(b);
  return a;
}
Id low_one() {
  Id a{};
  a[31] = 1;
  return a;
}

TEST(DocsBounds, SuccessorAndPrefixEnd) {
  EXPECT_EQ(successor(filled(0xFF)), std::nullopt);
  Id two{};
  two[31] = 2;
  EXPECT_EQ(successor(low_one()), two);
  // The 31 trailing FF bytes turn to zero and the carry reaches the first byte: 10 FF..FF becomes
  // 11 00..00.
  Id carry = filled(0xFF);
  carry[0] = 0x10;
  Id carried{};
  carried[0] = 0x11;
  EXPECT_EQ(successor(carry), carried);
  struct Case {
    std::vector<uint8_t> p;
    std::optional<std::vector<uint8_t>> end;
  };
  // In the last case the final FF is dropped and FE goes up to FF, giving 61 FF. That is the
  // shortest string past every key starting with 61 FE FF.
  for (const auto& c : std::vector<Case>{{{0x61, 0xFF}, std::vector<uint8_t>{0x62}},
                                         {{}, std::nullopt},
                                         {{0xFF, 0xFF}, std::nullopt},
                                         {{0x61}, std::vector<uint8_t>{0x62}},
                                         {{0x61, 0xFE, 0xFF}, std::vector<uint8_t>{0x61, 0xFF}}})
    EXPECT_EQ(prefix_end(c.p), c.end);
}

TEST(DocsBounds, BoundValues) {
  const Id ns = low_one();
  Id next_ns{};
  next_ns[31] = 2;
  // The all-FF namespace ends unbounded in both tables; any other just before the next namespace.
  EXPECT_EQ(records_namespace(filled(0xFF)).end.kind, BoundKind::Unbounded);
  EXPECT_EQ(by_key_namespace(filled(0xFF)).end.kind, BoundKind::Unbounded);
  EXPECT_EQ(records_namespace(ns).end, Bound<RecordsTuple>::excluded({next_ns, Id{}, {}}));
  EXPECT_EQ(by_key_namespace(ns).end, Bound<ByKeyTuple>::excluded({next_ns, {}, Id{}}));
  // Author FF..FF of 00..01 ends at the start of 00..02.
  EXPECT_EQ(records_author_key(ns, filled(0xFF), KeyFilter::any()).end,
            Bound<RecordsTuple>::excluded({next_ns, Id{}, {}}));
  // Neither the author nor the namespace can take a carry here, so nothing is left to exclude.
  EXPECT_EQ(records_author_key(filled(0xFF), filled(0xFF), KeyFilter::any()).end.kind, BoundKind::Unbounded);
  const Id a = filled(0x0A);
  Id a_next = a;
  a_next[31] = 0x0B;
  // The start keeps the full prefix 61 FF, while the end is the shorter key 62 under the same
  // author.
  EXPECT_EQ(records_author_key(ns, a, KeyFilter::prefix({0x61, 0xFF})),
            (RecordsBounds{Bound<RecordsTuple>::included({ns, a, {0x61, 0xFF}}),
                           Bound<RecordsTuple>::excluded({ns, a, {0x62}})}));
  // With no end for FF FF, the range runs to the next author with an empty key, not to the next
  // namespace.
  EXPECT_EQ(records_author_key(ns, a, KeyFilter::prefix({0xFF, 0xFF})).end,
            Bound<RecordsTuple>::excluded({ns, a_next, {}}));
  // In the by-key index the key comes before the author, so the same prefix runs to the end of the
  // namespace.
  EXPECT_EQ(by_key_bounds(ns, KeyFilter::prefix({0xFF, 0xFF})).end, by_key_namespace(ns).end);
  EXPECT_EQ(by_key_bounds(ns, KeyFilter::exact({0x61})),
            (ByKeyBounds{Bound<ByKeyTuple>::included({ns, {0x61}, Id{}}),
                         Bound<ByKeyTuple>::included({ns, {0x61}, filled(0xFF)})}));
}

// Keys around the edges, stored under namespaces 00..01, 00..02 and FF..FF by one author, and the ones each
// filter returns from both tables.
TEST(DocsBounds, FiltersSelectTheirKeysInBothTables) {
  const auto ns_secret = testing::namespace_from_seed(9);
  const auto author = testing::author_from_seed(9);
  // The keys are listed in byte order, with a shorter key before its extensions, so the list
  // itself serves as the expected result for the filters that admit everything.
  const std::vector<std::vector<uint8_t>> keys{{}, {0x61}, {0x61, 0xFF}, {0x61, 0xFF, 0x00}, {0x62},
                                               {0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF, 0x00}};
  auto store = Store::memory();
  StoreInstance inst(ns_secret.id(), *store);
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns_secret, author, keys[i], 5, "x")));
  struct Case {
    KeyFilter filter;
    std::vector<std::vector<uint8_t>> want;
  };
  const std::vector<Case> cases{
      {KeyFilter::prefix({0x61, 0xFF}), {{0x61, 0xFF}, {0x61, 0xFF, 0x00}}},
      {KeyFilter::prefix({}), keys},
      {KeyFilter::prefix({0xFF, 0xFF}), {{0xFF, 0xFF}, {0xFF, 0xFF, 0x00}}},
      {KeyFilter::exact({0x61}), {{0x61}}},
      {KeyFilter::exact({}), {{}}},
      {KeyFilter::any(), keys},
  };
  for (const auto& c : cases) {
    // Each filter runs twice: sorting by key goes through the by-key index, naming the author goes
    // through the records table. With a single author both must give the same keys in the same
    // order.
    for (const bool by_key : {false, true}) {
      QueryBuilder b;
      if (by_key) b.sort_by(SortBy::KeyAuthor, SortDirection::Asc);
      else b.author(author.id());
      Query q = b.build();
      q.filter_key = c.filter;
      auto it = store->get_many(ns_secret.id(), q);
      ASSERT_TRUE(it);
      std::vector<std::vector<uint8_t>> got;
      // The outer value ends the loop when the rows run out, while the inner one carries a read
      // error, so both need a test.
      while (auto e = it->next()) {
        ASSERT_TRUE(*e);
        got.emplace_back((*e)->key().begin(), (*e)->key().end());
      }
      EXPECT_EQ(got, c.want) << c.filter.debug() << (by_key ? " by key" : " records");
    }
  }
}

TEST(DocsBounds, AllFfNamespaceAndItsNeighbourStayApart) {
  // Entries are only validated on insertion from peers; the store takes any namespace bytes.
  const auto author = testing::author_from_seed(1);
  auto store = Store::memory();
  // A failed assertion in here leaves only the lambda. The test itself goes on and the size checks
  // below then fail as well.
  auto put = [&](const NamespaceSecret& ns) {
    ASSERT_TRUE(StoreInstance(ns.id(), *store).entry_put(make_entry_bytes(ns, author, bytes("k"), 1, "x")));
  };
  std::vector<NamespaceSecret> spaces;
  for (uint8_t seed = 1; seed <= 6; ++seed) spaces.push_back(testing::namespace_from_seed(seed));
  // All entries are written before any is read, so a range reaching into a neighbouring namespace
  // would count more than one.
  for (const auto& ns : spaces) put(ns);
  for (const auto& ns : spaces) {
    EXPECT_EQ(testing::stored_entries(*store, ns.id()).size(), 1u);
    // Equal ends stand for the whole set, so this has to list the namespace's one entry and
    // nothing from the other five.
    auto listed = StoreInstance(ns.id(), *store).get_range(ranger::Range{RecordIdentifier::make(ns.id(), AuthorId(), {}),
                                                                         RecordIdentifier::make(ns.id(), AuthorId(), {})});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
  }
}

TEST(DocsBounds, GetExactAndStaleByKeyRows) {
  const auto ns = testing::namespace_from_seed(4);
  const auto author = testing::author_from_seed(4);
  auto store = Store::memory();
  StoreInstance inst(ns.id(), *store);
  ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, bytes("a"), 1, "x")));
  ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, bytes("ab"), 2, "x")));
  ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, bytes("m"), 3, "")));
  // The entry under "m" has empty content, so it is hidden unless the last argument asks for empty
  // entries. Without it the lookup succeeds but finds nothing, which is not an error.
  EXPECT_EQ(*store->get_exact(ns.id(), author.id(), bytes("m"), false), std::nullopt);
  auto m = store->get_exact(ns.id(), author.id(), bytes("m"), true);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->timestamp(), 3u);
  // Removing under "a" leaves the by-key rows; readers pass over them without an item or an error.
  auto removed = inst.remove_prefix_filtered(RecordIdentifier::make(ns.id(), author.id(), bytes("a")),
                                             [](const Record&) { return true; });
  ASSERT_TRUE(removed);
  // "a" and "ab" both start with the removed prefix, the entry at "a" itself included; "m" stays.
  EXPECT_EQ(*removed, 2u);
  auto t = store->tables();
  ASSERT_TRUE(t);
  // Three index rows now stand against one remaining record, which is the state the queries below
  // must cope with.
  EXPECT_EQ((*t)->records_by_key.len(), 3u);
  // Both queries must skip the stale rows for "a" and "ab". They ask for empty entries because the
  // only one left, "m", has no content.
  for (const Query& q : {Query(QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Asc).include_empty()),
                         Query(QueryBuilder().latest_per_key().include_empty())}) {
    auto it = store->get_many(ns.id(), q);
    ASSERT_TRUE(it);
    std::vector<SignedEntry> got;
    while (auto e = it->next()) {
      ASSERT_TRUE(*e);
      got.push_back(**e);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(got[0].key(), bytes("m")));
  }
}

TEST(DocsBounds, GuardRefusesRangesOfAnotherNamespace) {
  const auto ns = testing::namespace_from_seed(4), other = testing::namespace_from_seed(5);
  const auto author = testing::author_from_seed(4);
  auto store = Store::memory();
  // An entry has to exist in the other namespace, or a range leaking into it would look no
  // different from an empty one.
  ASSERT_TRUE(StoreInstance(other.id(), *store).entry_put(make_entry_bytes(other, author, bytes("secret"), 1, "x")));
  StoreInstance inst(ns.id(), *store);
  const auto inside = RecordIdentifier::make(ns.id(), AuthorId(), {});
  const auto outside = RecordIdentifier::make(other.id(), AuthorId(), {});
  // One foreign end is enough for a refusal, whether it is the start or the end, and fingerprints
  // are held to the same rule as listings.
  for (const auto& r : {ranger::Range{inside, outside}, ranger::Range{outside, inside}}) {
    EXPECT_FALSE(inst.get_range(r));
    EXPECT_FALSE(inst.get_fingerprint(r));
  }
  // The whole set stays in the namespace whatever its bytes.
  auto all = inst.get_range(ranger::Range{outside, outside});
  ASSERT_TRUE(all);
  // Empty because this namespace holds nothing; the other namespace's entry must not show up.
  EXPECT_TRUE(all->empty());
}

TEST(DocsStoreInstance, EdgeRows) {
  const auto ns = testing::namespace_from_seed(6);
  const auto author = testing::author_from_seed(6);
  auto store = Store::memory();
  StoreInstance inst(ns.id(), *store);
  auto first = inst.get_first();
  ASSERT_TRUE(first);
  // An empty store answers with the all-default identifier, whose namespace is not the instance's
  // own. Callers get a usable key rather than an error.
  EXPECT_EQ(*first, RecordIdentifier::make(NamespaceId(), AuthorId(), {}));
  // Taking that key for both ends asks for the whole set, so it passes the namespace guard, and no
  // entries give the empty fingerprint.
  auto fp = inst.get_fingerprint(ranger::Range{*first, *first});
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, ranger::Fingerprint::empty());

  const auto e61 = make_entry_bytes(ns, author, {0x61}, 5, "x");
  const auto e616263 = make_entry_bytes(ns, author, {0x61, 0x62, 0x63}, 3, "x");
  ASSERT_TRUE(inst.entry_put(e61));
  // Timestamps fall from 5 to 3 as the keys grow longer, yet all three entries stay: entry_put
  // does not weigh an entry against those at its prefixes.
  ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, {0x61, 0x62}, 4, "")));
  ASSERT_TRUE(inst.entry_put(e616263));
  auto t = store->tables();
  ASSERT_TRUE(t);
  auto latest = (*t)->latest_by_author.get({ns.id().as_bytes(), author.id().as_bytes()});
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(std::get<0>(*(*latest)->value()), 3u);  // written last, though older
  // The result runs from the shortest key to the longest and ends with the entry itself: 61, 61
  // 62, 61 62 63.
  auto prefixes = inst.prefixes_of(e616263.entry.id);
  ASSERT_TRUE(prefixes);
  ASSERT_EQ(prefixes->size(), 3u);  // the marker under "ab" too
  EXPECT_EQ(*(*prefixes)[0], e61);
  EXPECT_EQ(*(*prefixes)[1], make_entry_bytes(ns, author, {0x61, 0x62}, 4, ""));
  EXPECT_EQ(*(*prefixes)[2], e616263);
  // The empty key has no prefix but itself, and nothing is stored there, so the result is empty
  // rather than an error.
  auto none = inst.prefixes_of(RecordIdentifier::make(ns.id(), author.id(), std::vector<uint8_t>{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const auto& k : std::vector<std::vector<uint8_t>>{{0x61, 0xFF}, {0x61, 0xFF, 0x00}, {0x62}})
    ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, k, 9, "x")));
  // The trailing FF is the edge here: 61 FF and 61 FF 00 go, while 62, the first key after that
  // prefix, must stay.
  auto removed = inst.remove_prefix_filtered(RecordIdentifier::make(ns.id(), author.id(), std::vector<uint8_t>{0x61, 0xFF}),
                                             [](const Record&) { return true; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  // The outer result is unwrapped first, so these two lines test whether an entry was found and
  // not whether the lookup worked.
  EXPECT_TRUE(*store->get_exact(ns.id(), author.id(), {0x62}, false));
  EXPECT_FALSE(*store->get_exact(ns.id(), author.id(), {0x61, 0xFF}, false));
  // The tables are fetched again after the writes above, so the count reflects all six insertions.
  t = store->tables();
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->records_by_key.len(), 6u);  // the index keeps the removed entries' rows

  // Wrapping range: the entries before y first, then those from x on.
  const auto x = RecordIdentifier::make(ns.id(), author.id(), std::vector<uint8_t>{0x62});
  const auto y = RecordIdentifier::make(ns.id(), author.id(), std::vector<uint8_t>{0x61, 0x62});
  // The start 62 sorts after the end 61 62, so the range wraps. The end is exclusive, which leaves
  // out 61 62, and 61 62 63 falls in the gap between the two; only 61 and 62 remain.
  auto wrapped = inst.get_range(ranger::Range{x, y});
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 2u);
  EXPECT_EQ(*(*wrapped)[0], e61);
  EXPECT_TRUE(std::ranges::equal((*wrapped)[1]->key(), std::vector<uint8_t>{0x62}));
}

// A file-backed store per side, seen as a reconciliation store.
class FileSide final : public ranger::Store {
 public:
  explicit FileSide(const NamespaceId& ns)
      : store_(*fs::Store::open(dir_.file("docs.vorn"), testing::at_rest_key(1))), inst_(ns, *store_) {}
  NamespaceId namespace_id() const override { return inst_.namespace_id(); }
  ranger::Result<ranger::Key> get_first() override { return inst_.get_first(); }
  ranger::Result<ranger::Fingerprint> get_fingerprint(const ranger::Range& r) override { return inst_.get_fingerprint(r); }
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> get_range(const ranger::Range& r) override {
    return inst_.get_range(r);
  }
  ranger::Result<void> entry_put(const SignedEntry& e) override { return inst_.entry_put(e); }
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> prefixes_of(const ranger::Key& k) override {
    return inst_.prefixes_of(k);
  }
  ranger::Result<size_t> remove_prefix_filtered(const ranger::Key& k,
                                                const std::function<bool(const Record&)>& p) override {
    return inst_.remove_prefix_filtered(k, p);
  }

 private:
  // Members are built in this order and destroyed in reverse, and the constructor relies on it:
  // the directory must exist before the store opens its file there, and the store before the
  // instance that works on it. Reordering them would break both ends of their lives.
  testing::TempDir dir_;
  std::unique_ptr<fs::Store> store_;
  StoreInstance inst_;
};

TEST(DocsStoreInstance, ReconciliationModelOverFileStores) {
  for (bool markers : {false, true})
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      // The callback gives each side its own directory and file, so the sides share no stored
      // state. There are 24 runs, seeds 1 to 12 with and without markers, and the messages name
      // both values so that a failing run can be repeated alone.
      auto r = testing::run_model(seed, markers, 120, [](const NamespaceId& ns) { return std::make_unique<FileSide>(ns); });
      EXPECT_TRUE(r.converged) << "seed " << seed << " markers " << markers << ": " << r.failure;
      EXPECT_LE(r.exchanges, 2u) << "seed " << seed << " markers " << markers;
      EXPECT_FALSE(r.bad_crossed) << "seed " << seed << " markers " << markers;
    }
}

// The same seeds give the same stores over the memory model and over the database.
TEST(DocsStoreInstance, AgreesWithTheMemoryStore) {
  const auto ns = testing::namespace_from_seed(7);
  std::vector<std::unique_ptr<ranger::Store>> sides;
  auto mem = std::make_unique<ranger::MemoryStore>(ns.id());
  auto file = std::make_unique<FileSide>(ns.id());
  std::mt19937_64 rng(3);
  std::vector<Author> authors{testing::author_from_seed(1), testing::author_from_seed(2)};
  for (int i = 0; i < 300; ++i) {
    // Keys have zero to three letters out of two, so only 15 are possible, or 30 with both
    // authors. Three hundred insertions therefore hit the same keys and their prefixes again and
    // again.
    std::string key;
    for (size_t n = rng() % 4; n > 0; --n) key.push_back("ab"[rng() % 2]);
    // Timestamps from 1 to 20 make older, equal and newer arrivals common, and about one entry in
    // six has empty content.
    auto e = testing::make_entry(ns, authors[rng() % 2], key, 1 + rng() % 20, rng() % 6 ? "p" : "");
    auto a = ranger::put(*mem, e);
    auto b = ranger::put(*file, e);
    ASSERT_TRUE(a && b);
    // Comparing which alternative each result holds after every insertion shows the first step
    // where the stores part, not just a difference at the end.
    EXPECT_EQ(a->index(), b->index()) << i;
  }
  EXPECT_EQ(testing::all_entries(*mem), testing::all_entries(*file));
  auto first = mem->get_first();
  ASSERT_TRUE(first);
  for (int i = 0; i < 50; ++i) {
    // The list is held for the whole pass because x and y refer into it, and it must not be empty
    // for the remainder below to be defined.
    auto all = testing::all_entries(*mem);
    const auto& x = all[rng() % all.size()].entry.id;
    const auto& y = all[rng() % all.size()].entry.id;
    // The two ends are drawn independently, so they may be in order, reversed or equal, which
    // covers plain, wrapping and whole-set ranges.
    ranger::Range r{x, y};
    auto fm = mem->get_fingerprint(r), ff = file->get_fingerprint(r);
    ASSERT_TRUE(fm && ff);
    EXPECT_EQ(*fm, *ff);
    auto pm = mem->prefixes_of(x), pf = file->prefixes_of(x);
    ASSERT_TRUE(pm && pf);
    // The sizes must agree before the loop, which indexes both lists by the length of the first.
    ASSERT_EQ(pm->size(), pf->size());
    for (size_t j = 0; j < pm->size(); ++j) EXPECT_EQ(*(*pm)[j], *(*pf)[j]);
  }
}

}  // namespace
}  // namespace pemu::docs::store::fs
