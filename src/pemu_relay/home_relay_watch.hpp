// HomeRelayWatch: the watchable home relay status. Empty means no home relay; writing a value equal to the one
// held is no change and wakes no reader. Copies are handles on one watch.
#pragma once

#include <memory>
#include <optional>

#include "base/async/watch.hpp"
#include "pemu_relay/relay_status.hpp"

namespace pemu::relay {

class HomeRelayWatch {
 public:
  using Value = std::optional<RelayStatus>;

  // An empty watch.
  HomeRelayWatch();

  Value get() const;
  // A receiver that has seen the current value: its next change wakes it.
  base::async::WatchReceiver<Value> subscribe() const;

  // Makes `url` the home relay in `state` (the relay actor, when it picks a home relay). True if it changed.
  bool set_home(pemu_base::RelayUrl url, RelayConnectionState state);
  // No home relay. True if it changed.
  bool clear();
  // The state of `url` if it is the current home relay; otherwise (empty, or another home) nothing changes. So
  // every active relay actor may report unconditionally. True if it changed.
  bool set_status(const pemu_base::RelayUrl& url, RelayConnectionState state);

 private:
  bool replace_if_different(Value v);
  std::shared_ptr<base::async::WatchSender<Value>> sender_;
};

}  // namespace pemu::relay
