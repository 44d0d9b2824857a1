// Replica events and their non-blocking delivery to subscribers.
#include "pemu_docs/sync/event.hpp"

#include <algorithm>

namespace pemu::docs::sync {

namespace {
// Offers events to the subscribers' channels with try_send and keeps, per slot, a count of those
// lost to a full channel. send and retry_lagged both go through deliver_lagged, which clears the
// count once a Lagged notice is accepted; a closed channel makes either of them erase the slot.
const NamespaceId& namespace_of(const Event& e) {
  return std::visit([](const auto& v) -> const NamespaceId& { return v.namespace_id; }, e);
}
}  // namespace

std::string debug(const Event& event) {
  if (std::holds_alternative<LocalInsert>(event)) return "LocalInsert";
  if (std::holds_alternative<RemoteInsert>(event)) return "RemoteInsert";
  return "Lagged(" + std::to_string(std::get<Lagged>(event).missed) + ")";
}

void Subscribers::unsubscribe(const EventSender& sender) {
  std::erase_if(slots_, [&](const Slot& s) { return s.tx.same_channel(sender); });
}

bool Subscribers::deliver_lagged(Slot& slot, const NamespaceId& ns) {
  auto sent = slot.tx.try_send(Lagged{ns, slot.missed});
  if (sent) {
    slot.missed = 0;
    return true;
  }
  // A full channel also gives true, so send must look at missed to learn whether the notice went
  // out.
  return !sent.error().closed();
}

void Subscribers::send(const Event& event) {
  const NamespaceId& ns = namespace_of(event);
  std::erase_if(slots_, [&](Slot& slot) {
    if (slot.missed > 0) {
      if (!deliver_lagged(slot, ns)) return true;
      // Still above zero means there was no room even for the notice, so this event is lost too: a
      // count of 3 becomes 4.
      if (slot.missed > 0) {
        ++slot.missed;
        return false;
      }
    }
    auto sent = slot.tx.try_send(event);
    if (sent) return false;
    if (sent.error().closed()) return true;
    slot.missed = 1;
    return false;
  });
}

void Subscribers::retry_lagged(const NamespaceId& ns) {
  std::erase_if(slots_, [&](Slot& slot) {
    if (slot.missed == 0) return false;
    return !deliver_lagged(slot, ns);
  });
}

size_t Subscribers::lagging() const {
  return static_cast<size_t>(std::ranges::count_if(slots_, [](const Slot& s) { return s.missed > 0; }));
}

std::string Subscribers::debug() const { return "Subscribers([" + std::to_string(slots_.size()) + " senders])"; }

}  // namespace pemu::docs::sync
