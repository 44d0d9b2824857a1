// Reconciliation on small fixtures: the codec, the three-entry exchange, the edge cases, put, the range guard
// and the content-status lookups.
#include "pemu_docs/ranger/ranger.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::ranger {
namespace {

using testing::make_entry;
using testing::make_marker;
using testing::run;

// Rows and keys of one namespace and two authors. Everything comes from fixed seeds, so two calls
// with the same arguments give equal entries, and the tests can rebuild a row instead of keeping
// it. The helpers e, m and k sign or build with a1 alone; a row of a2 has to go through
// make_entry.
struct Fx {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author a1 = testing::author_from_seed(1);
  Author a2 = testing::author_from_seed(2);
  // Without len the length is left to make_entry. Giving one makes rows that differ in length
  // alone, which neither the fingerprint nor compare_values takes into account.
  SignedEntry e(std::string_view key, uint64_t ts, std::string_view content = "x",
                std::optional<uint64_t> len = std::nullopt) const {
    return make_entry(ns, a1, key, ts, content, len);
  }
  SignedEntry m(std::string_view key, uint64_t ts) const { return make_marker(ns, a1, key, ts); }
  Key k(std::string_view key) const {
    return Key::make(ns.id(), a1.id(), std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  MemoryStore store(const std::vector<SignedEntry>& rows) const {
    MemoryStore s(ns.id());
    // entry_put skips the newer-wins rule, so a fixture can hold rows that put would not leave
    // side by side, such as "ab" at 1 next to "a" at 2. Filling the store through put would drop
    // such rows before the test starts.
    for (const auto& r : rows) EXPECT_TRUE(s.entry_put(r));
    return s;
  }
};

std::vector<uint8_t> encode(const Message& m) {
  base::codec::Writer w;
  m.encode(w);
  return w.take();
}

// "F" for a fingerprint, "I<n>" or "I<n>r" for an item with n entries (r: is_reply).
std::vector<std::string> shape(const std::optional<Message>& m) {
  std::vector<std::string> out;
  // No answer at all and an answer without parts both come out as an empty list, which is what {}
  // means in the expected shapes.
  if (!m) return out;
  for (const auto& p : m->parts) {
    if (std::holds_alternative<RangeFingerprint>(p)) {
      out.push_back("F");
    } else {
      const auto& item = std::get<RangeItem>(p);
      out.push_back("I" + std::to_string(item.entries.size()) + (item.is_reply ? "r" : ""));
    }
  }
  return out;
}

// Starts from the fingerprint of the empty set and XORs each entry in, so the order of the entries
// does not matter and an empty list gives Fingerprint::empty(). An entry listed twice would cancel
// itself out, so callers pass distinct ones.
Fingerprint fingerprint_of(const std::vector<SignedEntry>& entries) {
  Fingerprint fp;
  for (const auto& e : entries) fp ^= Fingerprint::of(e);
  return fp;
}

// Covers both kinds of part, all three forms of a range and both values of is_reply. Each message
// has to come back equal, and encoded_size has to match the real encoding because the bound on an
// answer's size is expressed in the same unit.
TEST(RangerCodec, RoundTripsAndSizes) {
  Fx fx;
  Message m;
  m.parts.emplace_back(RangeFingerprint{Range{fx.k("a"), fx.k("b")}, fingerprint_of({fx.e("a", 1)})});
  // "b" sorts after the empty key of the same author, so this range wraps: it holds the keys from
  // "b" on and, below the empty key, those of whatever sorts earlier.
  m.parts.emplace_back(RangeItem{Range{fx.k("b"), fx.k("")},
                                 {{fx.e("b", 2), ContentStatus::Incomplete}, {fx.m("c", 3), ContentStatus::Missing}},
                                 true});
  m.parts.emplace_back(RangeItem{Range{fx.k(""), fx.k("")}, {}, false});
  // One empty item over a bounded range: shorter than a fingerprint over two full keys, and still a message.
  Message empty_item;
  empty_item.parts.emplace_back(RangeItem{Range{fx.k("a"), fx.k("b")}, {}, true});
  for (const Message& msg : {Message{}, m, empty_item}) {
    const auto bytes = encode(msg);
    EXPECT_EQ(bytes.size(), msg.encoded_size());
    base::codec::Reader r(bytes);
    auto back = Message::decode(r);
    ASSERT_TRUE(back) << back.error().to_string();
    // A decoder that stopped early could still produce an equal message, so the reader must also
    // have nothing left.
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(*back, msg);
  }
}

// Starts from one valid encoding and spoils a single byte at a time, so each refusal can come only
// from the field that was changed. Truncations and a short key in a fingerprint part follow.
TEST(RangerCodec, RefusesMalformedInput) {
  Fx fx;
  Message item_msg;
  item_msg.parts.emplace_back(RangeItem{Range{fx.k("a"), fx.k("b")}, {{fx.e("a", 1), ContentStatus::Complete}}, false});
  const auto good = encode(item_msg);
  // Offsets: count 1, variant at 1, then start (1 + 65), end (1 + 65), entry count, the entry, status, is_reply.
  const size_t variant_at = 1, status_at = good.size() - 2, reply_at = good.size() - 1;
  // Complete is written as 0. The check also catches a change of layout that would make the
  // offsets above point at other bytes.
  ASSERT_EQ(good[status_at], 0);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each value is the first one past what the field allows: variants are 0 and 1, statuses 0 to 2,
  // the flag 0 or 1. The last case lowers the length byte of the start key from 65 to 63, one less
  // than the 64 bytes of namespace and author that a key must have.
  for (const Case& c : {Case{"variant 2", variant_at, 2}, Case{"status 3", status_at, 3},
                        Case{"is_reply 2", reply_at, 2}, Case{"start 63 bytes", variant_at + 1, 63}}) {
    auto bad = good;
    bad[c.at] = c.value;
    base::codec::Reader r(bad);
    EXPECT_FALSE(Message::decode(r)) << c.name;
  }
  // Every proper prefix has to fail, the empty input included, since that lacks even the count of
  // parts.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    base::codec::Reader r{std::span<const uint8_t>(good).first(cut)};
    EXPECT_FALSE(Message::decode(r)) << "cut at " << cut;
  }
  // A bound of 63 bytes in a fingerprint part.
  std::vector<uint8_t> short_key{1, 0, 63};
  // After the three bytes above come 63 bytes of start key, one length byte for the end key, its
  // 64 bytes and a 32-byte fingerprint, 163 bytes in all. The rest is complete, so the short start
  // key is the only reason to refuse it.
  short_key.resize(short_key.size() + 63 + 1 + 64 + 32, 0);
  // The length byte of the end key sits right after the 3 leading bytes and the 63 bytes of the
  // start key, at index 66.
  short_key[3 + 63] = 64;
  base::codec::Reader r(short_key);
  EXPECT_FALSE(Message::decode(r));
}

// An empty store has no first key to start from, so init uses 64 zero bytes for both bounds. Equal
// bounds mean the whole set, so the receiver compares everything it holds against the empty
// fingerprint.
TEST(Ranger, InitOfEmptyStoreIsZeroKeysWithEmptyFingerprint) {
  Fx fx;
  auto s = fx.store({});
  auto m = init(s);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts.size(), 1u);
  const auto& fp = std::get<RangeFingerprint>(m->parts[0]);
  EXPECT_EQ(fp.range.start.as_bytes().size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(fp.range.start.as_bytes(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(fp.range.is_all());
  EXPECT_EQ(fp.fingerprint, Fingerprint::empty());
}

// Follows one exchange by hand. A sends its fingerprint, B holds nothing and asks with an empty
// item, A answers that item with the three entries B lacks, and B stores them and stays silent
// because a reply is not answered.
TEST(Ranger, ThreeEntriesToAnEmptyReplica) {
  Fx fx;
  const std::vector<SignedEntry> abc{fx.e("a1", 1), fx.e("a2", 2), fx.e("a3", 3)};
  auto a = fx.store(abc);
  auto b = fx.store({});
  auto cb = testing::validating_callbacks(fx.ns.id());

  auto m1 = init(a);
  ASSERT_TRUE(m1);
  EXPECT_EQ(shape(*m1), std::vector<std::string>{"F"});
  // The first key held serves as both bounds, which makes it the whole set. The same range then
  // travels unchanged through the later messages.
  const Range all{fx.k("a1"), fx.k("a1")};
  EXPECT_EQ(std::get<RangeFingerprint>(m1->parts[0]).range, all);
  EXPECT_EQ(std::get<RangeFingerprint>(m1->parts[0]).fingerprint, fingerprint_of(abc));

  auto m2 = run(process_message(b, Settings{}, *m1, cb));
  // There are two layers to check: the outer one says whether processing succeeded, the inner one
  // whether there is anything to send back.
  ASSERT_TRUE(m2 && *m2);
  EXPECT_EQ(shape(*m2), std::vector<std::string>{"I0"});
  EXPECT_EQ(std::get<RangeItem>((*m2)->parts[0]).range, all);

  auto m3 = run(process_message(a, Settings{}, **m2, cb));
  ASSERT_TRUE(m3 && *m3);
  EXPECT_EQ(shape(*m3), std::vector<std::string>{"I3r"});
  const auto& item = std::get<RangeItem>((*m3)->parts[0]);
  EXPECT_EQ(item.range, all);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(item.entries[i].first, abc[i]);

  auto m4 = run(process_message(b, Settings{}, **m3, cb));
  ASSERT_TRUE(m4);
  // Success without a message is how the exchange ends.
  EXPECT_FALSE(*m4);
  EXPECT_EQ(b.entries(), abc);
}

// An honest exchange, both ways, byte for byte: 120 against 120 entries of two authors with 12 differences
// (missing on either side, newer on either side, a deletion marker), with adjacent, wrapping and whole-set
// ranges on the way. The digest pins every message's bytes; a change of the algorithm's output shows here.
TEST(Ranger, AnHonestExchangeKeepsItsBytes) {
  Fx fx;
  std::vector<SignedEntry> rows_a, rows_b;
  for (int i = 0; i < 120; ++i) {
    // The keys run from "doc/1000" to "doc/1119" and all have the same length, so none is a prefix
    // of another. A marker therefore touches only its own key, and the 12 differences stay
    // independent of each other.
    const std::string key = "doc/" + std::to_string(1000 + i);
    const Author& who = i % 3 == 0 ? fx.a2 : fx.a1;
    auto row = make_entry(fx.ns, who, key, 1000 + i, key);
    // For i = 47, 47 % 10 is 7 and d is 4, so B lacks that row; for i = 77, d is 7 and A holds a
    // marker for it. As d runs from 0 to 11, each of the four kinds of difference occurs three
    // times.
    const int d = i % 10 == 7 ? i / 10 : -1;  // entries 7, 17, ..., 117 differ
    if (d < 0) {
      rows_a.push_back(row);
      rows_b.push_back(row);
    } else if (d % 4 == 0) {
      rows_a.push_back(row);  // B lacks it
    } else if (d % 4 == 1) {
      rows_b.push_back(row);  // A lacks it
    } else if (d % 4 == 2) {
      rows_a.push_back(row);
      // The timestamp 5000 + i beats 1000 + i, so B's version has to replace A's. The changed
      // content gives it another hash as well.
      rows_b.push_back(make_entry(fx.ns, who, key, 5000 + i, key + "/newer"));
    } else {
      // The marker is newer than B's row at 1000 + i, so it must remove that row on arrival and
      // both sides end up with the marker.
      rows_a.push_back(make_marker(fx.ns, who, key, 6000 + i));
      rows_b.push_back(row);
    }
  }
  auto a = fx.store(rows_a);
  auto b = fx.store(rows_b);
  auto cb = testing::validating_callbacks(fx.ns.id());
  // One hasher runs over all messages in the order they are sent, so a changed, added or reordered
  // message alters the digest. The separate counts of messages and bytes give a first hint of what
  // kind of change it was.
  base::crypto::blake3::Hasher transcript;
  size_t messages = 0, bytes = 0;
  auto first = init(a);
  ASSERT_TRUE(first);
  std::optional<Message> msg = std::move(*first);
  // A made the first message, so B receives first; after that the two take turns.
  MemoryStore* receiver = &b;
  while (msg) {
    // Ends the test if the two sides keep answering each other, where the loop would otherwise not
    // return.
    ASSERT_LT(++messages, 100u);
    const auto wire = encode(*msg);
    transcript.update(wire);
    bytes += wire.size();
    // What goes on the wire decodes to what was sent.
    base::codec::Reader r(wire);
    auto decoded = Message::decode(r);
    ASSERT_TRUE(decoded);
    // The receiver works on the decoded copy, so anything the codec lost would show in the later
    // messages and in the final stores.
    auto answer = run(process_message(*receiver, Settings{}, std::move(*decoded), cb));
    ASSERT_TRUE(answer) << answer.error().to_string();
    msg = std::move(*answer);
    receiver = receiver == &a ? &b : &a;
  }
  EXPECT_EQ(a.entries(), b.entries());
  EXPECT_EQ(messages, 10u);
  EXPECT_EQ(bytes, 25871u);
  EXPECT_EQ(base::to_hex(transcript.finalize()), "414514f75c8d6f5a4ab60dd7d75f7838475cc7742637250c2a97efc818a06e81");
}

// One received message against a small local store: the answer's shape, what got inserted, what is stored.
TEST(Ranger, EdgeCases) {
  Fx fx;
  const auto all = [&](std::string_view at) { return Range{fx.k(at), fx.k(at)}; };
  const auto item = [&](std::vector<SignedEntry> es, bool reply) {
    // The range is the whole set, so when the item is not a reply, the receiver looks at all its
    // own rows for what the sender lacks.
    RangeItem it{all("a"), {}, reply};
    for (auto& e : es) it.entries.emplace_back(e, ContentStatus::Complete);
    return Message{{it}};
  };
  const auto fp = [&](Range r, Fingerprint f) { return Message{{RangeFingerprint{std::move(r), f}}}; };
  const auto five = std::vector{fx.e("a", 1), fx.e("b", 1), fx.e("c", 1), fx.e("d", 1), fx.e("e", 1)};
  // A fingerprint of a row that no case stores. It matches none of the local sets and is not the
  // empty one either, so it forces the receiver to list or split its range.
  const auto other = fingerprint_of({fx.e("zz", 9)});
  struct Case {
    const char* name;
    std::vector<SignedEntry> local;
    Message received;
    std::vector<std::string> answer;
    size_t inserted;
    // Compared element by element with the store's listing, so the rows have to be written in key
    // order.
    std::vector<SignedEntry> after;
  };
  // A fingerprint part carries no entries, so those cases insert nothing. For items, the answer
  // and the insertion are separate results: an older "a" at 5 against a local "a" at 10 is not
  // inserted, yet the local row goes back as "I1r", while an equal row does neither. An equal
  // marker is written again and counts as inserted, but is not sent back.
  const std::vector<Case> cases{
      {"empty replicas", {}, fp(all(""), Fingerprint::empty()), {}, 0, {}},
      {"x = y is the whole set", {fx.e("a", 1), fx.e("b", 1)},
       fp(all("q"), fingerprint_of({fx.e("a", 1), fx.e("b", 1)})), {}, 0, {fx.e("a", 1), fx.e("b", 1)}},
      {"one entry -> item", {fx.e("a", 1)}, fp(all("a"), other), {"I1"}, 0, {fx.e("a", 1)}},
      {"no entry -> empty item", {}, fp(all("a"), other), {"I0"}, 0, {}},
      {"empty fingerprint -> all unsplit", five, fp(all("a"), Fingerprint::empty()), {"I5"}, 0, five},
      {"is_reply true unanswered", {fx.e("a", 1)}, item({fx.e("b", 1)}, true), {}, 1, {fx.e("a", 1), fx.e("b", 1)}},
      {"is_reply false answered", {fx.e("a", 1)}, item({fx.e("b", 1)}, false), {"I1r"}, 1,
       {fx.e("a", 1), fx.e("b", 1)}},
      {"equal entry not resent", {fx.e("a", 10)}, item({fx.e("a", 10)}, false), {}, 0, {fx.e("a", 10)}},
      {"equal marker rewritten", {fx.m("a", 10)}, item({fx.m("a", 10)}, false), {}, 1, {fx.m("a", 10)}},
      {"older than local", {fx.e("a", 10)}, item({fx.e("a", 5)}, false), {"I1r"}, 0, {fx.e("a", 10)}},
      {"older than a local marker", {fx.m("a", 10)}, item({fx.e("a", 5)}, false), {"I1r"}, 0, {fx.m("a", 10)}},
      {"prefix of a newer key", {fx.e("ab", 10)}, item({fx.e("a", 5)}, true), {}, 1, {fx.e("a", 5), fx.e("ab", 10)}},
      {"under a newer prefix", {fx.e("a", 10)}, item({fx.e("ab", 5)}, true), {}, 0, {fx.e("a", 10)}},
      {"under a newer prefix marker", {fx.m("a", 10)}, item({fx.e("ab", 5)}, true), {}, 0, {fx.m("a", 10)}},
      {"newer under a prefix marker", {fx.m("a", 10)}, item({fx.e("ab", 15)}, true), {}, 1,
       {fx.m("a", 10), fx.e("ab", 15)}},
      {"empty key removes what is not newer", {fx.e("a", 5), fx.e("b", 20)}, item({fx.e("", 10)}, true), {}, 1,
       {fx.e("", 10), fx.e("b", 20)}},
      {"length-only difference agrees", {fx.e("a", 10, "x", 3)}, fp(all("a"), fingerprint_of({fx.e("a", 10, "x", 99)})),
       {}, 0, {fx.e("a", 10, "x", 3)}},
      {"two entries -> two items", {fx.e("a", 1), fx.e("b", 1)}, fp(all("a"), other), {"I1", "I1"}, 0,
       {fx.e("a", 1), fx.e("b", 1)}},
      {"five entries -> two fingerprints", five, fp(Range{fx.k(""), fx.k("z")}, other), {"F", "F"}, 0, five},
  };
  for (const auto& c : cases) {
    auto s = fx.store(c.local);
    size_t inserted = 0;
    // Callbacks are made anew for each case because they count into that case's own variable.
    auto cb = testing::validating_callbacks(fx.ns.id(), &inserted);
    auto answer = run(process_message(s, Settings{}, c.received, cb));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    EXPECT_EQ(shape(*answer), c.answer) << c.name;
    EXPECT_EQ(inserted, c.inserted) << c.name;
    EXPECT_EQ(s.entries(), c.after) << c.name;
  }
}

// Checks where a differing range is cut, for a plain range and for a wrapping one. The two halves
// must touch at the pivot and keep the outer bounds, so that together they cover the received
// range and share no key, which the receiver of the answer insists on.
TEST(Ranger, SplitsAtThePivots) {
  Fx fx;
  const auto five = std::vector{fx.e("a", 1), fx.e("b", 1), fx.e("c", 1), fx.e("d", 1), fx.e("e", 1)};
  auto s = fx.store(five);
  const Range r{fx.k(""), fx.k("z")};
  auto answer = run(process_message(s, Settings{}, Message{{RangeFingerprint{r, Fingerprint::empty()}}}, {}));
  ASSERT_TRUE(answer && *answer);
  // An empty fingerprint is answered unsplit; a differing one splits at the middle entry.
  EXPECT_EQ(shape(*answer), std::vector<std::string>{"I5"});
  // The fingerprint of "a" alone is neither empty nor that of the five rows, so the range is
  // split. The pivot is at 5 / 2 = 2, the third row "c": the first half holds a and b, the second
  // c, d and e. Both hold more than one row and so go out as fingerprints; a half with a single
  // row would be an item.
  answer = run(process_message(s, Settings{}, Message{{RangeFingerprint{r, fingerprint_of({five[0]})}}}, {}));
  ASSERT_TRUE(answer && *answer);
  ASSERT_EQ(shape(*answer), (std::vector<std::string>{"F", "F"}));
  EXPECT_EQ(std::get<RangeFingerprint>((*answer)->parts[0]).range, (Range{fx.k(""), fx.k("c")}));
  EXPECT_EQ(std::get<RangeFingerprint>((*answer)->parts[1]).range, (Range{fx.k("c"), fx.k("z")}));
  // A wrapping range from "c" round to "b".
  const Range wrap{fx.k("c"), fx.k("b")};
  answer = run(process_message(s, Settings{}, Message{{RangeFingerprint{wrap, fingerprint_of({five[0]})}}}, {}));
  ASSERT_TRUE(answer && *answer);
  // Local listing: a, c, d, e (s = 1, n = 4): pivot 0 at (1 + 2) % 4 = 3 -> e; (c, e) holds c, d and the
  // wrapping (e, b) holds e, a.
  ASSERT_EQ(shape(*answer), (std::vector<std::string>{"F", "F"}));
  EXPECT_EQ(std::get<RangeFingerprint>((*answer)->parts[0]).range, (Range{fx.k("c"), fx.k("e")}));
  EXPECT_EQ(std::get<RangeFingerprint>((*answer)->parts[1]).range, (Range{fx.k("e"), fx.k("b")}));
}

// Runs put on its own, without messages. Inserted.removed counts the rows that went, the old row
// under the very same key included, so replacing one row gives 1 and a new key gives 0.
TEST(Ranger, PutOutcomes) {
  Fx fx;
  struct Case {
    const char* name;
    std::vector<SignedEntry> local;
    SignedEntry entry;
    std::optional<size_t> removed;  // nullopt: NotInserted
  };
  // A row can be refused only by one whose key is a prefix of its own, so "a" at 9 does not stop
  // the empty key at 5, and being newer it also stays. Storing "a" at 5 over "ab" at 1, "ac" at 9
  // and "a" at 2 removes two rows and keeps "ac". The empty key has cases of its own because
  // prefixes_of lists non-empty prefixes only, so a check through that listing alone would miss a
  // row there.
  const std::vector<Case> cases{
      {"new key", {}, fx.e("a", 1), 0},
      {"equal non-empty", {fx.e("a", 1)}, fx.e("a", 1), std::nullopt},
      {"equal marker", {fx.m("a", 1)}, fx.m("a", 1), 1},
      {"newer marker keeps out an older entry", {fx.m("a", 9)}, fx.e("a", 1), std::nullopt},
      {"newer marker keeps out an older extension", {fx.m("a", 9)}, fx.e("ab", 1), std::nullopt},
      {"newer marker keeps out an older marker under it", {fx.m("a", 9)}, fx.m("ab", 1), std::nullopt},
      {"older marker replaced by a newer entry", {fx.m("a", 1)}, fx.e("a", 9), 1},
      {"an extension newer than the marker stays", {fx.m("a", 1)}, fx.e("ab", 9), 0},
      {"extensions not newer go, newer stay", {fx.e("ab", 1), fx.e("ac", 9), fx.e("a", 2)}, fx.e("a", 5), 2},
      {"newer prefix refuses", {fx.e("a", 9)}, fx.e("abc", 5), std::nullopt},
      {"empty key never refused", {fx.e("a", 9)}, fx.e("", 5), 0},
      {"empty key entry keeps out an equal longer key", {fx.e("", 5)}, fx.e("a", 5), std::nullopt},
      {"empty key marker keeps out the author's older entries", {fx.m("", 9)}, fx.e("a", 5), std::nullopt},
      {"empty key marker again", {fx.m("", 9)}, fx.m("", 9), 1},
      {"older empty key entry refused", {fx.e("", 9)}, fx.e("", 5), std::nullopt},
      {"newer empty key entry replaces", {fx.e("", 5), fx.e("a", 6)}, fx.e("", 9), 2},
  };
  for (const auto& c : cases) {
    auto s = fx.store(c.local);
    auto out = put(s, c.entry);
    ASSERT_TRUE(out) << c.name;
    if (!c.removed) {
      EXPECT_TRUE(std::holds_alternative<NotInserted>(*out)) << c.name;
    } else {
      // std::get below throws on the other alternative, so a wrong outcome has to stop the test
      // here with the case's name.
      ASSERT_TRUE(std::holds_alternative<Inserted>(*out)) << c.name;
      EXPECT_EQ(std::get<Inserted>(*out).removed, *c.removed) << c.name;
    }
  }
}

// The store holds rows of two namespaces but reconciles only the first. A bounded range must have
// both bounds in that namespace, so the messages try both bounds foreign, only the end and only
// the start.
TEST(Ranger, RangeOutsideTheNamespaceEndsProcessingAndReadsNothing) {
  Fx fx;
  const auto other_ns = testing::namespace_from_seed(2);
  auto s = fx.store({fx.e("a", 1)});
  // Another document's rows in the same table.
  ASSERT_TRUE(s.entry_put(make_entry(other_ns, fx.a1, "secret", 1, "y")));
  const auto other_key = [&](std::string_view k) {
    return Key::make(other_ns.id(), fx.a1.id(), std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
  };
  const std::vector<Message> hostile{
      Message{{RangeFingerprint{Range{other_key(""), other_key("z")}, Fingerprint::empty()}}},
      Message{{RangeItem{Range{fx.k("a"), other_key("z")}, {}, false}}},
      Message{{RangeFingerprint{Range{other_key(""), fx.k("b")}, Fingerprint::empty()}}},
  };
  for (const auto& m : hostile) {
    auto answer = run(process_message(s, Settings{}, m, {}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "received range outside the namespace");
  }
  EXPECT_EQ(s.foreign_reads(), 0u);
  // The whole-set form passes whatever its bytes: an empty peer's first range is 64 zero bytes.
  auto zero = Key::make(NamespaceId{}, AuthorId{}, {});
  auto answer = run(process_message(s, Settings{}, Message{{RangeFingerprint{Range{zero, zero}, Fingerprint::empty()}}}, {}));
  ASSERT_TRUE(answer && *answer);
  // One entry, not two: even a range over the whole set lists only the store's own namespace and
  // leaves the other document's row out.
  EXPECT_EQ(shape(*answer), std::vector<std::string>{"I1"});
  EXPECT_EQ(s.foreign_reads(), 0u);
}

// Counts what a message makes the store do.
class CountingStore final : public Store {
 public:
  // Keeps a reference to the inner store, which has to outlive this one. Several wrappers can
  // follow each other over one store, each starting its counts at zero.
  explicit CountingStore(MemoryStore& inner) : inner_(inner) {}
  // Store::check_received_range judges bounds by this namespace, so it has to be the inner
  // store's.
  NamespaceId namespace_id() const override { return inner_.namespace_id(); }
  Result<Key> get_first() override { return inner_.get_first(); }
  Result<Fingerprint> get_fingerprint(const Range& range) override {
    ++reads;
    return inner_.get_fingerprint(range);
  }
  Result<std::vector<Result<SignedEntry>>> get_range(const Range& range) override {
    ++reads;
    auto got = inner_.get_range(range);
    if (got) listed += got->size();
    return got;
  }
  Result<void> entry_put(const SignedEntry& entry) override {
    ++writes;
    return inner_.entry_put(entry);
  }
  // This call, get_first and remove_prefix_filtered pass through uncounted; the counts cover
  // fingerprints, listings and writes.
  Result<std::vector<Result<SignedEntry>>> prefixes_of(const Key& key) override { return inner_.prefixes_of(key); }
  Result<size_t> remove_prefix_filtered(const Key& key, const std::function<bool(const Record&)>& pred) override {
    return inner_.remove_prefix_filtered(key, pred);
  }
  size_t reads = 0, listed = 0, writes = 0;

 private:
  MemoryStore& inner_;
};

// Ranges that share a key would each be fingerprinted, listed and split, or listed into the answer, however
// often the message names them: such a message is refused before the store is read or written. Ranges that
// only touch (one's end the next one's start, a wrapping range around the others) are what an honest peer sends.
TEST(Ranger, ReceivedRangesThatShareAKeyAreRefusedBeforeTheStoreIsRead) {
  Fx fx;
  std::vector<SignedEntry> rows;
  for (char c = 'a'; c <= 'h'; ++c) rows.push_back(fx.e(std::string(1, c), 10));
  auto mem = fx.store(rows);
  // Belongs to a row that is not stored, so no range here agrees with it. Each accepted message
  // therefore has work to do and must get an answer.
  const Fingerprint differs = Fingerprint::of(fx.e("x", 99));
  const auto F = [&](std::string_view s, std::string_view e) -> MessagePart {
    return RangeFingerprint{Range{fx.k(s), fx.k(e)}, differs};
  };
  const auto I = [&](std::string_view s, std::string_view e) -> MessagePart {
    RangeItem item{Range{fx.k(s), fx.k(e)}, {}, false};
    // At 20 this row is newer than the stored one at 10, so processing the item would insert it.
    // That gives the check for zero insertions its meaning.
    item.entries.emplace_back(fx.e(s, 20), ContentStatus::Complete);
    return item;
  };
  const std::string repeats = "received message repeats a range";
  const std::string overlap = "received message has overlapping ranges";
  struct Case {
    const char* name;
    std::vector<MessagePart> parts;
    std::string error;
  };
  // The same two bounds twice count as a repeat, also when another part lies between them.
  // Everything else that shares a key is an overlap: "a" to "a" and "c" to "c" have different
  // bytes but are both the whole set. The wrapping range from "g" to "b" holds "a", which "a" to
  // "c" holds too, and "h", which "h" to "z" holds. Two wrapping ranges both hold the keys above
  // the later of their starts.
  const std::vector<Case> refused{
      {"one fingerprint twice", {F("b", "d"), F("b", "d")}, repeats},
      {"an item and a fingerprint over one range", {I("b", "d"), F("f", "g"), F("b", "d")}, repeats},
      {"the same wrapping range twice", {F("g", "b"), F("g", "b")}, repeats},
      {"the whole set and a range", {F("a", "a"), F("c", "d")}, overlap},
      {"two whole sets written differently", {F("a", "a"), F("c", "c")}, overlap},
      {"a range inside another", {F("b", "f"), F("c", "d")}, overlap},
      {"two ranges that cross", {F("b", "e"), F("d", "g")}, overlap},
      {"a wrapping range over a plain one below its end", {F("g", "b"), F("a", "c")}, overlap},
      {"a wrapping range over a plain one above its start", {F("g", "b"), F("h", "z")}, overlap},
      {"two wrapping ranges", {F("g", "b"), F("f", "a")}, overlap},
      {"many items over one range", {I("b", "e"), I("b", "e"), I("b", "e"), I("b", "e")}, repeats},
  };
  for (const auto& c : refused) {
    CountingStore store(mem);
    size_t inserted = 0;
    auto cb = testing::validating_callbacks(fx.ns.id(), &inserted);
    auto answer = run(process_message(store, Settings{}, Message{c.parts}, cb));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
    EXPECT_EQ(store.reads + store.writes, 0u) << c.name;
    EXPECT_EQ(inserted, 0u) << c.name;
  }
  // The end of a range is not part of it, so "d" belongs to the range that starts there and not to
  // the one that ends there. The four ranges of the second case go once round the whole key space
  // without sharing a key.
  const std::vector<Case> accepted{
      {"the whole set alone", {F("a", "a")}, ""},
      {"adjacent ranges and a wrapping one around them", {F("b", "d"), I("d", "f"), F("f", "g"), F("g", "b")}, ""},
      {"a wrapping range and one between its ends", {F("g", "b"), F("b", "g")}, ""},
  };
  // All cases work on the same inner store, so a row taken from the item in the second case is
  // still there for the third. That does no harm, as the third needs only fingerprints that
  // differ.
  for (const auto& c : accepted) {
    CountingStore store(mem);
    auto answer = run(process_message(store, Settings{}, Message{c.parts}, testing::validating_callbacks(fx.ns.id())));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    EXPECT_TRUE(*answer) << c.name;
  }
}

// Past a bound on its parts, on the entries listed for it or on its answer's size, a message fails with an
// error naming the bound, before the answer's content statuses are looked up; at the bound it goes through.
TEST(Ranger, TheBoundsOfOneMessageEndItWithAnError) {
  Fx fx;
  std::vector<SignedEntry> rows;
  for (char c = 'a'; c <= 'j'; ++c) rows.push_back(fx.e(std::string(1, c), 10));
  const Message whole{{RangeFingerprint{Range{fx.k("a"), fx.k("a")}, Fingerprint::empty()}}};  // lists all ten
  const Message three{{RangeFingerprint{Range{fx.k("a"), fx.k("b")}, Fingerprint::empty()},
                       RangeFingerprint{Range{fx.k("b"), fx.k("c")}, Fingerprint::empty()},
                       RangeFingerprint{Range{fx.k("c"), fx.k("d")}, Fingerprint::empty()}}};
  // Measured with a run under the default settings, so the cases can sit exactly at the size and
  // one byte below it without a fixed number. The statuses differ between this run and the cases
  // below, but each takes one byte whatever its value.
  size_t answer_size = 0;
  {
    auto store = fx.store(rows);
    auto answer = run(process_message(store, Settings{}, whole, {}));
    ASSERT_TRUE(answer && *answer);
    answer_size = (*answer)->encoded_size();
    EXPECT_EQ(answer_size, encode(**answer).size());
  }
  struct Case {
    const char* name;
    Settings settings;
    const Message* message;
    std::string error;  // empty: goes through
  };
  // Each bound is inclusive and is tried at its value and one below it, while the other settings
  // keep their defaults. The empty fingerprint makes the whole-set range list all ten rows, so a
  // limit of 10 passes and 9 fails.
  const std::vector<Case> cases{
      {"parts at the bound", Settings{.max_parts = 3}, &three, ""},
      {"parts past the bound", Settings{.max_parts = 2}, &three, "received message has 3 parts, more than 2"},
      {"listing at the bound", Settings{.max_listed = 10}, &whole, ""},
      {"listing past the bound", Settings{.max_listed = 9}, &whole,
       "received message asks for more than 9 entries to be listed"},
      {"answer at the bound", Settings{.max_answer_bytes = answer_size}, &whole, ""},
      {"answer past the bound", Settings{.max_answer_bytes = answer_size - 1}, &whole,
       "answer to a received message would exceed " + std::to_string(answer_size - 1) + " bytes"},
  };
  for (const auto& c : cases) {
    auto store = fx.store(rows);
    size_t lookups = 0;
    Callbacks cb;
    cb.content_status = [&lookups](const SignedEntry&) -> asio::awaitable<ContentStatus> {
      ++lookups;
      co_return ContentStatus::Complete;
    };
    auto answer = run(process_message(store, c.settings, *c.message, cb));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
      EXPECT_TRUE(*answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
      // The bounds are checked before any status is asked for, so a refused message costs no
      // lookups.
      EXPECT_EQ(lookups, 0u) << c.name;
    }
  }
}

// Lookups may overlap and finish in any order, but each status has to end up beside its own entry.
// The empty fingerprint keeps all 150 rows in one item, so a single answer shows both the pairing
// and the peak.
TEST(Ranger, ContentStatusLookupsRunBoundedAndPairInOrder) {
  Fx fx;
  std::vector<SignedEntry> many;
  // Four-digit numbers make the byte order of the keys the same as the order of i, so row i of the
  // answer can be compared with many[i]. The timestamp equals i and drives both the delay and the
  // status.
  for (int i = 0; i < 150; ++i) many.push_back(fx.e("k" + std::to_string(1000 + i), static_cast<uint64_t>(i)));
  auto s = fx.store(many);
  size_t running = 0, peak = 0;
  Callbacks cb;
  // Later entries finish first: each lookup yields fewer times the later its entry.
  cb.content_status = [&](const SignedEntry& e) -> asio::awaitable<ContentStatus> {
    ++running;
    peak = std::max(peak, running);
    const uint64_t ts = e.timestamp();
    // The first entry yields 150 times and the last one once. Since every lookup yields at least
    // once, others can start before it ends, which lets the peak build up.
    for (uint64_t i = ts; i < 150; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --running;
    // The status follows from the entry itself, for example 1 for timestamp 4, and neighbouring
    // entries get different ones, so a shift by one place shows up.
    co_return static_cast<ContentStatus>(ts % 3);
  };
  auto answer = run(process_message(s, Settings{}, Message{{RangeFingerprint{Range{fx.k(""), fx.k("")}, Fingerprint::empty()}}}, cb));
  ASSERT_TRUE(answer && *answer);
  const auto& item = std::get<RangeItem>((*answer)->parts[0]);
  ASSERT_EQ(item.entries.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(item.entries[i].first, many[i]);
    EXPECT_EQ(item.entries[i].second, static_cast<ContentStatus>(many[i].timestamp() % 3));
  }
  // Equality checks two things: the limit is not exceeded, and it is really reached, so lookups
  // that ran one after another would fail too. This needs more rows than the limit.
  EXPECT_EQ(peak, kMaxConcurrentStatusLookups);
}

}  // namespace
}  // namespace pemu::docs::ranger
