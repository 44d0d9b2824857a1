// The downloader: fetches blobs from other devices into the local store. One call names the content and where
// it may be found; the answer is a DownloadProgress, whose stream reports every provider attempt and the
// growing byte count and whose complete() says whether the content is now in the store. Providers are tried one
// at a time over pooled connections; each attempt first asks the store what is still missing.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/actor.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu_base/key.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/protocol/request.hpp"
#include "pemu_util/connection_pool.hpp"

namespace pemu::blobs::api::downloader {

using pemu::util::connection_pool::ConnectionPool;
using pemu_base::PublicKey;
using protocol::GetManyRequest;
using protocol::GetRequest;

inline constexpr std::string_view kBlobsAlpnText = "/pemu-bytes/4";

// What one download fetches: a request of known extent.
struct FiniteRequest {
  std::variant<GetRequest, GetManyRequest> value;
  friend bool operator==(const FiniteRequest&, const FiniteRequest&) = default;
};

// The whole blob of a hash.
FiniteRequest into_request(const Hash& hash);
// Raw: the blob alone; HashSeq: the root and every chunk of every child.
FiniteRequest into_request(const HashAndFormat& content);
inline FiniteRequest into_request(GetRequest r) { return FiniteRequest{std::move(r)}; }
inline FiniteRequest into_request(GetManyRequest r) { return FiniteRequest{std::move(r)}; }

template <class R>
concept SupportedRequest = requires(const R& r) {
  { into_request(r) } -> std::same_as<FiniteRequest>;
};

enum class SplitStrategy { None, Split };

// The content a get request asks for: Raw when it names ranges of the root alone, HashSeq otherwise.
HashAndFormat content_of(const GetRequest& request);

// Providers to try, in order; read one at a time.
class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  // The next provider; nullopt when there is none left.
  virtual asio::awaitable<std::optional<PublicKey>> next() = 0;
};

// A source of providers for a download.
class ContentDiscovery {
 public:
  virtual ~ContentDiscovery() = default;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<ProviderStream> find_providers(HashAndFormat content) const = 0;
};

// A fixed list: every call yields the list's ids in order, whatever the content.
class ProviderList final : public ContentDiscovery {
 public:
  explicit ProviderList(std::vector<PublicKey> ids) : ids_(std::move(ids)) {}
  std::string debug() const override;
  std::unique_ptr<ProviderStream> find_providers(HashAndFormat content) const override;

 private:
  std::vector<PublicKey> ids_;
};

struct DownloadRequest {
  FiniteRequest request;
  std::shared_ptr<const ContentDiscovery> providers;
  SplitStrategy strategy = SplitStrategy::None;

  template <SupportedRequest R>
  static DownloadRequest make(const R& request, std::shared_ptr<const ContentDiscovery> providers,
                              SplitStrategy strategy) {
    return DownloadRequest{into_request(request), std::move(providers), strategy};
  }
};

// --- the progress stream's items ---
namespace item {
// The download failed; the last item.
struct Error {
  base::AnyError error;
};
// `id` is about to be tried for `request`.
struct ProviderAttempt {
  PublicKey id;
  std::shared_ptr<const GetRequest> request;
};
// Connecting to `id`, or its get, failed; the next provider is tried.
struct AttemptFailed {
  PublicKey id;
  std::shared_ptr<const GetRequest> request;
};
// `request` was fetched completely from the provider last tried.
struct PartDone {
  std::shared_ptr<const GetRequest> request;
};
// The bytes of the request now present locally.
struct Progress {
  uint64_t bytes = 0;
};
// One part of a split download failed.
struct PartFailed {};
}  // namespace item

using DownloadProgressItem =
    std::variant<item::Error, item::ProviderAttempt, item::AttemptFailed, item::PartDone, item::Progress, item::PartFailed>;

namespace detail {
struct Download {
  DownloadRequest request;
  std::shared_ptr<std::atomic<bool>> finished;  // set by the task when it ends by itself (not aborted)
  using Item = DownloadProgressItem;
};
using SwarmMsg = std::variant<base::async::Stream<Download>>;
struct Monitor;
}  // namespace detail

// The caller's handle of one download. Nothing is sent before it is first awaited (stream() or complete());
// either call takes the handle's state, so the awaitable may outlive the handle.
class DownloadProgress {
 public:
  DownloadProgress(base::async::Address<detail::SwarmMsg> actor, DownloadRequest request)
      : actor_(std::move(actor)), request_(std::move(request)) {}
  DownloadProgress(DownloadProgress&&) noexcept = default;
  DownloadProgress& operator=(DownloadProgress&&) noexcept = default;

  // Sends the download to the actor and gives its progress stream (32 items); the request layer's error when
  // the actor no longer runs. Dropping the receiver stops the download at its next progress item.
  asio::awaitable<std::expected<base::async::Receiver<DownloadProgressItem>, base::AnyError>> stream() &&;
  // Success once the content is in the store; the Error item's error, "Download error" for a failed part, or
  // "download task failed" when the download's task ended without finishing.
  asio::awaitable<std::expected<void, base::AnyError>> complete() &&;

 private:
  base::async::Address<detail::SwarmMsg> actor_;
  DownloadRequest request_;
};

// Watches a downloader without keeping it alive (tests and shutdown).
class DownloaderMonitor {
 public:
  // Downloads the actor has received.
  uint64_t received() const;
  // Download tasks running now.
  uint64_t running() const;
  bool actor_stopped() const;
  // Completes once the actor has ended (after its last download).
  asio::awaitable<void> stopped() const;

 private:
  friend class Downloader;
  std::shared_ptr<detail::Monitor> m_;
};

// The handle of a downloader actor: copies share its inbox (32). The actor ends after the last handle is gone
// and its last download has ended; its pool stops with it.
class Downloader {
 public:
  // A downloader for `store`, dialling through `dialer` with a pool of `options` for "/pemu-bytes/4"; its actor
  // runs on `rt`.
  static Downloader new_with_opts(Store store, std::shared_ptr<const Dialer> dialer,
                                  pemu::util::connection_pool::Options options, base::async::RuntimeHandle rt);

  template <SupportedRequest R>
  DownloadProgress download(const R& request, std::vector<PublicKey> providers) const {
    return download_with_opts(DownloadRequest{into_request(request),
                                              std::make_shared<ProviderList>(std::move(providers)),
                                              SplitStrategy::None});
  }
  template <SupportedRequest R>
  DownloadProgress download(const R& request, std::shared_ptr<const ContentDiscovery> providers) const {
    return download_with_opts(DownloadRequest{into_request(request), std::move(providers), SplitStrategy::None});
  }
  DownloadProgress download_with_opts(DownloadRequest request) const;

  DownloaderMonitor monitor() const;
  // The pool the downloads share (tests).
  const ConnectionPool& pool() const { return *pool_; }

 private:
  Downloader() = default;
  base::async::Address<detail::SwarmMsg> actor_;
  std::shared_ptr<detail::Monitor> monitor_;
  std::shared_ptr<const ConnectionPool> pool_;
};

// The pool options a store's downloader uses: 1,024 connections, 5 s idle, 1 s connect, no hook.
pemu::util::connection_pool::Options store_pool_options();
// The downloader of a store: new_with_opts with store_pool_options().
Downloader store_downloader(const Store& store, std::shared_ptr<const Dialer> dialer, base::async::RuntimeHandle rt);

}  // namespace pemu::blobs::api::downloader
