// The metadata actor's commands one by one: opening, set and update, get, blob status, tag listing, deletes,
// the tag commands, dump and protection, each as a table of cases over a real database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pemu_blobs/store/fs/meta/list_blobs.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "pemu_blobs/testing/log_lines.hpp"
#include "pemu_blobs/testing/meta_commands.hpp"
#include "pemu_blobs/testing/meta_harness.hpp"
#include "vorn/db.hpp"

namespace pemu::blobs::store::fs::meta {
namespace {

using namespace pemu::blobs::testing;
using api::proto::BlobStatus;
using Bytes = std::vector<uint8_t>;
using B = hashweave::Bytes;

// The stored entry-state bytes under their recorded type name, for writing rows the actor would not write.
struct RawEntryState : vorn::ByteString {
  // The engine compares the recorded type name when a table is opened, so this plain byte string
  // has to give the same name to get into the blobs table that the actor uses.
  static vorn::TypeName type_name() { return vorn::TypeName::create("EntryState"); }
};

// Puts raw rows into a database file before the actor opens it.
void put_raw(const std::filesystem::path& path, const std::vector<std::pair<Hash, Bytes>>& blobs,
             const std::vector<std::pair<Hash, Bytes>>& inline_data = {}) {
  // The database handle is local, so the file is closed again on return and the actor can open it.
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes on.
  auto d = vorn::db::Database::create(path.string());
  ASSERT_TRUE(d.has_value());
  auto w = (*d)->begin_write();
  ASSERT_TRUE(w.has_value());
  {
    // Both table handles live in this inner block and are gone before the commit below.
    auto t = vorn::open_table<HashKey, RawEntryState>(**w, kBlobsTable);
    ASSERT_TRUE(t.has_value());
    for (auto& [h, b] : blobs) ASSERT_TRUE(t->insert(h, b).has_value());
    auto i = vorn::open_table<HashKey, vorn::ByteString>(**w, kInlineDataTable);
    ASSERT_TRUE(i.has_value());
    for (auto& [h, b] : inline_data) ASSERT_TRUE(i->insert(h, b).has_value());
  }
  ASSERT_TRUE((*w)->commit().has_value());
}

// Data and outboard get different fill bytes, so a mix-up of the two shows when states are
// compared. Without outboard_len the outboard is "not needed", which is a different state from an
// inline outboard of length 0.
EntryState inline_state(size_t data_len, std::optional<size_t> outboard_len = std::nullopt) {
  auto data = InlineData<B>{B::from_vector(Bytes(data_len, 0x11))};
  if (outboard_len) return EntryState::complete(data, InlineOutboard<B>{B::from_vector(Bytes(*outboard_len, 0x22))});
  return EntryState::complete(data, NotNeededOutboard{});
}
// The state records only a size; no content is stored, so large sizes such as 100000 cost nothing.
EntryState owned_state(uint64_t size) { return EntryState::complete(OwnedData{size}, OwnedOutboard{}); }

class Meta : public ::testing::Test {
 protected:
  MetaHarness h;
  // The database must be open before the actor starts. A failed ASSERT in SetUp keeps the test
  // body from running, so the bodies can rely on a running actor.
  void SetUp() override {
    ASSERT_TRUE(h.open().has_value());
    h.start();
  }
  // The outer expected fails when the reply channel closes without an answer; the T inside is the
  // command's own result, often an expected again.
  template <class T>
  std::expected<T, base::async::RecvError> answer(Answer<T>& rx) {
    return h.run(rx.recv());
  }
  // Takes a pair of a command and the receiving end of its reply channel, queues the first and
  // waits on the second. Because it waits, a command sent afterwards comes behind one that has
  // already been answered.
  template <class P>
  auto ask(P p) {
    h.queue(std::move(p.first));
    return answer(p.second);
  }
  void set(const Hash& k, EntryState s) {
    auto r = ask(set_cmd(k, std::move(s)));
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
  // A failed read also returns none, but the EXPECT has then already failed the test, so an error
  // cannot pass for an absent row.
  std::optional<EntryState> get(const Hash& k) {
    auto r = ask(get_cmd(k));
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : std::nullopt;
  }
  // The committed rows of one hash, read from a snapshot: the blobs row's bytes and the inline rows' sizes.
  struct Rows {
    std::optional<Bytes> blob;
    std::optional<size_t> data, outboard;
  };
  // Reads past the actor's get, straight from the tables of the last commit, so a test can tell
  // what was stored from what get makes of it. An absent inline row stays none, distinct from a
  // row of size 0.
  Rows rows(const Hash& k) {
    auto snap = h.run(h.db().snapshot());
    EXPECT_TRUE(snap.has_value());
    Rows out;
    if (!snap) return out;
    auto b = (*snap)->blobs.get(k);
    // The bytes are copied because the snapshot they are read from ends with this call.
    if (b && *b) out.blob = Bytes((*b)->bytes().begin(), (*b)->bytes().end());
    auto d = (*snap)->inline_data.get(k);
    if (d && *d) out.data = (*d)->bytes().size();
    auto o = (*snap)->inline_outboard.get(k);
    if (o && *o) out.outboard = (*o)->bytes().size();
    return out;
  }
  // One byte is enough, since the tests ask only whether a file exists, not what it holds. Each
  // stream is a temporary, so its file is closed before the next one is made.
  void touch(const Hash& k, std::initializer_list<BlobFileKind> kinds) {
    for (auto kind : kinds) std::ofstream(file_path(h.paths(), k, kind)) << "x";
  }
  bool exists(const Hash& k, BlobFileKind kind) { return std::filesystem::exists(file_path(h.paths(), k, kind)); }
};

TEST(MetaOpen, CreatesTheTablesAndReopensWithContentsUnchanged) {
  std::filesystem::path root;
  {
    MetaHarness h;
    ASSERT_TRUE(h.open().has_value());
    h.start();
    auto snap = h.run(h.db().snapshot());
    ASSERT_TRUE(snap.has_value());
    // The lengths are added to check all four tables at once: the sum is 0 when each of them is
    // empty.
    EXPECT_EQ((*snap)->blobs.len() + (*snap)->tags.len() + (*snap)->inline_data.len() + (*snap)->inline_outboard.len(), 0u);
    // Ends the first actor's read transaction before the database is shut down and opened again.
    snap->reset();
    ASSERT_TRUE(h.run(h.db().set(hash_of(1), owned_state(7))).has_value());
    ASSERT_TRUE(h.run(h.db().shutdown()).has_value());
    // Waits for the first actor's task to end, so two actors never work on the file at the same
    // time.
    h.join();
    // Reopen the same file with a second actor.
    auto [db2, rx2] = command_channel();
    auto [del, prot] = DeleteSet::pair(h.paths());
    auto again = Actor::create(h.db_path(), std::move(rx2), del, {});
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    auto task = h.runtime().spawn(Actor::run(std::move(*again)));
    auto got = h.run(db2.get(hash_of(1)));
    ASSERT_TRUE(got.has_value());
    // The state was written through the first actor and is read through the second, so it can only
    // have come from the file.
    EXPECT_EQ(*got, owned_state(7));
    ASSERT_TRUE(h.run(db2.shutdown()).has_value());
    (void)h.run(task.join());
  }
}

// The engine's catalogue of the four tables: plain byte types under the recorded names and widths.
struct CatalogueHash : vorn::ByteArray<32> {
  static vorn::TypeName type_name() { return vorn::TypeName::create("pemu_blobs::Hash"); }
};
struct CatalogueTag : vorn::ByteString {
  static vorn::TypeName type_name() { return vorn::TypeName::create("Tag"); }
};
// 33 bytes are the 32 of the hash followed by one for the format, at index 32.
struct CatalogueHashAndFormat : vorn::ByteArray<33> {
  static vorn::TypeName type_name() { return vorn::TypeName::create("pemu_blobs::HashAndFormat"); }
};

TEST(MetaOpen, TheTablesHaveTheCataloguesDefinitions) {
  MetaHarness h;
  ASSERT_TRUE(h.open().has_value());
  h.start();
  // The actor has to close the file before the test opens it directly with the engine.
  ASSERT_TRUE(h.run(h.db().shutdown()).has_value());
  h.join();
  auto d = vorn::db::Database::create(h.db_path().string());
  ASSERT_TRUE(d.has_value());
  auto r = (*d)->begin_read();
  ASSERT_TRUE(r.has_value());
  auto names = (*r)->list_tables();
  ASSERT_TRUE(names.has_value());
  // The whole list is compared, so an additional table fails the test just as a renamed one does.
  EXPECT_EQ(*names, (std::vector<std::string>{"blobs-0", "inline-data-0", "inline-outboard-0", "tags-0"}));
  // The engine compares stored names, classifications and widths with the types asked for.
  EXPECT_TRUE((vorn::open_table<CatalogueHash, RawEntryState>(**r, kBlobsTable)).has_value());
  EXPECT_TRUE((vorn::open_table<CatalogueTag, CatalogueHashAndFormat>(**r, kTagsTable)).has_value());
  EXPECT_TRUE((vorn::open_table<CatalogueHash, vorn::ByteString>(**r, kInlineDataTable)).has_value());
  EXPECT_TRUE((vorn::open_table<CatalogueHash, vorn::ByteString>(**r, kInlineOutboardTable)).has_value());
  // The width of 32 bytes is right and only the recorded type name is absent, which shows that the
  // name counts and not just the layout.
  auto wrong = vorn::open_table<vorn::ByteArray<32>, RawEntryState>(**r, kBlobsTable);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), vorn::TableErrorKind::TableTypeMismatch);
}

TEST(MetaOpen, ATagsTableOfAnotherValueTypeIsRefused) {
  MetaHarness h;
  {
    auto d = vorn::db::Database::create(h.db_path().string());
    ASSERT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    // The key type is the actor's own, so the value type alone causes the refusal. The commit and
    // the end of this block leave the table in the file for h.open() to find.
    ASSERT_TRUE((vorn::open_table<TagKey, vorn::ByteString>(**w, kTagsTable)).has_value());
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto opened = h.open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ActorErrorKind::Table);
  EXPECT_TRUE(opened.error().to_string().starts_with("table error: ")) << opened.error().to_string();
}

TEST(MetaOpen, DroppingTheActorClosesTheDatabase) {
  // The capture starts before the harness exists, so that the line about opening the database is
  // caught too.
  LogLines logs("pemu_blobs::store::fs::meta");
  {
    MetaHarness h;
    ASSERT_TRUE(h.open().has_value());
    h.start();
    h.drop_db();  // the last handle: the actor ends
    h.join();
  }
  const auto debug = logs.at(spdlog::level::debug);
  // Guards the index below: with fewer than two lines, debug.size() - 2 would wrap around to a
  // huge value. Other debug lines may stand between the first and the last two.
  ASSERT_GE(debug.size(), 3u);
  EXPECT_TRUE(debug[0].starts_with("creating or opening meta database at "));
  EXPECT_EQ(debug[debug.size() - 2], "closing database");
  EXPECT_EQ(debug.back(), "database closed");
  EXPECT_TRUE(logs.at(spdlog::level::err).empty());
}

TEST_F(Meta, SetWritesTheStoredFormAndTheInlineRows) {
  const Hash k = hash_of(1);
  set(k, inline_state(10));
  Rows r = rows(k);
  // The row holds the form of the state and not the content: 00 for complete, 00 for inline data,
  // 02 for an outboard that is not needed. The ten data bytes lie in a row of their own.
  EXPECT_EQ(r.blob, (Bytes{0x00, 0x00, 0x02}));
  EXPECT_EQ(r.data, 10u);
  EXPECT_EQ(r.outboard, std::nullopt);
  EXPECT_EQ(get(k), inline_state(10));

  set(k, inline_state(5, 64));
  r = rows(k);
  // Only the third byte differs from the row before: 02 has become 00, because the outboard is now
  // inline and has its own row of 64 bytes.
  EXPECT_EQ(r.blob, (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(r.data, 5u);
  EXPECT_EQ(r.outboard, 64u);
  EXPECT_EQ(get(k), inline_state(5, 64));

  // Set replaces without merging, even back to partial.
  set(k, EntryState::partial(std::nullopt));
  // 01 marks a partial entry and the 00 after it says that no size is known.
  EXPECT_EQ(rows(k).blob, (Bytes{0x01, 0x00}));
  EXPECT_EQ(get(k), EntryState::partial(std::nullopt));
}

TEST_F(Meta, UpdateMergesIntoTheStoredState) {
  struct Case {
    const char* name;
    std::optional<EntryState> stored;
    EntryState incoming;
    std::optional<EntryState> want;  // none: the update fails
    std::string error;
    bool removes_sizes_and_bitfield;
  };
  // Sizes that disagree, 100 against 200, make the update fail. A complete entry is not turned
  // back by a partial one, and inline data of 3 bytes wins over an external file of the same size,
  // together with its outboard. Of these cases only the step from partial to complete removes the
  // sizes and bitfield files.
  const Case cases[] = {
      {"no entry", std::nullopt, EntryState::partial(5), EntryState::partial(5), "", false},
      {"partial sizes differ", EntryState::partial(100), EntryState::partial(200), std::nullopt,
       "inconsistent database state: validated size mismatch 100 200", false},
      {"partial to complete", EntryState::partial(100), owned_state(100), owned_state(100), "", true},
      {"complete to complete", owned_state(9), owned_state(9), owned_state(9), "", false},
      {"complete stays on partial", owned_state(9), EntryState::partial(9), owned_state(9), "", false},
      {"inline kept against external", inline_state(3), EntryState::complete(ExternalData{{"/x"}, 3}, OwnedOutboard{}),
       EntryState::complete(InlineData<B>{B::from_vector(Bytes(3, 0x11))}, NotNeededOutboard{}), "", false},
  };
  // Each case gets its own hash, counted up from 100, so neither rows nor files carry over from
  // one case to the next.
  uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash k = hash_of(n++);
    if (c.stored) set(k, *c.stored);
    // The files are made after the Set and before the update, so one that is gone at the end was
    // removed by the update.
    touch(k, {BlobFileKind::Sizes, BlobFileKind::Bitfield, BlobFileKind::Data});
    auto r = ask(update_cmd(k, c.incoming));
    ASSERT_TRUE(r.has_value());
    if (c.want) {
      ASSERT_TRUE(r->has_value()) << r->error().to_string();
      EXPECT_EQ(get(k), c.want);
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().kind(), ActorErrorKind::Inconsistent);
      EXPECT_EQ(r->error().to_string(), c.error);
      // A refused merge leaves the stored state as it was: the partial entry still has size 100.
      EXPECT_EQ(get(k), c.stored);
    }
    EXPECT_EQ(exists(k, BlobFileKind::Sizes), !c.removes_sizes_and_bitfield);
    EXPECT_EQ(exists(k, BlobFileKind::Bitfield), !c.removes_sizes_and_bitfield);
    // The data file stays in every case, even where the data is inline.
    EXPECT_TRUE(exists(k, BlobFileKind::Data));
  }
}

TEST_F(Meta, UpdateWithoutAReplyWritesTheSameRows) {
  const Hash k = hash_of(3);
  ASSERT_TRUE(h.run(h.db().update(k, inline_state(4, 64))).has_value());
  // update() returns without waiting for the result. The sync is answered once the earlier
  // commands are committed, and only then can the snapshot in rows() be expected to show the
  // change.
  ASSERT_TRUE(h.run(h.db().sync()).has_value());
  Rows r = rows(k);
  EXPECT_EQ(r.blob, (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(r.data, 4u);
  EXPECT_EQ(r.outboard, 64u);
}

TEST(MetaRows, BadRowsFailTheirCommandAndTheActorGoesOn) {
  MetaHarness h;
  const Hash missing_data = hash_of(1), undecodable = hash_of(2), good = hash_of(3);
  // The first row promises inline data that has no row in the inline table, the second has 03
  // where the data location stands, which does not decode, and the third is a plain partial entry.
  put_raw(h.db_path(), {{missing_data, {0x00, 0x00, 0x02}}, {undecodable, {0x00, 0x03, 0x00}}, {good, {0x01, 0x00}}});
  ASSERT_TRUE(h.open().has_value());
  h.start();
  auto g1 = get_cmd(missing_data);
  auto s1 = status_cmd(missing_data);
  auto g2 = get_cmd(undecodable);
  auto g3 = get_cmd(good);
  // All four are queued before an answer is awaited, with the good one last, so its answer shows
  // that the failures ahead of it did not stop the actor.
  for (auto* c : {&g1.first, &s1.first, &g2.first, &g3.first}) h.queue(std::move(*c));
  auto r1 = h.run(g1.second.recv());
  ASSERT_TRUE(r1.has_value());
  ASSERT_FALSE(r1->has_value());
  EXPECT_EQ(r1->error().to_string(),
            "inconsistent database state: " + missing_data.to_hex() + " should have inline data but does not");
  auto rs = h.run(s1.second.recv());
  ASSERT_TRUE(rs.has_value());
  ASSERT_FALSE(rs->has_value());
  // The same row gives a different text here than for get. The status reply carries a client
  // error, so the actor's text is reached through its I/O error.
  EXPECT_EQ(rs->error().io_error().to_string(), "inconsistent database state: " + missing_data.to_hex() + " not found");
  auto r2 = h.run(g2.second.recv());
  ASSERT_TRUE(r2.has_value());
  ASSERT_FALSE(r2->has_value());
  // Bytes that do not decode count as a storage error, whereas an absent inline row is reported as
  // an inconsistent state.
  EXPECT_EQ(r2->error().kind(), ActorErrorKind::Storage);
  auto r3 = h.run(g3.second.recv());
  ASSERT_TRUE(r3.has_value() && r3->has_value());
  EXPECT_EQ(**r3, EntryState::partial(std::nullopt));
  // Writes still work after the failures.
  ASSERT_TRUE(h.run(h.db().set(hash_of(4), owned_state(1))).has_value());
}

// A delete or a rename that meets a damaged row fails as a whole: nothing it did before the damaged row stays,
// neither rows nor file removals, and the damaged row itself is left for repair. Later commands of the batch
// and later batches go on.
TEST(MetaRows, ADeleteOrRenameThatMeetsADamagedRowChangesNothing) {
  MetaHarness h;
  const Hash partial = hash_of(1), inlined = hash_of(2), damaged = hash_of(3);
  // The first two entries are sound and could be deleted on their own; only the third has bytes
  // that do not decode.
  put_raw(h.db_path(), {{partial, {0x01, 0x00}}, {inlined, {0x00, 0x00, 0x02}}, {damaged, {0x00, 0x03, 0x00}}},
          {{inlined, {1, 2, 3, 4}}});
  // Raw types under the recorded names let the test store a tag value whose format byte is
  // unknown.
  struct RawTagValue : vorn::ByteArray<33> {
    static vorn::TypeName type_name() { return vorn::TypeName::create("pemu_blobs::HashAndFormat"); }
  };
  struct RawTag : vorn::ByteString {
    static vorn::TypeName type_name() { return vorn::TypeName::create("Tag"); }
  };
  auto tag_bytes = [](std::string_view name) {
    return vorn::Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  };
  {
    auto d = vorn::db::Database::create(h.db_path().string());
    ASSERT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto t = vorn::open_table<RawTag, RawTagValue>(**w, kTagsTable);
      ASSERT_TRUE(t.has_value());
      std::array<uint8_t, 33> bad{};
      bad[32] = 7;  // no such format
      ASSERT_TRUE(t->insert(tag_bytes("bad"), std::span<const uint8_t, 33>(bad)).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  ASSERT_TRUE(h.open().has_value());
  h.start();
  // Deleting a partial entry removes files of all four kinds, so each kind is put in place to show
  // that none of them went.
  for (auto kind : kAllFileKinds) std::ofstream(file_path(h.paths(), partial, kind)) << "x";

  // The damaged hash stands last, behind two that can be deleted, so the command has work to undo.
  // Force keeps protection from being the reason that rows stay.
  auto del = delete_cmd({partial, inlined, damaged}, true);
  auto ren = rename_tag_cmd("bad", "moved");
  auto after = set_tag_cmd("after", {partial, BlobFormat::Raw});
  // Queued together so that the tag command stands right behind the two failing ones; its success
  // shows that they do not take their neighbours down with them.
  for (auto* c : {&del.first, &ren.first, &after.first}) h.queue(std::move(*c));
  auto deleted = h.run(del.second.recv());
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->has_value());
  auto renamed = h.run(ren.second.recv());
  ASSERT_TRUE(renamed.has_value());
  EXPECT_FALSE(renamed->has_value());
  auto set = h.run(after.second.recv());
  ASSERT_TRUE(set.has_value() && set->has_value());
  ASSERT_TRUE(h.run(h.db().set(hash_of(4), owned_state(1))).has_value());  // a later batch commits

  auto snap = h.run(h.db().snapshot());
  ASSERT_TRUE(snap.has_value());
  // The outer has_value says that the read worked, the inner one that the row is there. Only
  // presence is asked, because the damaged row has no state to compare with.
  for (const Hash& k : {partial, inlined, damaged}) {
    auto row = (*snap)->blobs.get(k);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->has_value()) << k.to_hex();
  }
  auto inline_row = (*snap)->inline_data.get(inlined);
  ASSERT_TRUE(inline_row.has_value());
  EXPECT_TRUE(inline_row->has_value());
  for (auto kind : kAllFileKinds)
    EXPECT_TRUE(std::filesystem::exists(file_path(h.paths(), partial, kind))) << debug(kind);
  // The rename has two halves, and neither may remain: the old name is still there and the new one
  // was not written.
  auto bad = (*snap)->tags.get(Tag("bad"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->has_value());
  auto moved = (*snap)->tags.get(Tag("moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->has_value());
  auto kept = (*snap)->tags.get(Tag("after"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
}

TEST_F(Meta, GetAndBlobStatus) {
  set(hash_of(1), owned_state(70000));
  set(hash_of(2), inline_state(100));
  set(hash_of(3), EntryState::partial(std::nullopt));
  set(hash_of(4), EntryState::partial(20000));
  set(hash_of(5), EntryState::complete(ExternalData{{"/a"}, 12}, NotNeededOutboard{}));
  struct Case {
    Hash hash;
    BlobStatus status;
  };
  // Owned and external data report the size kept in the state, 70000 and 12. Inline data reports
  // the length of its bytes, 100. Hash 9 was never set, and a partial entry may have no size at
  // all.
  const Case cases[] = {
      {hash_of(9), {BlobStatus::NotFound{}}},
      {hash_of(1), {BlobStatus::Complete{70000}}},
      {hash_of(2), {BlobStatus::Complete{100}}},
      {hash_of(3), {BlobStatus::Partial{std::nullopt}}},
      {hash_of(4), {BlobStatus::Partial{20000}}},
      {hash_of(5), {BlobStatus::Complete{12}}},
  };
  for (const auto& c : cases) {
    auto r = ask(status_cmd(c.hash));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, c.status) << c.hash.to_hex();
  }
  // For a hash without a row, status answers NotFound while get answers none; neither is an error.
  EXPECT_EQ(get(hash_of(9)), std::nullopt);
  EXPECT_EQ(get(hash_of(1)), owned_state(70000));
}

TEST_F(Meta, ListTagsRanges) {
  const Hash k = hash_of(1);
  for (auto [name, fmt] : {std::pair{"a", BlobFormat::Raw}, {"ab", BlobFormat::HashSeq}, {"b", BlobFormat::Raw},
                           {"c", BlobFormat::Raw}}) {
    auto r = ask(set_tag_cmd(name, {k, fmt}));
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
  struct Case {
    const char* name;
    bool raw, seq;
    std::optional<Tag> from, to;
    std::vector<std::string> want;
  };
  // Names sort by their bytes, so "ab" lies between "a" and "b". The range includes its start and
  // excludes its end: from "a" to "b" gives "a" and "ab", and equal bounds give nothing.
  const Case cases[] = {
      {"everything", true, true, std::nullopt, std::nullopt, {"a", "ab", "b", "c"}},
      {"raw only", true, false, std::nullopt, std::nullopt, {"a", "b", "c"}},
      {"hash sequences only", false, true, std::nullopt, std::nullopt, {"ab"}},
      {"neither", false, false, std::nullopt, std::nullopt, {}},
      {"from included, to excluded", true, true, Tag("ab"), Tag("c"), {"ab", "b"}},
      {"from equals to", true, true, Tag("b"), Tag("b"), {}},
      {"from a to b", true, true, Tag("a"), Tag("b"), {"a", "ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command takes the hash sequence flag first and the raw flag second, the reverse of their
    // order in Case.
    auto r = ask(list_tags_cmd({c.seq, c.raw, c.from, c.to}));
    // The reply is a plain list whose items each carry their own result, so there is one check
    // here and one for each item below.
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> names;
    for (auto& item : *r) {
      ASSERT_TRUE(item.has_value());
      names.emplace_back(reinterpret_cast<const char*>(item->name.bytes().data()), item->name.bytes().size());
    }
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(Meta, TagCommands) {
  const HashAndFormat v1{hash_of(1), BlobFormat::Raw}, v2{hash_of(2), BlobFormat::HashSeq};
  auto tags = [&] {
    auto r = ask(list_tags_cmd({true, true, {}, {}}));
    std::vector<std::pair<std::string, HashAndFormat>> out;
    for (auto& item : *r)
      out.emplace_back(std::string(reinterpret_cast<const char*>(item->name.bytes().data()), item->name.bytes().size()),
                       item->value);
    return out;
  };
  using L = std::vector<std::pair<std::string, HashAndFormat>>;
  ASSERT_TRUE(ask(set_tag_cmd("x", v1))->has_value());
  ASSERT_TRUE(ask(set_tag_cmd("x", v2))->has_value());  // replaced
  EXPECT_EQ(tags(), (L{{"x", v2}}));

  auto missing = ask(rename_tag_cmd("nope", "y"));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().io_error().kind(), api::IoKind::NotFound);
  EXPECT_EQ(missing->error().io_error().message(), "tag not found");
  EXPECT_EQ(tags(), (L{{"x", v2}}));
  // Renaming a tag to its own name must keep it; writing the new name and then removing the old
  // one would lose it.
  ASSERT_TRUE(ask(rename_tag_cmd("x", "x"))->has_value());
  EXPECT_EQ(tags(), (L{{"x", v2}}));
  ASSERT_TRUE(ask(set_tag_cmd("y", v1))->has_value());
  // "x" holds v2 and "y" holds v1, so the single tag left afterwards has the name of one and the
  // value of the other.
  ASSERT_TRUE(ask(rename_tag_cmd("x", "y"))->has_value());  // overwrites y
  EXPECT_EQ(tags(), (L{{"y", v2}}));

  for (const char* n : {"a", "ab", "b", "c"}) ASSERT_TRUE(ask(set_tag_cmd(n, v1))->has_value());
  struct Case {
    std::optional<Tag> from, to;
    uint64_t removed;
  };
  // The cases share one set of tags and run in this order. There are five at the start: a, ab, b,
  // c and y. Equal and reversed bounds remove none, "a" to "b" removes a and ab, and the open
  // range takes the remaining b, c and y.
  const Case cases[] = {
      {Tag("b"), Tag("b"), 0}, {Tag("c"), Tag("a"), 0}, {Tag("a"), Tag("b"), 2}, {std::nullopt, std::nullopt, 3}};
  for (const auto& c : cases) {
    auto r = ask(delete_tags_cmd(c.from, c.to));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, c.removed);
  }
  EXPECT_TRUE(tags().empty());
}

TEST_F(Meta, DeleteMarksFilesByState) {
  struct Case {
    const char* name;
    EntryState state;
    std::vector<BlobFileKind> removed;
    bool inline_rows_left;
  };
  using K = BlobFileKind;
  // The state decides which files go: all four kinds for a partial entry, only the outboard when
  // the data is inline, data and outboard when both are owned, and none of the store's files when
  // the data is external.
  const Case cases[] = {
      {"partial", EntryState::partial(5), {K::Outboard, K::Data, K::Sizes, K::Bitfield}, false},
      {"inline data, owned outboard", EntryState::complete(InlineData<B>{B::from_vector(Bytes(3, 1))}, OwnedOutboard{}),
       {K::Outboard}, false},
      {"owned data and outboard", owned_state(100000), {K::Data, K::Outboard}, false},
      {"external data", EntryState::complete(ExternalData{{"/elsewhere"}, 4}, NotNeededOutboard{}), {}, false},
  };
  uint32_t n = 10;
  std::vector<Hash> all;
  for (const auto& c : cases) {
    const Hash k = hash_of(n++);
    set(k, c.state);
    // All four files are made whatever the state says, so the test also catches a delete that
    // takes too much: the sizes and bitfield files of the owned entry must survive.
    touch(k, {K::Outboard, K::Data, K::Sizes, K::Bitfield});
    all.push_back(k);
  }
  // Protected since their Set: a delete without force leaves them.
  auto kept = ask(delete_cmd(all, false));
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  for (const Hash& k : all) EXPECT_TRUE(get(k).has_value());
  // Lifts the protection that the Set commands left behind; without this step the next delete
  // would keep the entries as the first one did.
  ASSERT_TRUE(ask(clear_protected_cmd())->has_value());
  auto none = ask(delete_cmd({}, false));
  ASSERT_TRUE(none.has_value() && none->has_value());
  // The first hash appears twice. By the second time its row is already gone, so it has to be
  // passed over like a hash that never had one.
  std::vector<Hash> twice = all;
  twice.push_back(all[0]);
  twice.push_back(hash_of(999));  // no row: skipped
  auto r = ask(delete_cmd(twice, false));
  ASSERT_TRUE(r.has_value() && r->has_value());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(get(all[i]), std::nullopt);
    Rows rw = rows(all[i]);
    EXPECT_FALSE(rw.blob || rw.data || rw.outboard);
    for (K k : kAllFileKinds) {
      // A file must be gone exactly when its kind is in the case's list, so both removed and kept
      // files are checked.
      const bool gone = std::find(cases[i].removed.begin(), cases[i].removed.end(), k) != cases[i].removed.end();
      EXPECT_EQ(exists(all[i], k), !gone) << debug(k);
    }
  }
  // With force, protection is not consulted.
  set(hash_of(50), owned_state(1));
  // The Set just before has protected this hash again, so the delete works only because of the
  // force flag.
  ASSERT_TRUE(ask(delete_cmd({hash_of(50)}, true))->has_value());
  EXPECT_EQ(get(hash_of(50)), std::nullopt);
}

TEST_F(Meta, DumpPrintsEveryTable) {
  set(hash_of(1), inline_state(10));
  ASSERT_TRUE(ask(set_tag_cmd("dc/file/x", {hash_of(1), BlobFormat::Raw}))->has_value());
  LogLines logs("pemu_blobs::store::fs::meta");
  ::testing::internal::CaptureStdout();
  auto r = ask(dump_cmd());
  // The dump has been answered by now, so its output is complete. Fetching it also ends the
  // capture, before an assertion can leave the test.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value() && r->has_value());
  const std::string hex = hash_of(1).to_hex();
  // Inline data is printed as its length, 10, and not as bytes. No inline outboard exists, so that
  // table adds no line.
  const std::string want = "blobs: " + hex + " -> Complete { data_location: Inline(()), outboard_location: NotNeeded }\n" +
                           "tags: \"dc/file/x\" -> " + HashAndFormat{hash_of(1), BlobFormat::Raw}.debug() + "\n" +
                           "inline_data: " + hex + " -> 10\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(logs.at(spdlog::level::trace).back(), "dumping database");
}

TEST(MetaDump, AnEmptyDatabasePrintsNothing) {
  MetaHarness h;
  ASSERT_TRUE(h.open().has_value());
  h.start();
  ::testing::internal::CaptureStdout();
  auto r = h.run(h.db().dump());
  // An empty table leaves no trace, not even a heading.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(r.has_value());
}

TEST(MetaTags, CreateTagInOneMillisecondGivesDistinctNames) {
  using namespace std::chrono;
  const auto at = sys_days(year(2026) / 12 / 12) + hours(5) + minutes(59) + seconds(35) + milliseconds(123) +
                  microseconds(456);
  // The clock is fixed, so both tags are made at the very same instant and must be told apart by
  // something other than the time.
  MetaHarness h(kCommandChannelCapacity, {}, ActorEnv{.wall_clock = [at] { return at; }});
  ASSERT_TRUE(h.open().has_value());
  auto a = create_tag_cmd({hash_of(1), BlobFormat::Raw});
  auto b = create_tag_cmd({hash_of(2), BlobFormat::Raw});
  // Both commands are queued before the actor starts, so they are already waiting when it takes
  // its first batch.
  h.queue(std::move(a.first));
  h.queue(std::move(b.first));
  h.start();  // both in one write batch
  auto ra = h.run(a.second.recv());
  auto rb = h.run(b.second.recv());
  ASSERT_TRUE(ra.has_value() && ra->has_value());
  ASSERT_TRUE(rb.has_value() && rb->has_value());
  // The name carries milliseconds only: 35 seconds, 123 milliseconds and 456 microseconds become
  // 35.123.
  EXPECT_EQ(**ra, Tag("auto-2026-12-12T05:59:35.123Z"));
  // The second command has to notice the name taken by the first, although both run in one batch,
  // and appends "-1".
  EXPECT_EQ(**rb, Tag("auto-2026-12-12T05:59:35.123Z-1"));
}

TEST_F(Meta, ListBlobsShowsItsSnapshotInKeyOrder) {
  set(hash_of(3), owned_state(3));
  set(hash_of(1), EntryState::partial(std::nullopt));
  set(hash_of(2), inline_state(2));
  // The hashes were set in the order 3, 1, 2, so a listing in the order of writing would not match
  // the one expected below.
  auto snap = h.run(h.db().snapshot());
  ASSERT_TRUE(snap.has_value());
  // Changes after the snapshot are not in it.
  set(hash_of(4), owned_state(4));
  // Hash 1 is deleted before the listing starts but after the snapshot was taken, so it must still
  // be listed, while hash 4 must not.
  ASSERT_TRUE(ask(delete_cmd({hash_of(1)}, true))->has_value());
  auto [tx, rx] = base::async::channel<ApiResult<Hash>>(1);  // the listing waits while the stream is full
  auto task = h.runtime().spawn(list_blobs(std::move(*snap), std::move(tx)));
  std::vector<Hash> got;
  // The listing owns the only sender, so the channel closes when it ends, and the failed receive
  // is what stops this loop.
  for (;;) {
    auto item = h.run(rx.recv());
    if (!item) break;
    ASSERT_TRUE(item->has_value());
    got.push_back(**item);
  }
  (void)h.run(task.join());
  EXPECT_EQ(got, (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(3)}));

  // A listing whose receiver is gone still runs to its end.
  auto again = h.run(h.db().snapshot());
  ASSERT_TRUE(again.has_value());
  auto [tx2, rx2] = base::async::channel<ApiResult<Hash>>(1);
  // The receiver goes before the listing starts, so no item can be delivered; the join must still
  // return rather than wait for room in the channel.
  rx2.reset();
  auto ended = h.run(h.runtime().spawn(list_blobs(std::move(*again), std::move(tx2))).join());
  EXPECT_TRUE(ended.has_value());
}

}  // namespace
}  // namespace pemu::blobs::store::fs::meta
