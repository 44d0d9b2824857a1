// Progress sinks: where a running operation reports its progress items. A sink's send may wait (a bounded
// channel with no room) and fails once nobody listens any more; adapters map items on their way, or drop them.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/channel.hpp"
#include "pemu_blobs/api/error.hpp"

namespace pemu::blobs::util::sink {

using api::IoError;
using api::IoKind;

// Where a progress item goes. `send` may suspend; it fails (broken pipe) once the receiving side is gone.
template <class T>
class Sink {
 public:
  virtual ~Sink() = default;
  virtual asio::awaitable<std::expected<void, IoError>> send(T item) = 0;
  // The same send for sinks that never suspend, without a coroutine; none from sinks that may suspend (the
  // item is then still the caller's, to go through send).
  virtual std::optional<std::expected<void, IoError>> send_now(const T& item) {
    (void)item;
    return std::nullopt;
  }
};

// Maps each item and hands it to the inner sink, which it borrows or owns; the inner sink's result comes back
// unchanged.
template <class T, class U>
class WithMap final : public Sink<T> {
 public:
  // requires: `inner` outlives this sink.
  WithMap(Sink<U>& inner, std::function<U(T)> map) : inner_(&inner), map_(std::move(map)) {}
  WithMap(std::unique_ptr<Sink<U>> inner, std::function<U(T)> map)
      : owned_(std::move(inner)), inner_(owned_.get()), map_(std::move(map)) {}

  asio::awaitable<std::expected<void, IoError>> send(T item) override {
    U mapped = map_(std::move(item));
    co_return co_await inner_->send(std::move(mapped));
  }

 private:
  std::unique_ptr<Sink<U>> owned_;
  Sink<U>* inner_;
  std::function<U(T)> map_;
};

// Drops every item; never fails.
template <class T>
class Drain final : public Sink<T> {
 public:
  asio::awaitable<std::expected<void, IoError>> send(T) override { co_return std::expected<void, IoError>{}; }
  std::optional<std::expected<void, IoError>> send_now(const T&) override { return std::expected<void, IoError>{}; }
};

// Sends on a bounded channel, waiting for room; broken pipe once the receiver is gone.
template <class T>
class ChannelSenderSink final : public Sink<T> {
 public:
  explicit ChannelSenderSink(base::async::Sender<T> tx) : tx_(std::move(tx)) {}
  asio::awaitable<std::expected<void, IoError>> send(T item) override {
    auto sent = co_await tx_.send(std::move(item));
    if (!sent) co_return std::unexpected(IoError(IoKind::BrokenPipe, "receiver dropped"));
    co_return std::expected<void, IoError>{};
  }

 private:
  base::async::Sender<T> tx_;
};

// Sends on a borrowed sending end of a bounded channel, waiting for room; broken pipe once the receiver is gone.
template <class T>
class ProgressSenderSink final : public Sink<T> {
 public:
  // requires: `tx` outlives this sink.
  explicit ProgressSenderSink(base::async::Sender<T>& tx) : tx_(&tx) {}
  asio::awaitable<std::expected<void, IoError>> send(T item) override {
    auto sent = co_await tx_->send(std::move(item));
    if (!sent) co_return std::unexpected(IoError(IoKind::BrokenPipe, "receiver dropped"));
    co_return std::expected<void, IoError>{};
  }

 private:
  base::async::Sender<T>* tx_;
};

// The owning sink over a bounded channel's sending end: the channel closes when the sink goes.
template <class T>
using BoundedSenderSink = ChannelSenderSink<T>;

}  // namespace pemu::blobs::util::sink
