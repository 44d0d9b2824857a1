/*
 * Gathers what a live subscription delivers into a shared record and counts contents held whole.
 * One coroutine fills the record on the run time; the accessors copy out under the same mutex, so
 * a test thread can look on meanwhile.
 */
#include "pemu_docs/testing/live_events.hpp"

#include "pemu_blobs/api/proto/request.hpp"

namespace pemu::docs::testing {

std::vector<engine::SyncEvent> LiveSeen::syncs() {
  std::lock_guard l(mu);
  std::vector<engine::SyncEvent> out;
  for (const auto& e : events)
    if (auto* f = std::get_if<engine::live_event::SyncFinished>(&e)) out.push_back(f->event);
  return out;
}

// A peer that came up twice appears once, and later events do not take it out again.
std::set<pemu_base::PublicKey> LiveSeen::neighbours_up() {
  std::lock_guard l(mu);
  std::set<pemu_base::PublicKey> out;
  for (const auto& e : events)
    if (auto* n = std::get_if<engine::live_event::NeighborUp>(&e)) out.insert(n->peer);
  return out;
}

asio::awaitable<void> read_live_events(api::LiveEventStream stream, std::shared_ptr<LiveSeen> into) {
  for (;;) {
    auto item = co_await stream.next();
    // Taken only after the wait for the next item, so the mutex is not held across a suspension.
    std::lock_guard l(into->mu);
    if (!item) {
      into->ended = true;
      into->cv.notify_all();
      co_return;
    }
    if (*item)
      into->events.push_back(std::move(**item));
    else
      into->errors.push_back((*item).error().to_string());
    into->cv.notify_all();
  }
}

asio::awaitable<size_t> complete_contents(blobs::api::Store store, std::vector<Entry> entries) {
  size_t n = 0;
  for (const auto& e : entries) {
    auto st = co_await store.blob_status(blobs::api::proto::BlobStatusRequest{e.record.hash});
    // A failed status query counts as not complete; a hash listed twice counts twice.
    if (st && std::holds_alternative<blobs::api::proto::BlobStatus::Complete>(st->status)) ++n;
  }
  co_return n;
}

}  // namespace pemu::docs::testing
