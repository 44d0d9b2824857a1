// A whole device for live-sync tests on the in-memory network: a blob store serving "/pemu-bytes/4", a document
// store, gossip, a downloader, the live engine and the documents interface, all on one in-memory node that
// dispatches "/pemu-sync/1", "/pemu-gossip/1" and the blob protocol. Devices share one network and run time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/runtime.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/api/client.hpp"
#include "pemu_docs/docs.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu::docs::testing {

// A handler set after the node started (the engine needs the node's dialer first); refuses until then.
class LateHandler final : public ProtocolHandler {
 public:
  std::string debug() const override { return "LateHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
  asio::awaitable<void> shutdown() const override;
  void set(std::shared_ptr<const ProtocolHandler> h);
  void clear();

 private:
  std::shared_ptr<const ProtocolHandler> get() const;
  mutable std::mutex mu_;
  std::shared_ptr<const ProtocolHandler> h_;  // guarded by mu_
};

struct LiveDeviceOptions {
  // The rejoin back-off of gossip topics runs on this clock (the steady clock when null).
  base::async::Clock* clock = nullptr;
  // Wraps the dialer the engine dials syncs with (gossip and downloads keep the node's).
  std::function<std::shared_ptr<const Dialer>(std::shared_ptr<const Dialer>)> sync_dialer;
  // Wraps the dialer the downloader fetches content with.
  std::function<std::shared_ptr<const Dialer>(std::shared_ptr<const Dialer>)> download_dialer;
  // Wraps the blob provider the node serves.
  std::function<std::shared_ptr<const ProtocolHandler>(std::shared_ptr<const ProtocolHandler>)> blob_provider;
  // Room for insert events on their way to the live actor.
  size_t replica_events_capacity = 1024;
  // Who may sync, gossip and fetch blobs with this device (everyone when empty).
  std::function<bool(const pemu_base::PublicKey&)> peer_check;
};

class LiveDevice {
 public:
  // Key 32 copies of `seed`; the blob store in `dir`.
  LiveDevice(const quic::memory::Network& net, uint8_t seed, base::async::Runtime& rt, const std::filesystem::path& dir,
             LiveDeviceOptions options = {});
  ~LiveDevice();
  LiveDevice(const LiveDevice&) = delete;
  LiveDevice& operator=(const LiveDevice&) = delete;

  // The node's handlers (the engine among them) shut down, then the node; later calls do nothing.
  void stop();

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  const pemu_base::PublicKey& id() const { return node_->id(); }
  // The node's dialer (as gossip and downloads use it).
  const Dialer& dialer() const { return node_->dialer(); }
  std::shared_ptr<const Dialer> shared_dialer() const { return node_->shared_dialer(); }
  api::DocsApi api() const { return docs_->api(); }
  const std::shared_ptr<engine::Engine>& engine() const { return docs_->engine(); }
  blobs::api::Store blobs() const { return blob_store_->store(); }

 private:
  base::async::Runtime& rt_;
  std::optional<blobs::store::fs::FsStore> blob_store_;
  std::shared_ptr<LateHandler> sync_handler_ = std::make_shared<LateHandler>();
  std::shared_ptr<LateHandler> gossip_handler_ = std::make_shared<LateHandler>();
  std::unique_ptr<pemu::testing::MemoryNode> node_;
  std::shared_ptr<Docs> docs_;
  bool stopped_ = false;
};

}  // namespace pemu::docs::testing
