/*
 * Keeps a list of channels per document and offers each event to all of them with try_send, so a
 * slow reader cannot hold up the caller. The missed count in each slot links one send to the next:
 * it grows while the channel is full and is paid off by a notice placed before the next event that
 * fits.
 */
#include "pemu_docs/engine/subscribers.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs::engine {

namespace {
const std::shared_ptr<spdlog::logger>& subscribers_log() {
  static const auto l = base::log::logger("pemu_docs::engine::live");
  return l;
}

enum class Offer { Delivered, Full, Closed };

// Any failure other than Closed is taken as Full, which keeps the subscriber.
Offer offer(EventSender& tx, SubscriberItem item) {
  auto sent = tx.try_send(std::move(item));
  if (sent) return Offer::Delivered;
  return sent.error().error.kind() == base::async::ChannelErrorKind::Closed ? Offer::Closed : Offer::Full;
}
}  // namespace

void SubscribersMap::subscribe(const NamespaceId& ns, EventSender sender) {
  map_[ns].push_back(Slot{std::move(sender), 0});
}

bool SubscribersMap::send(const NamespaceId& ns, const Event& event) {
  subscribers_log()->debug("emit event namespace={} event={}", ns.fmt_short(), display(event));
  auto it = map_.find(ns);
  if (it == map_.end()) return false;
  auto& slots = it->second;
  // From the last position to the first, so that removals do not shift slots still to be visited.
  for (size_t i = slots.size(); i-- > 0;) {
    Slot& slot = slots[i];
    Offer o = Offer::Delivered;
    if (slot.missed > 0) {
      // If the notice finds no room, the event is not tried, so it cannot overtake the notice.
      o = offer(slot.tx, LiveLagged{slot.missed});
      if (o == Offer::Delivered) slot.missed = 0;
    }
    if (o == Offer::Delivered) o = offer(slot.tx, event);
    if (o == Offer::Closed) {
      slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (o == Offer::Full) {
      // Warns once per lag. If the notice takes the last free place, the count restarts at 1 for
      // this event and the warning comes again.
      if (slot.missed == 0) subscribers_log()->warn("subscriber of {} is full; it misses events", ns.fmt_short());
      ++slot.missed;
    }
  }
  if (slots.empty()) map_.erase(it);
  // True even if every subscriber proved closed during this call; the next send then answers
  // false.
  return true;
}

size_t SubscribersMap::subscribers(const NamespaceId& ns) const {
  auto it = map_.find(ns);
  return it == map_.end() ? 0 : it->second.size();
}

size_t SubscribersMap::lagging(const NamespaceId& ns) const {
  auto it = map_.find(ns);
  if (it == map_.end()) return 0;
  return static_cast<size_t>(std::ranges::count_if(it->second, [](const Slot& s) { return s.missed > 0; }));
}

}  // namespace pemu::docs::engine
