// The live engine's table of subscriber channels per document. Delivery never waits: a subscriber whose channel
// is full misses the event and is told how many it missed ahead of the next event it has room for; a subscriber
// whose stream has gone leaves the table.
#pragma once

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "pemu_docs/engine/live_event.hpp"

namespace pemu::docs::engine {

// Room of each subscriber's channel.
inline constexpr size_t kSubscriberChannelCap = 256;

// The subscriber's channel was full for `missed` events, which it will never see.
struct LiveLagged {
  uint64_t missed = 0;
  friend bool operator==(const LiveLagged&, const LiveLagged&) = default;
};

using SubscriberItem = std::variant<Event, LiveLagged>;
using EventSender = base::async::Sender<SubscriberItem>;

class SubscribersMap {
 public:
  // Appends a subscriber of `ns`; the same channel subscribed twice receives every event twice.
  void subscribe(const NamespaceId& ns, EventSender sender);
  // Offers `event` to every subscriber of `ns` without waiting; false when the document has no subscriber.
  // A lagged subscriber first gets its notice, and the event only after it; a full channel counts the event as
  // missed; a closed channel leaves the list, and the document leaves the table with its last subscriber.
  bool send(const NamespaceId& ns, const Event& event);
  // Drops the document's subscribers: their streams end after what is buffered.
  void remove(const NamespaceId& ns) { map_.erase(ns); }
  void clear() { map_.clear(); }

  bool contains(const NamespaceId& ns) const { return map_.contains(ns); }
  size_t subscribers(const NamespaceId& ns) const;
  // Subscribers of `ns` with a notice still to deliver.
  size_t lagging(const NamespaceId& ns) const;

 private:
  struct Slot {
    EventSender tx;
    uint64_t missed = 0;
  };
  std::map<NamespaceId, std::vector<Slot>> map_;
};

}  // namespace pemu::docs::engine
