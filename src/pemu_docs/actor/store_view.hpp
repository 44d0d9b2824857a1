// One namespace of the document database as a replica sees it: its entries through the store's open write
// transaction, the store's public-key cache, and the namespace's download policy.
#pragma once

#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/sync/replica.hpp"

namespace pemu::docs::actor {

// Borrows the store exclusively while it lives.
class StoreReplicaView final : public sync::ReplicaStore {
 public:
  StoreReplicaView(store::fs::Store& store, const NamespaceId& ns) : store_(store), instance_(ns, store), ns_(ns) {}
  ranger::Store& entries() override { return instance_; }
  PublicKeyStore& keys() override { return store_; }
  ranger::Result<store::DownloadPolicy> download_policy() override { return store_.get_download_policy(ns_); }

 private:
  store::fs::Store& store_;
  store::fs::StoreInstance instance_;
  NamespaceId ns_;
};

}  // namespace pemu::docs::actor
