// Temp tags: in-memory, counted protection of blobs, grouped in numbered scopes owned by the store's main actor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::store::fs {

// Hashes a Hash with a per-process random seed, so map order reveals nothing stable.
struct SeededHashHasher {
  SeededHashHasher();
  size_t operator()(const Hash& h) const noexcept;
  uint64_t seed;
};

// Holders per hash, one counter per format (index: the BlobFormat value).
// invariant: no entry has both counters zero.
class TempCounterMap {
 public:
  void inc(const HashAndFormat& value);
  // Releases one holder, never below zero. Returns false when the hash has no entry.
  bool dec(const HashAndFormat& value);
  std::vector<HashAndFormat> to_vec() const;
  bool empty() const { return counters_.empty(); }

 private:
  std::unordered_map<Hash, std::array<uint64_t, 2>, SeededHashHasher> counters_;
};

// One scope's counts behind a lock of their own: tags are dropped on any thread.
class TempTagScope final : public TagCounter, public TagDrop {
 public:
  void on_create(const HashAndFormat& value) override;
  void on_drop(const HashAndFormat& value) override;
  // The counted values: per hash, Raw before HashSeq.
  std::vector<HashAndFormat> list() const;
  std::string debug() const;

 private:
  mutable std::mutex mu_;
  TempCounterMap map_;
};

// The store's table of scopes. No lock: only the main actor uses it.
class TempTags {
 public:
  // A tag counted in `scope`, which is made on first use whatever its number.
  TempTag create(api::proto::Scope scope, const HashAndFormat& value);
  // The next scope number (the first is 1) with a shared handle on its scope.
  std::pair<api::proto::Scope, std::shared_ptr<TempTagScope>> create_scope();
  // Forgets the scope; its counts are no longer listed and its tags' later drops find nothing.
  void end_scope(api::proto::Scope scope);
  // Every counted value of every scope; a value counted in several scopes appears once per scope.
  std::vector<HashAndFormat> list() const;

 private:
  struct ScopeHasher {
    size_t operator()(api::proto::Scope s) const noexcept { return std::hash<uint64_t>{}(s.value); }
  };
  std::unordered_map<api::proto::Scope, std::shared_ptr<TempTagScope>, ScopeHasher> scopes_;
  uint64_t next_scope_ = 0;
};

}  // namespace pemu::blobs::store::fs
