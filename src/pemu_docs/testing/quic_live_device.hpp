// A whole device for live-sync tests on a loopback QUIC endpoint: a blob store serving "/pemu-bytes/4", a document
// store, gossip, a downloader, the live engine and the documents interface, behind a router that serves "/pemu-sync/1",
// "/pemu-gossip/1" and the blob protocol. Devices share the test's run time and find one another through the addresses
// in tickets and gossip.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/endpoint/hooks.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/api/client.hpp"
#include "pemu_docs/docs.hpp"

namespace pemu_gossip::net {
class Gossip;
}

namespace pemu::docs::testing {

// Wraps the handler the router serves under `alpn` (tests count what reaches a handler).
using HandlerWrap = std::function<std::shared_ptr<const ProtocolHandler>(const std::string& alpn,
                                                                         std::shared_ptr<const ProtocolHandler>)>;

struct QuicLiveDeviceOptions {
  // The endpoint's hooks, in order: they vet every dial before anything is sent and every connection after its
  // handshake, before any handler sees it.
  std::vector<std::shared_ptr<const EndpointHooks>> hooks;
  // Who may sync, gossip and fetch blobs with this device, checked by each handler itself (everyone when empty).
  std::function<bool(const pemu_base::PublicKey&)> peer_check;
  HandlerWrap wrap;
  // A dropped peer is noticed soon.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(1);
};

class QuicLiveDevice {
 public:
  // Key 32 copies of `seed`, bound on 127.0.0.1; the blob store in `dir`.
  QuicLiveDevice(uint8_t seed, base::async::Runtime& rt, const std::filesystem::path& dir,
                 QuicLiveDeviceOptions options = {});
  ~QuicLiveDevice();
  QuicLiveDevice(const QuicLiveDevice&) = delete;
  QuicLiveDevice& operator=(const QuicLiveDevice&) = delete;

  // The router shuts down (the engine, gossip and the blob provider and store with it); later calls do nothing.
  void stop();

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  pemu_base::PublicKey id() const { return ep_.id(); }
  pemu_base::EndpointAddr addr() const { return ep_.addr(); }
  const Endpoint& endpoint() const { return ep_; }
  api::DocsApi api() const { return docs_->api(); }
  const std::shared_ptr<engine::Engine>& engine() const { return docs_->engine(); }
  blobs::api::Store blobs() const { return blob_store_->store(); }
  // UDP payload bytes this endpoint sent and received so far.
  uint64_t wire_bytes() const;
  // UDP payload bytes this endpoint sent so far.
  uint64_t bytes_sent() const;

 private:
  base::async::Runtime& rt_;
  std::optional<blobs::store::fs::FsStore> blob_store_;
  Endpoint ep_;
  std::shared_ptr<pemu_gossip::net::Gossip> gossip_;
  std::shared_ptr<Docs> docs_;
  std::optional<Router> router_;
  bool stopped_ = false;
};

}  // namespace pemu::docs::testing
