// The relay actor: the one task per endpoint that owns every relay connection. It follows the home relay from
// the network reports, starts one active relay actor per relay in use, routes each outgoing batch to the
// actor of its relay (or of another relay on which the destination is already present), asks the actors to
// check their connections after network changes, reaps ended actors and restarts the home relay's, and closes
// them all when it ends.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_set.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/actor/link.hpp"
#include "pemu_relay/actor/metrics.hpp"
#include "pemu_relay/actor/send_queue.hpp"
#include "pemu_relay/home_relay_watch.hpp"
#include "pemu_relay/relay_actor_messages.hpp"

namespace pemu::relay::actor {

inline constexpr std::chrono::seconds kCloseAllTimeout{3};

struct RelayActorConfig {
  HomeRelayWatch home_relay;
  std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
  base::async::Clock* clock = nullptr;
  // The dial of one relay (a relay client builder with this endpoint's key, TLS roots, proxy, token).
  std::function<Dialer(const pemu_base::RelayUrl&)> make_dialer;
  // Every IP address of every interface of the machine now (a fresh snapshot per call).
  std::function<std::vector<pemu_base::IpAddr>()> local_ips;
  // Numbers in [0, 1) for the active relay actors' backoff jitter; empty: the system's random source.
  std::function<double()> jitter;
};

class RelayActor {
 public:
  // requires: constructed and run on a task of a base::async run time.
  RelayActor(RelayActorConfig config, base::async::Sender<RelayRecvDatagram> recv_queue,
             base::async::CancellationToken cancel, base::async::RuntimeHandle rt);
  ~RelayActor();
  RelayActor(const RelayActor&) = delete;
  RelayActor& operator=(const RelayActor&) = delete;

  // The loop: until cancellation or the end of either queue; then every active relay actor is closed (3 s).
  asio::awaitable<void> run(RelaySendReceiver sends, base::async::Receiver<RelayActorMessage> control);

  // The loop's operations, one at a time.
  asio::awaitable<void> handle_msg(RelayActorMessage msg);
  asio::awaitable<void> try_send_datagram(RelaySendItem item);
  void reap_active_relays();
  asio::awaitable<void> close_all_active_relays();

  std::vector<pemu_base::RelayUrl> active_relay_sorted() const;
  // The handle of the actor for `url`, if there is an entry.
  std::optional<ActiveRelayHandle> handle_of(const pemu_base::RelayUrl& url) const;
  // The active relay tasks (for the loop's select and for tests that wait for an actor's end).
  base::async::JoinSet<void>& active_relay_tasks() { return tasks_; }

 private:
  asio::awaitable<void> on_network_change(std::optional<pemu_base::RelayUrl> preferred);
  asio::awaitable<void> set_home_relay(std::optional<pemu_base::RelayUrl> home);
  asio::awaitable<void> send_check_connection();
  asio::awaitable<ActiveRelayHandle> active_relay_handle_for_endpoint(const pemu_base::RelayUrl& url,
                                                                      const EndpointIdBytes& id);
  ActiveRelayHandle active_relay_handle(const pemu_base::RelayUrl& url);
  ActiveRelayHandle start_active_relay(const pemu_base::RelayUrl& url);
  void log_active_relay() const;

  RelayActorConfig config_;
  base::async::Sender<RelayRecvDatagram> recv_queue_;
  std::map<std::string, std::pair<pemu_base::RelayUrl, ActiveRelayHandle>> active_relays_;  // by URL text
  base::async::CancellationToken cancel_;
  base::async::RuntimeHandle rt_;
  base::async::JoinSet<void> tasks_;
};

}  // namespace pemu::relay::actor
