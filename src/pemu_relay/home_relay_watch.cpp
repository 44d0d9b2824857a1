// The home relay watch.
#include "pemu_relay/home_relay_watch.hpp"

namespace pemu::relay {

HomeRelayWatch::HomeRelayWatch() {
  // The receiver made here is dropped; readers get theirs from subscribe().
  auto [tx, rx] = base::async::watch<Value>(std::nullopt);
  // Shared ownership lets copies of this object write to the same watch.
  sender_ = std::make_shared<base::async::WatchSender<Value>>(std::move(tx));
}

HomeRelayWatch::Value HomeRelayWatch::get() const { return *sender_->borrow(); }

base::async::WatchReceiver<HomeRelayWatch::Value> HomeRelayWatch::subscribe() const { return sender_->subscribe(); }

// The comparison and the write run inside one send_if_modified call, and the lambda's result
// decides whether readers wake.
bool HomeRelayWatch::replace_if_different(Value v) {
  return sender_->send_if_modified([&](Value& held) {
    if (held == v) return false;
    held = std::move(v);
    return true;
  });
}

bool HomeRelayWatch::set_home(pemu_base::RelayUrl url, RelayConnectionState state) {
  return replace_if_different(RelayStatus{std::move(url), std::move(state)});
}

bool HomeRelayWatch::clear() { return replace_if_different(std::nullopt); }

bool HomeRelayWatch::set_status(const pemu_base::RelayUrl& url, RelayConnectionState state) {
  // One write lock around the read and the write: a concurrent set_home cannot slip in between.
  return sender_->send_if_modified([&](Value& held) {
    // Emptiness is tested first, since reading url through an empty optional is undefined.
    if (!held || !(held->url == url)) return false;
    if (held->state == state) return false;
    held->state = std::move(state);
    return true;
  });
}

}  // namespace pemu::relay
