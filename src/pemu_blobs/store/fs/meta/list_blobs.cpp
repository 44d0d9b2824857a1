// The blob listing over a snapshot.
#include "pemu_blobs/store/fs/meta/list_blobs.hpp"

#include "pemu_blobs/store/fs/meta/actor_state.hpp"
#include "pemu_blobs/store/fs/reply_stream.hpp"

namespace pemu::blobs::store::fs::meta {

namespace {
// Steps the snapshot's blobs table: the next hash, none at the end, or the error that ends the listing.
std::expected<std::optional<Hash>, api::Error> step(vorn::Range<HashKey, EntryStateValue>& range) {
  auto e = range.next();
  if (!e) return std::unexpected(api_error_from(base::AnyError(e.error())));
  if (!*e) return std::nullopt;
  auto h = (*e)->first.value();
  if (!h) return std::unexpected(api_error_from(base::AnyError(h.error())));
  return *h;
}
}  // namespace

asio::awaitable<void> list_blobs(std::unique_ptr<ReadOnlyTables> tables, base::async::Sender<ApiResult<Hash>> items,
                                 Span span, base::async::CancellationToken closing) {
  std::optional<api::Error> failed;
  auto range = tables->blobs.iter();
  if (!range) failed = api_error_from(base::AnyError(range.error()));
  while (!failed) {
    auto next = step(*range);
    if (!next) {
      failed = std::move(next.error());
      break;
    }
    if (!*next) break;
    // A receiver that is gone fails the send; the listing still runs to the end.
    ApiResult<Hash> item(**next);
    const SendEnd sent = co_await send_unless_closing(items, std::span(&item, 1), closing);
    if (sent == SendEnd::Closing) {
      // Cut short: the last item says so, so that the listing never passes for a whole one.
      ApiResult<Hash> end(std::unexpected(api::Error::io(api::IoKind::Other, "store is shutting down")));
      send_last(std::move(items), std::move(end));
      co_return;
    }
  }
  if (failed) {
    meta_log()->error("{}error listing blobs: {}", span.prefix(), failed->to_string());
    send_last(std::move(items), ApiResult<Hash>(std::unexpected(std::move(*failed))));
  }
}

}  // namespace pemu::blobs::store::fs::meta
