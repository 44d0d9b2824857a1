// Test helpers for the document database: temporary directories, fixed at-rest keys, entries with byte keys,
// and the full listing of a namespace.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::testing {

// A fresh directory, removed with everything in it when the value is released.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An at-rest key of 32 copies of `fill`.
store::fs::AtRestKey at_rest_key(uint8_t fill);

// An entry with arbitrary key bytes.
SignedEntry make_entry_bytes(const NamespaceSecret& ns, const Author& author, std::vector<uint8_t> key,
                             uint64_t timestamp, std::string_view content);

// Every entry of the namespace (empty ones too) from an owned snapshot, in records order; fails on an error.
std::vector<SignedEntry> stored_entries(store::fs::Store& store, const NamespaceId& ns);

}  // namespace pemu::docs::testing
