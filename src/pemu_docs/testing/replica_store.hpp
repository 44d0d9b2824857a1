// An in-memory replica store for tests and benchmarks: a MemoryStore of one namespace, uncached key checks, and
// a download policy that can be set or made to fail.
#pragma once

#include "pemu_docs/ranger/memory_store.hpp"
#include "pemu_docs/sync/replica.hpp"

namespace pemu::docs::testing {

// Forwards to a MemoryStore; with `fail` set every operation fails as a broken disk would.
class FailableStore final : public ranger::Store {
 public:
  explicit FailableStore(ranger::MemoryStore& rows) : rows_(rows) {}
  NamespaceId namespace_id() const override { return rows_.namespace_id(); }
  ranger::Result<ranger::Key> get_first() override {
    if (fail) return std::unexpected(broken());
    return rows_.get_first();
  }
  ranger::Result<ranger::Fingerprint> get_fingerprint(const ranger::Range& r) override {
    if (fail) return std::unexpected(broken());
    return rows_.get_fingerprint(r);
  }
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> get_range(const ranger::Range& r) override {
    if (fail) return std::unexpected(broken());
    return rows_.get_range(r);
  }
  ranger::Result<void> entry_put(const SignedEntry& e) override {
    if (fail) return std::unexpected(broken());
    return rows_.entry_put(e);
  }
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> prefixes_of(const ranger::Key& k) override {
    if (fail) return std::unexpected(broken());
    return rows_.prefixes_of(k);
  }
  ranger::Result<size_t> remove_prefix_filtered(const ranger::Key& k,
                                                const std::function<bool(const Record&)>& pred) override {
    if (fail) return std::unexpected(broken());
    return rows_.remove_prefix_filtered(k, pred);
  }
  static ranger::Error broken() { return ranger::Error("disk is gone"); }
  bool fail = false;

 private:
  ranger::MemoryStore& rows_;
};

class MemoryReplicaStore final : public sync::ReplicaStore {
 public:
  explicit MemoryReplicaStore(NamespaceId ns) : rows(ns), guarded(rows) {}

  ranger::Store& entries() override { return guarded; }
  PublicKeyStore& keys() override { return key_checks; }
  ranger::Result<store::DownloadPolicy> download_policy() override {
    if (policy_fails) return std::unexpected(ranger::Error("policy table unreadable"));
    return policy;
  }

  ranger::MemoryStore rows;
  FailableStore guarded;  // entries() as the replica sees it: set guarded.fail to break the store
  UncachedKeys key_checks;
  store::DownloadPolicy policy;
  bool policy_fails = false;
};

// A clock that always reads `us` microseconds.
inline sync::TimeSource fixed_time(uint64_t us) {
  return [us]() -> std::expected<uint64_t, ClockError> { return us; };
}
// A clock that reads before 1970.
inline sync::TimeSource drifted_time() {
  return []() -> std::expected<uint64_t, ClockError> { return std::unexpected(ClockError::TimeDrift); };
}

}  // namespace pemu::docs::testing
