// The blob transfer protocol as the router serves it under "/pemu-bytes/4": one provider connection loop per
// accepted connection over one blob store and one event sender; its shutdown stops the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pemu/protocol/router.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/provider/events.hpp"
#include "pemu_blobs/provider/provider.hpp"

namespace pemu::blobs {

inline constexpr std::string_view kBlobsAlpn = "/pemu-bytes/4";

// Whether a peer may use the protocol; the node wires its membership here as well as to the endpoint's hook.
using PeerCheck = std::function<bool(const pemu_base::PublicKey&)>;

struct BlobsInner {
  api::Store store;
  provider::EventSender events;
  std::optional<PeerCheck> peer_check;
  provider::ConnectionLimits limits;
};

class BlobsProtocol final : public ProtocolHandler {
 public:
  // Without `events`, the default sender: nothing is sent, nothing asked, every push refused.
  BlobsProtocol(const api::Store& store, std::optional<provider::EventSender> events,
                std::optional<PeerCheck> peer_check = std::nullopt, provider::ConnectionLimits limits = {});

  // "BlobsProtocol { inner: BlobsInner { store: ..., events: ... } }".
  std::string debug() const override;
  // Serves the connection until it ends; a refused peer is closed with 1 "permission" before any stream is
  // read. Never fails.
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
  // Stops the blob store; a failure is logged ("error shutting down store: ").
  asio::awaitable<void> shutdown() const override;

 private:
  std::shared_ptr<const BlobsInner> inner_;
};

}  // namespace pemu::blobs
