// An in-memory reconciliation store of one namespace, for tests, the simulator and the benchmark.
#pragma once

#include <map>

#include "pemu_docs/ranger/ranger.hpp"

namespace pemu::docs::ranger {

// Holds entries in key order. Entries of other namespaces may be put in directly (to stand for the other
// documents of a shared table); listings of the whole set and wrapping ranges stay in the namespace, while a
// plain range is read as its bounds say, so `foreign_reads` shows a range that strays.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(NamespaceId ns) : ns_(ns) {}

  NamespaceId namespace_id() const override { return ns_; }
  Result<Key> get_first() override;
  Result<Fingerprint> get_fingerprint(const Range& range) override;
  Result<std::vector<Result<SignedEntry>>> get_range(const Range& range) override;
  Result<void> entry_put(const SignedEntry& entry) override;
  Result<std::vector<Result<SignedEntry>>> prefixes_of(const Key& key) override;
  Result<size_t> remove_prefix_filtered(const Key& key, const std::function<bool(const Record&)>& pred) override;

  // This namespace's entries in key order.
  std::vector<SignedEntry> entries() const;
  size_t size() const;
  // Rows of another namespace read by a listing or fingerprint.
  size_t foreign_reads() const { return foreign_reads_; }

 private:
  template <class F>
  void for_each_in(const Range& range, F&& f);

  NamespaceId ns_;
  std::map<Key, SignedEntry> rows_;
  size_t foreign_reads_ = 0;
};

}  // namespace pemu::docs::ranger
