// Temp-tag scopes: counting per format, release, leak, ending a scope, and the table's scope numbering.
#include "pemu_blobs/store/fs/temp_tags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/log_lines.hpp"

namespace pemu::blobs::store::fs {
namespace {

using blobs::testing::filled_hash;
using api::proto::Scope;

// kA and kASeq share one hash and differ only in format, so the cases can tell counting per format
// from counting per hash; kB has a hash of its own.
const HashAndFormat kA = HashAndFormat::raw(filled_hash(1));
const HashAndFormat kASeq = HashAndFormat::hash_seq(filled_hash(1));
const HashAndFormat kB = HashAndFormat::raw(filled_hash(2));

// Takes a copy and keeps duplicates, so a comparison ignores order but still catches a wrong
// number of listings, as in {kB, kB}.
std::vector<HashAndFormat> sorted(std::vector<HashAndFormat> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One row of the table test. `name` is more than a label: the loop matches its prefix to pick the
// case whose order is checked exactly.
struct Case {
  const char* name;
  // Acts on a fresh table and returns what it lists at the end (tags still held are kept in `held`).
  std::function<std::vector<HashAndFormat>(TempTags&, std::vector<TempTag>& held)> run;
  std::vector<HashAndFormat> listed;  // in any order
  size_t warnings;                    // "Decrementing non-existent temp tag"
};

// Each case runs against its own table and log capture. The listing and the warnings are checked
// once while the table lives, and the warnings again after table and tags are gone.
TEST(TempTags, EdgeCases) {
  const std::vector<Case> cases = {
      {"a new table lists nothing", [](TempTags& t, auto&) { return t.list(); }, {}, 0},
      {"two tags of one value: one dropped, still listed",
       [](TempTags& t, auto& held) {
         // The count goes 1, 2, then back to 1 when `second` leaves its block; the tag in `held`
         // keeps the value listed.
         held.push_back(t.create(Scope{1}, kA));
         { auto second = t.create(Scope{1}, kA); }
         return t.list();
       },
       {kA},
       0},
      {"two tags of one value: both dropped, gone",
       [](TempTags& t, auto&) {
         {
           // Both tags die at the closing brace, before list() runs, so the count falls from 2 to
           // 0 and the value disappears.
           auto first = t.create(Scope{1}, kA);
           auto second = t.create(Scope{1}, kA);
         }
         return t.list();
       },
       {},
       0},
      {"Raw and HashSeq of one hash: Raw listed first",
       [](TempTags& t, auto& held) {
         // The HashSeq tag is created first on purpose: a listing in order of creation would give
         // kASeq, kA and fail the exact check.
         held.push_back(t.create(Scope{1}, kASeq));
         held.push_back(t.create(Scope{1}, kA));
         return t.list();  // order checked exactly below
       },
       {kA, kASeq},
       0},
      {"dropping the Raw tag keeps the HashSeq one",
       [](TempTags& t, auto& held) {
         held.push_back(t.create(Scope{1}, kASeq));
         { auto raw = t.create(Scope{1}, kA); }
         return t.list();
       },
       {kASeq},
       0},
      {"one value in two scopes is listed twice",
       [](TempTags& t, auto& held) {
         // Scopes count separately, and the table's listing does not merge equal values from
         // different scopes.
         held.push_back(t.create(Scope{1}, kB));
         held.push_back(t.create(Scope{2}, kB));
         return t.list();
       },
       {kB, kB},
       0},
      {"a leaked tag stays listed; dropping it changes nothing",
       [](TempTags& t, auto&) {
         auto tag = t.create(Scope{3}, kB);
         tag.leak();
         return t.list();
       },
       {kB},
       0},
      {"a leaked tag goes with its scope",
       [](TempTags& t, auto&) {
         auto tag = t.create(Scope{3}, kB);
         tag.leak();
         // `tag` is still alive here and is destroyed only when the lambda returns, after its
         // scope has ended; the expected zero warnings cover that late drop too.
         t.end_scope(Scope{3});
         return t.list();
       },
       {},
       0},
      {"after end_scope nothing of it is listed and late drops do nothing",
       [](TempTags& t, auto& held) {
         auto [id, scope] = t.create_scope();
         auto tag = t.create(id, kA);
         // This tag belongs to another scope, so it shows that end_scope removes only the scope it
         // is given.
         held.push_back(t.create(Scope{0}, kB));
         // Gives up the test's own handle, so the test itself no longer holds the scope when the
         // tag is dropped below.
         scope.reset();
         t.end_scope(id);
         // Listed before the late drop, whose effect is therefore seen through the warning count.
         auto listed = t.list();
         { auto gone = std::move(tag); }
         return listed;
       },
       {kB},
       0},
      {"a scope still held after its end takes releases silently",
       [](TempTags& t, auto&) {
         auto [id, scope] = t.create_scope();
         auto tag = t.create(id, kA);
         // Unlike the case above, `scope` is still held here, so the tag's release reaches a live
         // scope and must bring its count to zero without a warning.
         t.end_scope(id);
         { auto gone = std::move(tag); }
         EXPECT_TRUE(scope->list().empty());
         return t.list();
       },
       {},
       0},
      {"releasing a value never tagged only warns",
       [](TempTags& t, auto& held) {
         auto [id, scope] = t.create_scope();
         held.push_back(t.create(id, kA));
         // Calls the release directly, with no tag behind it. Nothing with kB's hash was counted
         // in this scope, which gives the one warning; kA is untouched.
         scope->on_drop(kB);
         return t.list();
       },
       {kA},
       1},
      {"releasing a format whose count is zero keeps the other and warns nothing",
       [](TempTags& t, auto& held) {
         auto [id, scope] = t.create_scope();
         held.push_back(t.create(id, kA));
         // The hash is known here through kA, but its HashSeq count is zero. That differs from an
         // unknown hash: no warning, and the Raw count stays at 1.
         scope->on_drop(kASeq);
         return t.list();
       },
       {kA},
       0},
      {"create names a scope first; create_scope reaching it returns the same one",
       [](TempTags& t, auto& held) {
         // Uses number 2 before the table has handed out any. create_scope then yields 1, and next
         // 2, which must be the scope that already holds kA rather than a new empty one.
         held.push_back(t.create(Scope{2}, kA));
         auto first = t.create_scope();
         auto second = t.create_scope();
         EXPECT_EQ(first.first, Scope{1});
         EXPECT_EQ(second.first, Scope{2});
         EXPECT_EQ(second.second->list(), std::vector<HashAndFormat>{kA});
         // Removes kA although its tag is still in `held`; scope 1 never had a tag, so the final
         // listing is empty.
         t.end_scope(Scope{2});
         return t.list();
       },
       {},
       0},
      {"ending a scope that does not exist is ignored",
       [](TempTags& t, auto& held) {
         held.push_back(t.create(Scope{1}, kA));
         t.end_scope(Scope{9});
         return t.list();
       },
       {kA},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blobs::testing::LogLines logs("pemu_blobs::store::fs");
    // Held in an optional so that the table can be destroyed in the middle of the loop body, ahead
    // of the tags.
    std::optional<TempTags> table(std::in_place);
    std::vector<TempTag> held;
    auto listed = c.run(*table, held);
    // list() promises an order only between formats of one hash as far as these cases go, so the
    // other cases are compared sorted.
    if (std::string_view(c.name).starts_with("Raw and HashSeq")) {
      EXPECT_EQ(listed, c.listed);
    }
    EXPECT_EQ(sorted(listed), sorted(c.listed));
    auto warns = logs.at(spdlog::level::warn);
    EXPECT_EQ(warns.size(), c.warnings);
    for (const auto& w : warns) EXPECT_EQ(w, "Decrementing non-existent temp tag");
    // Tags outliving the table release nothing and warn nothing.
    table.reset();
    // Must come after the table's reset: the point is to drop tags whose table no longer exists.
    held.clear();
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), c.warnings);
  }
}

TEST(TempTags, CreateAndDropAreLoggedAtTrace) {
  blobs::testing::LogLines logs("pemu_blobs::store::fs");
  TempTags t;
  { auto tag = t.create(Scope{1}, kA); }
  // Read after the block above has ended, so both the creation and the drop are in the log; the
  // size assertion guards the two index accesses.
  auto trace = logs.at(spdlog::level::trace);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], "Creating temp tag " + kA.debug());
  EXPECT_EQ(trace[1], "Dropping temp tag " + kA.debug());
}

}  // namespace
}  // namespace pemu::blobs::store::fs
