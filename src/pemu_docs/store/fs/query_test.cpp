// Queries against a naive filter-and-sort on random stores, the edge rows of the query rules, the selector,
// the codec and an engine error met while skipping the offset.
#include "pemu_docs/store/fs/query.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace pemu::docs::store::fs {
namespace {

using testing::bytes;
using testing::make_entry_bytes;

// Compares whole record identifiers, in which the author comes before the key. Within one
// namespace this is therefore author order, then key order, which naive uses as the AuthorKey
// sort.
bool id_less(const SignedEntry& a, const SignedEntry& b) {
  return std::ranges::lexicographical_compare(a.entry.id.as_bytes(), b.entry.id.as_bytes());
}
// The key decides and the author only breaks ties. Reversing a list sorted this way flips both, so
// authors under one key also come out largest first in a descending query.
bool key_author_less(const SignedEntry& a, const SignedEntry& b) {
  if (!std::ranges::equal(a.key(), b.key())) return std::ranges::lexicographical_compare(a.key(), b.key());
  return a.author() < b.author();
}

// What a query selects, by filtering and sorting everything the namespace holds.
std::vector<SignedEntry> naive(std::vector<SignedEntry> all, const Query& q) {
  // Filtering comes before the grouping below, so the latest entry of a key is the latest among
  // the authors the filter admits, not among all of them.
  std::erase_if(all, [&](const SignedEntry& e) { return !q.filter_author.matches(e.author()) || !q.filter_key.matches(e.key()); });
  const bool desc = q.sort_direction == SortDirection::Desc;
  std::vector<SignedEntry> out;
  if (std::holds_alternative<SingleLatestPerKey>(q.kind)) {
    // Sorting by key puts equal keys next to each other, so comparing with out.back() alone is
    // enough to find the group an entry belongs to.
    std::ranges::sort(all, key_author_less);
    if (desc) std::ranges::reverse(all);
    for (auto& e : all) {
      // The first met wins ties: the smallest author ascending, the largest descending.
      if (!out.empty() && std::ranges::equal(out.back().key(), e.key())) {
        // The comparison is strict, so an equal timestamp never replaces the holder. Timestamps 5,
        // 7, 7 in visiting order keep the second entry.
        if (e.timestamp() > out.back().timestamp()) out.back() = e;
      } else {
        out.push_back(e);
      }
    }
  } else {
    if (std::get<FlatQuery>(q.kind).sort_by == SortBy::KeyAuthor) std::ranges::sort(all, key_author_less);
    else std::ranges::sort(all, id_less);
    if (desc) std::ranges::reverse(all);
    out = std::move(all);
  }
  // Empty entries are dropped after the grouping on purpose. If a key has content at timestamp 5
  // and an empty entry at 9, the empty one wins and is then erased, so the key yields nothing.
  if (!q.include_empty) std::erase_if(out, [](const SignedEntry& e) { return ranger::is_empty(e); });
  // Clamped to the size, since erasing past the end is undefined: offset 9 over 4 rows erases 4.
  // The offset is applied before the limit, so skipped rows don't use the limit up.
  out.erase(out.begin(), out.begin() + std::min<size_t>(q.offset, out.size()));
  if (q.limit && out.size() > *q.limit) out.resize(*q.limit);
  return out;
}

// Drains a query into a vector. Error items fail the test but don't stop the loop, and the checks
// are EXPECT because gtest's fatal ASSERT macros can't be used in a function that returns a value.
std::vector<SignedEntry> run(Store& store, const NamespaceId& ns, const Query& q) {
  auto it = store.get_many(ns, q);
  EXPECT_TRUE(it);
  std::vector<SignedEntry> got;
  if (!it) return got;
  while (auto e = it->next()) {
    EXPECT_TRUE(*e) << (*e ? "" : e->error().to_string());
    if (*e) got.push_back(**e);
  }
  EXPECT_FALSE(it->next());  // exhausted stays exhausted
  return got;
}

TEST(DocsQuery, AgreesWithANaiveFilterAndSort) {
  const auto ns = testing::namespace_from_seed(11), other = testing::namespace_from_seed(12);
  std::vector<Author> authors{testing::author_from_seed(1), testing::author_from_seed(2), testing::author_from_seed(3)};
  // The lowest and highest byte values are included because they are the edges of key ordering: a
  // prefix made only of 0xFF bytes has no larger prefix of the same length to serve as an upper
  // bound.
  const std::vector<uint8_t> alphabet{0x00, 0x61, 0x62, 0xFF};
  size_t nonempty = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    // Keys are 0 to 3 bytes long, so only 1 + 4 + 16 + 64 = 85 exist. Repeated keys, shared
    // prefixes and the empty key therefore turn up often.
    auto key = [&] {
      std::vector<uint8_t> k;
      for (size_t n = rng() % 4; n > 0; --n) k.push_back(alphabet[rng() % alphabet.size()]);
      return k;
    };
    auto store = Store::memory();
    std::map<std::vector<uint8_t>, SignedEntry> model;  // by record identifier
    for (int i = 0; i < 120; ++i) {
      // About one entry in eight goes to a second namespace. It is left out of the model, so a
      // range that strays over the namespace boundary shows up as a mismatch.
      const auto& space = rng() % 8 ? ns : other;
      // Timestamps span only 1 to 6 to provoke ties between authors, and about one entry in five
      // has empty content.
      auto e = make_entry_bytes(space, authors[rng() % authors.size()], key(), 1 + rng() % 6, rng() % 5 ? "c" : "");
      ASSERT_TRUE(StoreInstance(space.id(), *store).entry_put(e));
      // Comparing addresses works because the conditional above yields a reference to ns or other,
      // not a copy. The model lets the last put of an identifier win whatever its timestamp, which
      // is what entry_put is expected to do here.
      if (&space == &ns) model.insert_or_assign({e.entry.id.as_bytes().begin(), e.entry.id.as_bytes().end()}, e);
    }
    std::vector<SignedEntry> all;
    for (auto& [k, e] : model) all.push_back(e);
    for (int i = 0; i < 150; ++i) {
      Query q;
      switch (rng() % 3) {
        case 0: q.kind = SingleLatestPerKey{}; break;
        case 1: q.kind = FlatQuery{SortBy::KeyAuthor}; break;
        default: q.kind = FlatQuery{SortBy::AuthorKey};
      }
      if (rng() % 2) q.filter_author = AuthorFilter::exact(authors[rng() % authors.size()].id());
      switch (rng() % 3) {
        case 0: break;
        case 1: q.filter_key = KeyFilter::exact(key()); break;
        default: q.filter_key = KeyFilter::prefix(key());
      }
      // An absent limit and a limit of 0 are different cases, and both are drawn: half the queries
      // have no limit, the rest 0 to 9.
      if (rng() % 2) q.limit = rng() % 10;
      if (rng() % 2) q.offset = rng() % 10;
      q.include_empty = rng() % 2;
      q.sort_direction = rng() % 2 ? SortDirection::Desc : SortDirection::Asc;
      const auto want = naive(all, q);
      // Two empty results agree trivially, so the non-empty ones are counted. The loops run 6 *
      // 150 = 900 queries, and the check at the end wants more than 300 of them to select
      // something.
      nonempty += !want.empty();
      EXPECT_EQ(run(*store, ns.id(), q), want) << "seed " << seed << ": " << q.debug();
    }
  }
  EXPECT_GT(nonempty, 300u);  // the random queries select something most of the time
}

// Latest per key over a namespace with more authors than the merge of author streams takes: the by-key walk.
TEST(DocsQuery, LatestPerKeyWithManyAuthors) {
  const auto ns = testing::namespace_from_seed(15);
  std::mt19937_64 rng(5);
  auto store = Store::memory();
  std::vector<SignedEntry> all;
  // 70 authors put three entries each on just four keys with timestamps 1 to 4, so nearly every
  // key has several authors tied for the latest and the tie rule is put to use.
  for (int a = 1; a <= 70; ++a) {
    const auto author = testing::author_from_seed(static_cast<uint8_t>(a));
    for (int i = 0; i < 3; ++i) {
      auto e = make_entry_bytes(ns, author, {static_cast<uint8_t>(0x61 + rng() % 4)}, 1 + rng() % 4, rng() % 5 ? "c" : "");
      ASSERT_TRUE(StoreInstance(ns.id(), *store).entry_put(e));
      // An author may draw the same key twice. The earlier entry is dropped from the expected
      // list, as the second put replaces it in the store.
      std::erase_if(all, [&](const SignedEntry& x) { return x.entry.id == e.entry.id; });
      all.push_back(e);
    }
  }
  for (const bool desc : {false, true})
    for (const bool empty : {false, true}) {
      Query q = QueryBuilder().latest_per_key().direction(desc ? SortDirection::Desc : SortDirection::Asc).include_empty(empty);
      const auto want = naive(all, q);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(run(*store, ns.id(), q), want) << q.debug();
    }
}

// One fresh in-memory store per test with a single namespace and two authors in known order. put
// returns the signed entry so that a test can compare it with what get yields.
struct Fixture {
  NamespaceSecret ns = testing::namespace_from_seed(13);
  Author a1 = testing::author_from_seed(1), a2 = testing::author_from_seed(2);
  std::unique_ptr<Store> store = Store::memory();
  Fixture() {
    // Ids derived from seeds needn't follow the order of the seeds, so the authors are swapped if
    // necessary. The expected orders and tie winners in the tests below depend on this.
    if (a2.id() < a1.id()) std::swap(a1, a2);  // a1 is the smaller author
  }
  SignedEntry put(const Author& a, std::string_view key, uint64_t ts, std::string_view content = "c") {
    auto e = make_entry_bytes(ns, a, bytes(key), ts, content);
    EXPECT_TRUE(StoreInstance(ns.id(), *store).entry_put(e));
    return e;
  }
  std::vector<SignedEntry> get(const Query& q) { return run(*store, ns.id(), q); }
};

TEST(DocsQuery, LimitAndOffset) {
  Fixture f;
  f.put(f.a1, "a", 1), f.put(f.a1, "b", 2), f.put(f.a1, "c", 3);
  // A limit of 0 selects nothing; it doesn't mean unlimited.
  EXPECT_TRUE(f.get(QueryBuilder().limit(0)).empty());
  EXPECT_EQ(f.get(QueryBuilder().limit(1)).size(), 1u);
  EXPECT_EQ(f.get(QueryBuilder().offset(2)).size(), 1u);
  EXPECT_TRUE(f.get(QueryBuilder().offset(3)).empty());
  // For this kind the offset counts keys, and one beyond the last key gives an empty result, not
  // an error.
  EXPECT_TRUE(f.get(QueryBuilder().latest_per_key().offset(7)).empty());
}

TEST(DocsQuery, LatestPerKeyRows) {
  Fixture f;
  f.put(f.a1, "a", 5);
  const auto a2 = f.put(f.a2, "a", 7);
  const auto b1 = f.put(f.a1, "b", 3);
  // Key a goes to the second author, 7 against 5. The result follows the key and not the
  // timestamp, so b at 3 still comes after it; descending reverses the keys but not who wins each.
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key()), (std::vector{a2, b1}));
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key().direction(SortDirection::Desc)), (std::vector{b1, a2}));
}

TEST(DocsQuery, LatestPerKeyTiesKeepTheEntryMetFirst) {
  Fixture f;
  const auto first = f.put(f.a1, "a", 5), second = f.put(f.a2, "a", 5);
  // Both entries have timestamp 5, so the direction of the walk decides: ascending meets the
  // smaller author first, descending the larger.
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key()), std::vector{first});
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key().direction(SortDirection::Desc)), std::vector{second});
}

TEST(DocsQuery, EmptyNewestEntryHidesTheKey) {
  Fixture f;
  f.put(f.a1, "a", 5);
  const auto marker = f.put(f.a2, "a", 9, "");
  const auto b = f.put(f.a1, "b", 1);
  // The older entry of a at 5 must not resurface once the empty one at 9 has won the key.
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key()), std::vector{b});
  EXPECT_EQ(f.get(QueryBuilder().latest_per_key().include_empty()), (std::vector{marker, b}));
}

TEST(DocsQuery, FlatOrders) {
  Fixture f;
  // The puts are out of key order, so a result in insertion order can't pass by accident.
  const auto a1b = f.put(f.a1, "b", 1), a1a = f.put(f.a1, "a", 1), a2a = f.put(f.a2, "a", 1), a2c = f.put(f.a2, "c", 1);
  const auto x1 = f.put(f.a1, "xa", 1), x2 = f.put(f.a2, "xb", 1);
  // Key order with one author, from the records table.
  EXPECT_EQ(f.get(QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Asc).author(f.a1.id())),
            (std::vector{a1a, a1b, x1}));
  // Author, then key, under a prefix.
  EXPECT_EQ(f.get(QueryBuilder().sort_by(SortBy::AuthorKey, SortDirection::Asc).key_prefix(bytes("x"))),
            (std::vector{x1, x2}));
  // The two entries under key a are reversed as well, the larger author first.
  EXPECT_EQ(f.get(QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Desc)),
            (std::vector{x2, x1, a2c, a1b, a2a, a1a}));
}

TEST(DocsQuery, SelectorPushes) {
  Fixture f;
  const auto a = f.put(f.a1, "a", 5), a_newer = f.put(f.a2, "a", 6), b = f.put(f.a1, "b", 1);
  // The selector holds the best entry of the current key. A push of another key releases it, and a
  // push of nullopt marks the end of input and releases the last one.
  LatestPerKeySelector s;
  EXPECT_TRUE(std::holds_alternative<LatestPerKeySelector::Done>(s.push(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<LatestPerKeySelector::More>(s.push(a)));
  EXPECT_TRUE(std::holds_alternative<LatestPerKeySelector::More>(s.push(a_newer)));
  // The key changes from a to b, so the held winner of a comes out while b takes its place.
  auto out = s.push(b);
  ASSERT_TRUE(std::holds_alternative<SignedEntry>(out));
  EXPECT_EQ(std::get<SignedEntry>(out), a_newer);
  out = s.push(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SignedEntry>(out));
  EXPECT_EQ(std::get<SignedEntry>(out), b);
  // The flush left nothing held, so a further end of input answers Done as it did for a fresh
  // selector.
  EXPECT_TRUE(std::holds_alternative<LatestPerKeySelector::Done>(s.push(std::nullopt)));
}

TEST(DocsQuery, CodecRoundTripsAndIndexChoice) {
  const auto author = testing::author_from_seed(3).id();
  const std::vector<Query> queries{
      Query::all(),
      Query::single_latest_per_key(),
      QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Desc).author(author).key_prefix({0x61, 0xFF}).limit(3).offset(2).include_empty(),
      QueryBuilder().key_exact({}).limit(0),
  };
  for (const auto& q : queries) {
    base::codec::Writer w;
    q.encode(w);
    auto b = w.take();
    // encoded_size is computed apart from encode, so the two have to be kept in step.
    EXPECT_EQ(b.size(), q.encoded_size());
    base::codec::Reader r(b);
    auto back = Query::decode(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, q) << q.debug();
  }
  base::codec::Writer w;
  Query::all().encode(w);
  // Pins the exact bytes. A change made to encode and decode alike would still pass the round trip
  // above, but not this.
  EXPECT_EQ(w.take(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Query::all().debug(),
            "Query { kind: Flat { sort_by: FlatQuery { sort_by: AuthorKey } }, filter_author: Any, filter_key: Any, "
            "limit: None, offset: 0, include_empty: false, sort_direction: Asc }");
  // Key order across authors needs the by-key index. Once a single author is fixed, that author's
  // rows in the records table are already in key order, so the last KeyAuthor case can use the
  // records table.
  EXPECT_TRUE(std::holds_alternative<ByKeyIndex>(index_kind(Query::single_latest_per_key())));
  EXPECT_TRUE(std::holds_alternative<ByKeyIndex>(index_kind(QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Asc))));
  EXPECT_TRUE(std::holds_alternative<RecordsIndex>(
      index_kind(QueryBuilder().sort_by(SortBy::KeyAuthor, SortDirection::Asc).author(author))));
  EXPECT_TRUE(std::holds_alternative<RecordsIndex>(index_kind(Query::all())));
}

// An engine error met while the offset is being skipped is an item, and counts toward the limit.
TEST(DocsQuery, EngineErrorIsAnItemCountedByTheLimit) {
  const auto ns = testing::namespace_from_seed(14);
  const auto author = testing::author_from_seed(1);
  auto inner = std::make_shared<vorn::tree_store::page_store::InMemoryBackend>();
  // open_backend takes sole ownership of its backend. This forwarder lets the test keep a share,
  // so that the same bytes can be opened twice and faults armed from outside.
  struct Shared final : vorn::StorageBackend {
    std::shared_ptr<vorn::StorageBackend> d;
    explicit Shared(std::shared_ptr<vorn::StorageBackend> x) : d(std::move(x)) {}
    std::string debug() const override { return "Shared"; }
    vorn::IoResult<uint64_t> len() const override { return d->len(); }
    vorn::IoResult<void> read(uint64_t o, std::span<uint8_t> out) const override { return d->read(o, out); }
    vorn::IoResult<void> set_len(uint64_t l) override { return d->set_len(l); }
    vorn::IoResult<void> sync_data() override { return d->sync_data(); }
    vorn::IoResult<void> write(uint64_t o, std::span<const uint8_t> data) override { return d->write(o, data); }
    // Not forwarded, so the first store's closing leaves the inner backend usable for the second
    // opening.
    vorn::IoResult<void> close() override { return {}; }
  };
  {
    auto store = Store::open_backend(std::make_unique<Shared>(inner), testing::at_rest_key(1));
    ASSERT_TRUE(store);
    StoreInstance inst(ns.id(), **store);
    // 600 keys of equal width, key-1000 to key-1599, so offset 590 with limit 2 would find rows if
    // no read failed.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(inst.entry_put(make_entry_bytes(ns, author, bytes("key-" + std::to_string(1000 + i)), 1, "c")));
  }
  auto faulty = std::make_shared<vorn::testing::FaultyBackend>(inner);
  auto store = Store::open_backend(std::make_unique<Shared>(faulty), testing::at_rest_key(1));
  ASSERT_TRUE(store);
  auto it = (*store)->get_many(ns.id(), QueryBuilder().offset(590).limit(2));
  ASSERT_TRUE(it);
  // Armed only once the iterator exists, so opening the store and creating the query read normally
  // and the failure falls into the skipping of the offset.
  faulty->fail_nth(vorn::testing::FaultOp::Read, 1, true);
  auto first = it->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = it->next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The two error items used up the limit of 2, so the iterator ends here although no entry was
  // ever returned.
  EXPECT_FALSE(it->next());
  faulty->heal();
}

}  // namespace
}  // namespace pemu::docs::store::fs
