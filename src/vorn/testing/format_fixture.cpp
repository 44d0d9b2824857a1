// The format fixture's recipe, its dump and its expected dump, written against the typed table API only.
#include "vorn/testing/format_fixture.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"

namespace vorn::testing {
namespace {

using U64 = Integer<uint64_t>;
using I32 = Integer<int32_t>;

// Gives 8 to 47 bytes that depend on both key and round, so an overwrite can be told from the
// first value. Key 3 has 29 bytes starting with 93 in round 0, and 30 bytes starting with 94 in
// round 1.
std::vector<uint8_t> number_value(uint64_t key, uint64_t round) {
  std::vector<uint8_t> v(8 + (key * 7 + round) % 40);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(key * 31 + i * 17 + round);
  return v;
}

// 997 is prime, so the 400 indexes used give distinct keys, yet not in ascending order: i = 76
// gives 00988 and i = 77 gives 00004. The last character takes two bytes in UTF-8, so keys are not
// plain ASCII.
std::string name_key(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "name-%05llu-\xc3\xa9", static_cast<unsigned long long>(i * 13 % 997));
  return buf;
}

// The recipe as plain containers.
struct Model {
  // Ordered containers, because the expected dump is printed by walking them and must come out in
  // the tables' key order.
  std::map<uint64_t, std::vector<uint8_t>> numbers;
  std::map<std::string, int32_t> names;
  std::map<uint64_t, std::set<uint64_t>> tags;
  bool has_empty = true;
};

// Mirrors the two commits of write_format_fixture step by step and returns the final state. A
// change to the data in one must be made in the other, or the dumps no longer match.
Model recipe() {
  Model m;
  for (uint64_t k = 0; k < 3000; ++k) m.numbers[k * 3] = number_value(k * 3, 0);
  for (uint64_t i = 0; i < 400; ++i) m.names[name_key(i)] = static_cast<int32_t>(i) - 200;
  // Key k gets k % 7 + 1 values; key 9 gets 9000, 9001 and 9002.
  for (uint64_t k = 0; k < 60; ++k)
    for (uint64_t j = 0; j <= k % 7; ++j) m.tags[k].insert(k * 1000 + j);
  for (uint64_t j = 0; j < 700; ++j) m.tags[5000].insert(j * j);
  // Second commit: removals, overwrites, a set shrunk back inline and one removed whole.
  for (uint64_t k = 300; k < 1500; k += 3) m.numbers.erase(k);
  // Rewrites 100 keys with round 1. With the 400 keys erased above, 2600 of the 3000 numbers
  // remain.
  for (uint64_t k = 0; k < 300; k += 3) m.numbers[k] = number_value(k, 1);
  for (uint64_t i = 0; i < 400; i += 5) m.names.erase(name_key(i));
  // Leaves 0, 1, 4 and 9 out of 700 squares.
  for (uint64_t j = 4; j < 700; ++j) m.tags[5000].erase(j * j);
  // Key 7 held the single value 7000; the key itself must vanish from the dump.
  m.tags.erase(7);
  return m;
}

// Turns a failed result into an exception that names the step, so the recipe stops at its first
// failure.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("format fixture: ") + what);
}

// Stricter than a plain commit: one that succeeds but reports a cleanup error also counts as a
// failure.
void commit(std::unique_ptr<WriteTransaction>& txn) {
  auto c = txn->commit();
  check(c.has_value() && !c->cleanup_error, "commit");
}

// Two lowercase digits per byte, high half first, so 0x5a becomes "5a" and no bytes become an
// empty string.
std::string hex(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace

// Two transactions, so that the second removes and overwrites data already committed by the first.
// In both, the table handles go out of scope before the commit.
void write_format_fixture(db::Database& d) {
  {
    auto txn = d.begin_write();
    check(txn.has_value(), "begin_write");
    {
      auto numbers = open_table<U64, ByteString>(**txn, "numbers");
      check(numbers.has_value(), "open numbers");
      for (uint64_t k = 0; k < 3000; ++k) {
        const auto v = number_value(k * 3, 0);
        check(numbers->insert(k * 3, Bytes(v)).has_value(), "insert number");
      }
      auto names = open_table<Str, I32>(**txn, "names");
      check(names.has_value(), "open names");
      for (uint64_t i = 0; i < 400; ++i)
        check(names->insert(name_key(i), static_cast<int32_t>(i) - 200).has_value(), "insert name");
      auto tags = open_multimap_table<U64, U64>(**txn, "tags");
      check(tags.has_value(), "open tags");
      for (uint64_t k = 0; k < 60; ++k)
        for (uint64_t j = 0; j <= k % 7; ++j) check(tags->insert(k, k * 1000 + j).has_value(), "insert tag");
      for (uint64_t j = 0; j < 700; ++j) check(tags->insert(5000, j * j).has_value(), "insert tag");
      // Opened and left without rows: a table must be listed and readable even when it holds
      // nothing.
      auto empty = open_table<U64, U64>(**txn, "empty");
      check(empty.has_value(), "open empty");
      // Filled here so that the second commit has a populated table to delete.
      auto scratch = open_table<U64, U64>(**txn, "scratch");
      check(scratch.has_value(), "open scratch");
      for (uint64_t k = 0; k < 500; ++k) check(scratch->insert(k, k).has_value(), "insert scratch");
    }
    commit(*txn);
  }
  {
    auto txn = d.begin_write();
    check(txn.has_value(), "begin_write");
    {
      auto numbers = open_table<U64, ByteString>(**txn, "numbers");
      check(numbers.has_value(), "open numbers");
      for (uint64_t k = 300; k < 1500; k += 3) check(numbers->remove(k).has_value(), "remove number");
      for (uint64_t k = 0; k < 300; k += 3) {
        const auto v = number_value(k, 1);
        check(numbers->insert(k, Bytes(v)).has_value(), "overwrite number");
      }
      auto names = open_table<Str, I32>(**txn, "names");
      check(names.has_value(), "open names");
      for (uint64_t i = 0; i < 400; i += 5) check(names->remove(name_key(i)).has_value(), "remove name");
      auto tags = open_multimap_table<U64, U64>(**txn, "tags");
      check(tags.has_value(), "open tags");
      // Shrinks the large set to its four smallest squares, matching the model.
      for (uint64_t j = 4; j < 700; ++j) check(tags->remove(5000, j * j).has_value(), "remove tag");
      check(tags->remove_all(7).has_value(), "remove_all");
    }
    // The result must also be true, which confirms that the table was there to delete.
    auto deleted = (*txn)->delete_table("scratch");
    check(deleted.has_value() && *deleted, "delete scratch");
    commit(*txn);
  }
}

// The text must equal expected_format_fixture_dump byte for byte, so spacing, section order and
// number format have to change in both together.
std::string dump_snapshot(const ReadTransaction& txn) {
  std::string out;
  auto names = txn.list_tables();
  check(names.has_value(), "list_tables");
  out += "tables:";
  for (const auto& n : *names) out += " " + n;
  out += "\n";
  {
    auto t = open_table<U64, ByteString>(txn, "numbers");
    check(t.has_value(), "open numbers");
    // The stored length is printed apart from the rows, so a wrong count shows even when the scan
    // is right.
    out += "numbers " + std::to_string(t->len()) + "\n";
    auto it = t->iter();
    check(it.has_value(), "iter numbers");
    // Each step has three outcomes: an error throws, an empty result ends the scan, and otherwise
    // there is a row to print.
    for (;;) {
      auto n = it->next();
      check(n.has_value(), "next number");
      if (!*n) break;
      auto k = (*n)->first.value();
      auto v = (*n)->second.value();
      check(k && v, "decode number");
      out += std::to_string(*k) + "=" + hex(*v) + "\n";
    }
  }
  {
    auto t = open_table<Str, I32>(txn, "names");
    check(t.has_value(), "open names");
    out += "names " + std::to_string(t->len()) + "\n";
    auto it = t->iter();
    check(it.has_value(), "iter names");
    for (;;) {
      auto n = it->next();
      check(n.has_value(), "next name");
      if (!*n) break;
      auto k = (*n)->first.value();
      auto v = (*n)->second.value();
      check(k && v, "decode name");
      // For example, i = 77 prints the key with 00004 and the value -123.
      out += std::string(*k) + "=" + std::to_string(*v) + "\n";
    }
  }
  {
    auto t = open_multimap_table<U64, U64>(txn, "tags");
    check(t.has_value(), "open tags");
    // The length is compared with a count of key-value pairs, not of keys.
    out += "tags " + std::to_string(t->len()) + "\n";
    auto it = t->iter();
    check(it.has_value(), "iter tags");
    for (;;) {
      auto n = it->next();
      check(n.has_value(), "next tag");
      if (!*n) break;
      auto k = (*n)->first.value();
      check(k.has_value(), "decode tag key");
      out += std::to_string(*k) + ":";
      // Each entry carries its own iterator over the key's values, drained here onto one line,
      // such as "5000: 0 1 4 9".
      for (;;) {
        auto v = (*n)->second.next();
        check(v.has_value(), "next tag value");
        if (!*v) break;
        auto x = (*v)->value();
        check(x.has_value(), "decode tag value");
        out += " " + std::to_string(*x);
      }
      out += "\n";
    }
  }
  {
    auto t = open_table<U64, U64>(txn, "empty");
    check(t.has_value(), "open empty");
    out += "empty " + std::to_string(t->len()) + "\n";
  }
  return out;
}

// Works from the model alone, so an engine fault cannot alter both sides of the comparison.
std::string expected_format_fixture_dump() {
  const Model m = recipe();
  // Neither the deleted scratch table nor the multimap table "tags" belongs in this list; the tags
  // have their own section below.
  std::string out = "tables: empty names numbers\n";
  out += "numbers " + std::to_string(m.numbers.size()) + "\n";
  for (const auto& [k, v] : m.numbers) out += std::to_string(k) + "=" + hex(v) + "\n";
  out += "names " + std::to_string(m.names.size()) + "\n";
  for (const auto& [k, v] : m.names) out += k + "=" + std::to_string(v) + "\n";
  // Sums the set sizes: keys 0 to 59 give 234 pairs, key 7 takes one away and key 5000 adds four,
  // making 237.
  uint64_t pairs = 0;
  for (const auto& [k, s] : m.tags) pairs += s.size();
  out += "tags " + std::to_string(pairs) + "\n";
  for (const auto& [k, s] : m.tags) {
    out += std::to_string(k) + ":";
    for (uint64_t v : s) out += " " + std::to_string(v);
    out += "\n";
  }
  out += "empty 0\n";
  return out;
}

}  // namespace vorn::testing
