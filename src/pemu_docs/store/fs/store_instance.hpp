// One namespace of the document database as the reconciliation store: every operation works in the store's
// open write transaction, so writes are visible at once to later operations.
#pragma once

#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/fs/store.hpp"

namespace pemu::docs::store::fs {

// Borrows the store exclusively while it lives.
class StoreInstance final : public ranger::Store {
 public:
  StoreInstance(const NamespaceId& ns, fs::Store& store) : ns_(ns), store_(&store) {}

  NamespaceId namespace_id() const override { return ns_; }
  // The smallest identifier of the namespace, or 64 zero bytes when it holds no entry.
  ranger::Result<ranger::Key> get_first() override;
  ranger::Result<ranger::Fingerprint> get_fingerprint(const ranger::Range& range) override;
  // A range whose bounds leave the namespace (other than the whole set) is refused.
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> get_range(const ranger::Range& range) override;
  // Records row, by-key row and the author's latest row, as one operation.
  ranger::Result<void> entry_put(const SignedEntry& entry) override;
  ranger::Result<std::vector<ranger::Result<SignedEntry>>> prefixes_of(const ranger::Key& key) override;
  // Removes records rows only; by-key rows of removed entries stay and readers pass over them.
  ranger::Result<size_t> remove_prefix_filtered(const ranger::Key& key,
                                                const std::function<bool(const Record&)>& pred) override;

  fs::Store& store() { return *store_; }

 private:
  NamespaceId ns_;
  fs::Store* store_;
};

}  // namespace pemu::docs::store::fs
