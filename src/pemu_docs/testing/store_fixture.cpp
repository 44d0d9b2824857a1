// Test helpers for the document database.
#include "pemu_docs/testing/store_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/crypto/blake3.hpp"
#include "pemu_docs/store/fs/query.hpp"

namespace pemu::docs::testing {

// Scratch directories, fixed keys, signed entries and a full listing for tests of the document
// database. mkdtemp fills in the X's of the template in place, so the path is known only after it
// succeeds, and a failure throws. Read errors are instead recorded as test failures.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "docs-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw for a failed deletion, so leaving a test cannot
  // end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

store::fs::AtRestKey at_rest_key(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return store::fs::AtRestKey(std::span<const uint8_t, 32>(b));
}

SignedEntry make_entry_bytes(const NamespaceSecret& ns, const Author& author, std::vector<uint8_t> key,
                             uint64_t timestamp, std::string_view content) {
  // Empty content uses Record::empty; "abc" gives length 3 and the BLAKE3 hash of those bytes.
  Entry e{RecordIdentifier::make(ns.id(), author.id(), key),
          content.empty() ? Record::empty(timestamp)
                          : Record{content.size(),
                                   Hash(base::crypto::blake3::hash({reinterpret_cast<const uint8_t*>(content.data()),
                                                                    content.size()})),
                                   timestamp}};
  return e.sign(ns, author);
}

std::vector<SignedEntry> stored_entries(store::fs::Store& store, const NamespaceId& ns) {
  store::Query q;
  q.include_empty = true;
  auto it = store.get_many(ns, q);
  EXPECT_TRUE(it) << (it ? "" : it.error().to_string());
  std::vector<SignedEntry> out;
  if (!it) return out;
  // The outer value ends the loop, the inner one is one row's result.
  while (auto e = it->next()) {
    EXPECT_TRUE(*e) << (*e ? "" : e->error().to_string());
    if (*e) out.push_back(std::move(**e));
  }
  return out;
}

}  // namespace pemu::docs::testing
