// The blob protocol handler.
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"

#include "base/log.hpp"
#include "pemu/endpoint/connection.hpp"

namespace pemu::blobs {

namespace {
// Serves blob connections over one immutable state block that the handler and its running
// coroutines share. An accepted connection passes the optional peer check first and is then handed
// to the provider loop, which gets the store, event sender and limits. Shutdown goes to the same
// store.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_blobs::net_protocol");
  return l;
}
}  // namespace

BlobsProtocol::BlobsProtocol(const api::Store& store, std::optional<provider::EventSender> events,
                             std::optional<PeerCheck> peer_check, provider::ConnectionLimits limits)
    : inner_(std::make_shared<const BlobsInner>(
          BlobsInner{store, events ? std::move(*events) : provider::EventSender(), std::move(peer_check), limits})) {}

std::string BlobsProtocol::debug() const {
  return "BlobsProtocol { inner: BlobsInner { store: " + inner_->store.debug() + ", events: " + inner_->events.debug() +
         " } }";
}

asio::awaitable<std::expected<void, AcceptError>> BlobsProtocol::accept(Connection conn) const {
  // The coroutine frame holds its own reference, so the state outlives a suspension even if the
  // handler object is gone by then.
  auto inner = inner_;
  if (inner->peer_check && !(*inner->peer_check)(conn.remote_id())) {
    static constexpr std::string_view kReason = "permission";
    conn.close(1, std::span(reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size()));
    log()->debug("refused peer {}", conn.remote_id().fmt_short().view());
    // A refusal still counts as a handled connection, so the caller gets success and not an
    // AcceptError.
    co_return std::expected<void, AcceptError>{};
  }
  auto op = provider::handle_connection(std::move(conn), inner->store, inner->events, inner->limits);
  co_await std::move(op);
  co_return std::expected<void, AcceptError>{};
}

asio::awaitable<void> BlobsProtocol::shutdown() const {
  auto inner = inner_;
  auto op = inner->store.shutdown();
  auto r = co_await std::move(op);
  // The signature has no room for an error, so the log is its only outlet.
  if (!r) log()->error("error shutting down store: {}", r.error().message());
}

}  // namespace pemu::blobs
