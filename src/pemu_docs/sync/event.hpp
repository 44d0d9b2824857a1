// Replica events and the subscribers that receive them. Sending never waits: a subscriber whose channel is full
// is marked lagged and told how many events it missed once it has room again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "pemu_docs/sync.hpp"

namespace pemu::docs::sync {

// A peer's 32-byte endpoint id.
using PeerId = std::array<uint8_t, 32>;

struct LocalInsert {
  NamespaceId namespace_id;
  SignedEntry entry;
  friend bool operator==(const LocalInsert&, const LocalInsert&) = default;
};

struct RemoteInsert {
  NamespaceId namespace_id;
  SignedEntry entry;
  PeerId from{};
  // Whether the namespace's download policy wants the entry's content.
  bool download_content = false;
  ContentStatus remote_content_status = ContentStatus::Missing;
  friend bool operator==(const RemoteInsert&, const RemoteInsert&) = default;
};

// The subscriber's channel was full for `missed` events, which it will never see; it comes ahead of the next
// event the subscriber receives.
struct Lagged {
  NamespaceId namespace_id;
  uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

using Event = std::variant<LocalInsert, RemoteInsert, Lagged>;
using EventSender = base::async::Sender<Event>;

// "LocalInsert", "RemoteInsert" or "Lagged(<n>)"; entries are not shown.
std::string debug(const Event& event);

// The senders of one replica's events, in subscription order; a channel may be subscribed more than once and
// then receives each event once per subscription.
class Subscribers {
 public:
  void subscribe(EventSender sender) { slots_.push_back(Slot{std::move(sender), 0}); }
  // Removes every subscription that feeds the same channel as `sender`.
  void unsubscribe(const EventSender& sender);

  // Offers `event` to every subscriber without waiting. A lagged subscriber first gets its Lagged notice, and
  // the event only after it; a full channel counts the event as missed; a closed channel leaves the list.
  void send(const Event& event);
  // Delivers the pending Lagged notices of `ns` where there is room now; a lagged subscriber whose channel
  // closed leaves the list.
  void retry_lagged(const NamespaceId& ns);

  size_t len() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Subscriptions with a Lagged notice still to deliver.
  size_t lagging() const;
  // "Subscribers([<n> senders])".
  std::string debug() const;

 private:
  struct Slot {
    EventSender tx;
    uint64_t missed = 0;  // > 0: lagged, this many events lost since the last delivered one
  };
  // Tries the pending notice of `slot`; false when the slot's channel is closed.
  static bool deliver_lagged(Slot& slot, const NamespaceId& ns);

  std::vector<Slot> slots_;
};

}  // namespace pemu::docs::sync
