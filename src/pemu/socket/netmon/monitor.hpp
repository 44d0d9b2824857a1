// The interface and route monitor: the host's interfaces, addresses and default route as a watchable State,
// renewed whenever the kernel announces a link, address or route change (rtnetlink, both families). A scripted
// monitor lets tests set the states themselves.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "pemu/socket/netmon/state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

namespace pemu::socket::netmon {

// The state now: the interfaces and their addresses from getifaddrs, the default route's interface from a route
// dump over rtnetlink (the IPv4 default route of the main table with the lowest metric, else the IPv6 one).
std::expected<State, std::error_code> read_state();

class Monitor {
 public:
  // Reads the current state and subscribes an rtnetlink socket to the link, address and route groups of IPv4 and
  // IPv6; a task on one worker of `rt` (home()) reads it and publishes a state after each batch of relevant notices
  // (a default route replaced by an equal one is published too: watchers then see an equal state, a minor change).
  // The notices' own content is applied to the last state (the default route is read again when they may have
  // changed it, everything when they cannot be applied or were lost); a full read shortly after a batch checks the
  // result and publishes only a state that differs. Fails when the socket cannot be made or the first state cannot
  // be read.
  static std::expected<std::shared_ptr<Monitor>, std::error_code> create(base::async::RuntimeHandle rt);
  // A monitor whose states come from set() (tests).
  static std::shared_ptr<Monitor> scripted(State initial);
  ~Monitor();  // the task ends; watchers see the source closed
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  State current() const;
  // The handle pinned to the worker the kernel notices are read on (nullopt for a scripted monitor): whoever
  // follows the states closely runs there, and takes each one without another thread to wake.
  std::optional<base::async::RuntimeHandle> home() const;
  // A watcher of the published states; the current one counts as seen.
  base::async::WatchReceiver<State> watch() const;
  // Scripted: publishes `next`; watchers are woken even when it equals the current state.
  void set(State next);
  // Scripted: the source goes away; watchers see it closed.
  void close();
  // Kernel notices read so far (each relevant batch published once).
  std::uint64_t notices() const;
  // States published since creation (set() included).
  std::uint64_t published() const;
  // States published because a full read found the host other than the notices had made it.
  std::uint64_t corrections() const;

  struct Impl;

 private:
  explicit Monitor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pemu::socket::netmon
