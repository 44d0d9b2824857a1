// The documents interface's clients: DocsApi (the whole protocol) and Doc (one document's requests). Each
// operation builds one request, sends it on the shared request channel (waiting while 64 are queued) and waits
// for its reply; streamed replies come back as a stream over a channel of 64 that the serving side fills.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "pemu_docs/api/protocol.hpp"

namespace pemu::docs::api {

// Capacity of the reply stream of subscribe and get_many.
inline constexpr size_t kStreamCapacity = 64;

// The sending end of the request channel with the caller's log context.
struct Client {
  base::async::Sender<DocsMessage> tx;
  std::string span;
};

// The failure texts of the request channel itself.
inline constexpr std::string_view kSendFailed = "failed to send the request";
inline constexpr std::string_view kRecvFailed = "failed to receive the response";
inline constexpr std::string_view kDocClosed = "document is closed";

// A streamed reply: the values as the serving side sends them; nullopt once it has dropped its end.
template <class T>
class ReplyStream {
 public:
  explicit ReplyStream(base::async::Receiver<Result<T>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<Result<T>>> next();

 private:
  base::async::Receiver<Result<T>> rx_;
};

// Entries of a get_many reply, signatures dropped.
class EntryStream {
 public:
  explicit EntryStream(base::async::Receiver<Result<SignedEntry>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<Result<Entry>>> next();

 private:
  base::async::Receiver<Result<SignedEntry>> rx_;
};

// Live events of a subscription.
class LiveEventStream {
 public:
  explicit LiveEventStream(base::async::Receiver<Result<SubscribeResponse>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<Result<LiveEvent>>> next();

 private:
  base::async::Receiver<Result<SubscribeResponse>> rx_;
};

// Sends one single-reply request and waits for its response. `Req` is any request whose reply is single.
template <class Req>
asio::awaitable<Result<typename Req::Response>> rpc(const Client& client, Req request);
// Sends one streamed request with a reply channel of `capacity`; fails only when it cannot be sent.
template <class Req>
asio::awaitable<Result<base::async::Receiver<ReplyItem<Req>>>> server_streaming(const Client& client, Req request,
                                                                                 size_t capacity);

class Doc;

class DocsApi {
 public:
  explicit DocsApi(base::async::Sender<DocsMessage> tx, std::string span = {}) : client_{std::move(tx), std::move(span)} {}
  // A copy whose requests carry `span` as the caller's log context.
  DocsApi in_span(std::string span) const { return DocsApi(client_.tx, std::move(span)); }

  asio::awaitable<Result<AuthorId>> default_author_id() const;
  asio::awaitable<Result<Doc>> import_namespace(Capability capability) const;
  // Import, then subscribe (so that no event of the coming sync is missed), then start_sync with the ticket's
  // addresses (possibly none).
  asio::awaitable<Result<std::pair<Doc, LiveEventStream>>> import_and_subscribe(DocTicket ticket) const;
  // On success always a Doc; a document the actor cannot open gives its error.
  asio::awaitable<Result<std::optional<Doc>>> open(NamespaceId id) const;
  asio::awaitable<Result<NamespaceId>> create() const;

  const Client& client() const { return client_; }

 private:
  Client client_;
};

class Doc {
 public:
  Doc(Client client, NamespaceId id) : client_(std::move(client)), id_(id) {}
  const NamespaceId& id() const { return id_; }

  // Stores the value as a blob and the entry under (author, key); gives the stored entry.
  asio::awaitable<Result<SignedEntry>> set_bytes(AuthorId author, std::vector<uint8_t> key,
                                                 std::vector<uint8_t> value) const;
  asio::awaitable<Result<EntryStream>> get_many(store::Query query) const;
  asio::awaitable<Result<DocTicket>> share(ShareMode mode, AddrInfoOptions addr_options) const;
  asio::awaitable<Result<void>> start_sync(std::vector<pemu_base::EndpointAddr> peers) const;
  asio::awaitable<Result<LiveEventStream>> subscribe() const;
  // Marks this handle (and its copies) closed, then sends Close; later operations fail with "document is
  // closed" without sending anything.
  asio::awaitable<Result<void>> close() const;
  // "document is closed" once closed.
  Result<void> ensure_open() const;

 private:
  Client client_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  NamespaceId id_;
};

}  // namespace pemu::docs::api
