// What a live subscription delivered, read on the run time while a test looks on from its own thread, and how
// much of a document's content a device holds whole.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "pemu_blobs/api/store.hpp"
#include "pemu_docs/api/client.hpp"
#include "pemu_docs/engine/live_event.hpp"

namespace pemu::docs::testing {

// The events of one subscription so far, in order; errors as their text.
struct LiveSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<engine::LiveEvent> events;
  std::vector<std::string> errors;
  bool ended = false;

  template <class T>
  size_t count() {
    std::lock_guard l(mu);
    return static_cast<size_t>(
        std::ranges::count_if(events, [](const engine::LiveEvent& e) { return std::holds_alternative<T>(e); }));
  }
  // Position of the last event of kind T, or -1.
  template <class T>
  long last() {
    std::lock_guard l(mu);
    for (size_t i = events.size(); i > 0; --i)
      if (std::holds_alternative<T>(events[i - 1])) return static_cast<long>(i - 1);
    return -1;
  }
  std::vector<engine::SyncEvent> syncs();
  std::set<pemu_base::PublicKey> neighbours_up();
};

// Reads `stream` into `into` until it ends, waking waiters on `into->cv` after each item.
asio::awaitable<void> read_live_events(api::LiveEventStream stream, std::shared_ptr<LiveSeen> into);

// How many of the entries' contents the blob store holds whole.
asio::awaitable<size_t> complete_contents(blobs::api::Store store, std::vector<Entry> entries);

}  // namespace pemu::docs::testing
