// Reply streams of the store's tasks and the store's closing: sends that stop waiting for a reader once the store
// closes, and a stream's last item (its error) that never holds its task up. A client that keeps a stream open
// without reading (a reader's read-ahead window, a listing it forgot) cannot stall the store's shutdown.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <span>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

namespace pemu::blobs::store::fs {

enum class SendEnd { Sent, Gone, Closing };

// Queues every item of `items` in order: without waiting while the reader keeps up, waiting for room when it
// does not, until the store closes. Gone when the reader dropped its end; Closing when the store closed first
// (items queued before stay queued).
template <class T>
asio::awaitable<SendEnd> send_unless_closing(base::async::Sender<T>& tx, std::span<T> items,
                                             const base::async::CancellationToken& closing) {
  using namespace asio::experimental::awaitable_operators;
  auto now = tx.try_send_many(items);
  if (!now) co_return SendEnd::Gone;
  if (*now == items.size()) co_return SendEnd::Sent;
  if (closing.is_cancelled()) co_return SendEnd::Closing;
  std::span<T> rest = items.subspan(*now);
  auto op = tx.send_many(rest) || closing.cancelled();
  auto woke = co_await std::move(op);
  if (woke.index() == 1) co_return SendEnd::Closing;
  co_return std::get<0>(woke) == rest.size() ? SendEnd::Sent : SendEnd::Gone;
}

namespace detail {
template <class T>
asio::awaitable<void> deliver_later(base::async::Sender<T> tx, T item) {
  (void)co_await tx.send(std::move(item));
}
}  // namespace detail

// The last item of a stream: queued at once when there is room; otherwise a small task of its own on the current
// run time waits for the reader to make room (or to go), so the item still ends the stream while the task that
// sent it ends now.
template <class T>
void send_last(base::async::Sender<T> tx, T item) {
  auto sent = tx.try_send(std::move(item));
  if (sent || !sent.error().full()) return;
  auto rt = base::async::RuntimeHandle::current();
  if (!rt) return;
  rt->spawn(detail::deliver_later(std::move(tx), std::move(sent.error().value)));
}

}  // namespace pemu::blobs::store::fs
