// The relay actor: home relay, active relays, routing of outgoing batches, reaping.
#include "pemu_relay/actor/relay_actor.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_relay/actor/active_relay_actor.hpp"

namespace pemu::relay::actor {
namespace {

namespace async = base::async;

// Runs the loop that owns all active relay actors and decides which of them gets each outgoing
// batch. run waits on cancellation, ended tasks, control messages and batches, and handles one
// event at a time, so active_relays_ needs no lock. Control messages change the home relay or ask
// for connection checks, while batches go through active_relay_handle_for_endpoint to a send
// queue. Actors are started on demand by active_relay_handle, and home_relay must be set before it
// runs for a new home. When the loop ends, the actors are cancelled and awaited for a bounded
// time.
const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto l = base::log::logger("pemu_relay::actor");
  return l;
}

// How many datagrams a batch holds: one without a segment size, else its payload in segments (the last may be
// shorter).
std::uint64_t datagram_count(const Datagrams& d) {
  // Also keeps the division below from dividing by zero.
  if (d.segment_size == 0) return 1;
  // Rounds up: 2500 bytes in segments of 1200 give (2500 + 1199) / 1200 = 3 datagrams.
  return (d.contents.size() + d.segment_size - 1) / d.segment_size;
}

// Asks one actor whether it has a route to `id`, and gives back the relay's URL text only on a
// yes. A failed send or a missing answer counts as a no, so an actor that has ended cannot win the
// route. The arguments are held by value because the coroutine runs as a task of its own.
asio::awaitable<std::optional<std::string>> ask_route(std::string url, ActiveRelayHandle h, EndpointIdBytes id) {
  auto [tx, rx] = async::oneshot<bool>();
  ActiveRelayPrioMessage msg{HasEndpointRoute{id, std::move(tx)}};
  auto sent = co_await h.prio_inbox_addr.send(std::move(msg));
  if (!sent) co_return std::nullopt;
  auto answer = co_await rx.recv();
  if (answer && *answer) co_return url;
  co_return std::nullopt;
}

// The result is dropped on purpose: an actor that can no longer receive has nothing to update, and
// run reaps it when its task ends.
asio::awaitable<void> send_inbox(ActiveRelayHandle h, ActiveRelayMessage msg) {
  (void)co_await h.inbox_addr.send(std::move(msg));
}

void log_active_relay_task_result(const async::JoinResult<void>& r) {
  if (r) return;
  if (r.error().cancelled()) {
    relay_log()->error("ActiveRelayActor cancelled: {}", r.error().to_string());
  } else {
    relay_log()->error("ActiveRelayActor task panicked: {}", r.error().to_string());
  }
}

// Runs `op` unless `token` is cancelled first; then `op` is abandoned.
asio::awaitable<void> unless_cancelled(const async::CancellationToken& token, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  // `token` is held by reference and must outlive the wait; run passes its member cancel_.
  auto stop = token.cancelled();
  co_await (std::move(op) || std::move(stop));
}

}  // namespace

RelayActor::RelayActor(RelayActorConfig config, async::Sender<RelayRecvDatagram> recv_queue,
                       async::CancellationToken cancel, async::RuntimeHandle rt)
    : config_(std::move(config)),
      recv_queue_(std::move(recv_queue)),
      cancel_(std::move(cancel)),
      rt_(rt),
      tasks_(rt) {}

RelayActor::~RelayActor() = default;

asio::awaitable<void> RelayActor::run(RelaySendReceiver sends, async::Receiver<RelayActorMessage> control) {
  for (;;) {
    // The argument order fixes the meaning of ev.index() below: 0 cancelled, 1 a task ended, 2
    // control, 3 a batch.
    auto sel = async::select(async::cancelled(cancel_), async::join_next(tasks_), async::recv(control),
                             async::recv(sends.receiver()));
    auto ev = co_await std::move(sel);
    if (ev.index() == 0) {
      relay_log()->debug("shutting down");
      break;
    }
    if (ev.index() == 1) {
      log_active_relay_task_result(std::get<1>(ev).result);
      reap_active_relays();
      continue;
    }
    if (ev.index() == 2) {
      auto& m = std::get<2>(ev);
      if (!m) {
        relay_log()->debug("Inbox dropped, shutting down.");
        break;
      }
      auto op = handle_msg(std::move(*m));
      // Handling a message can wait on an actor's full inbox, so it is raced against cancellation
      // to keep shutdown from hanging.
      co_await unless_cancelled(cancel_, std::move(op));
      continue;
    }
    auto& item = std::get<3>(ev);
    if (!item) {
      relay_log()->debug("Datagram send channel dropped, shutting down.");
      break;
    }
    // Called for every batch received, before the routing that cancellation may abandon.
    sends.taken();
    auto op = try_send_datagram(std::move(*item));
    co_await unless_cancelled(cancel_, std::move(op));
  }
  auto closing = close_all_active_relays();
  // An actor that does not finish closing within kCloseAllTimeout is no longer waited for, and the
  // loop ends with a warning.
  auto bounded = async::timeout(*config_.clock, kCloseAllTimeout, std::move(closing));
  auto r = co_await std::move(bounded);
  if (!r) relay_log()->warn("Failed to shut down all ActiveRelayActors");
}

asio::awaitable<void> RelayActor::handle_msg(RelayActorMessage msg) {
  if (auto* n = std::get_if<NetworkChange>(&msg)) {
    co_await on_network_change(std::move(n->preferred_relay));
  } else if (std::holds_alternative<Rebind>(msg)) {
    co_await send_check_connection();
    log_active_relay();
  } else {
    co_await send_check_connection();
  }
}

asio::awaitable<void> RelayActor::on_network_change(std::optional<pemu_base::RelayUrl> preferred) {
  const auto current = config_.home_relay.get();
  if (!preferred) {
    if (!current) co_return;
    config_.home_relay.clear();
    co_await set_home_relay(std::nullopt);
    co_return;
  }
  // Relays are compared by URL text, the same key active_relays_ uses. A report that names the
  // current home changes nothing and is not counted.
  if (current && current->url.to_string() == preferred->to_string()) co_return;
  ++config_.metrics->relay_home_change;
  const std::string old = current ? "Some(" + current->url.to_string() + ")" : "None";
  relay_log()->info("home is now relay {}, was {}", preferred->to_string(), old);
  // The watch must be set before set_home_relay runs: active_relay_handle reads it to decide
  // whether to tell a newly started actor that it is the home relay.
  config_.home_relay.set_home(*preferred, RelayConnectionState::connecting());
  co_await set_home_relay(std::move(preferred));
}

// Tells each running actor whether it is now the home relay, then makes sure the home has an
// actor. Without a home, every actor is told false.
asio::awaitable<void> RelayActor::set_home_relay(std::optional<pemu_base::RelayUrl> home) {
  async::JoinSet<void> sends(rt_);
  const std::string home_text = home ? home->to_string() : std::string();
  for (const auto& [text, entry] : active_relays_) {
    // Sent from separate tasks, so one full inbox does not hold up the messages to the other
    // actors.
    sends.spawn(send_inbox(entry.second, SetHomeRelay{home && text == home_text}));
  }
  co_await sends.wait_idle();
  // Starts the home's actor if there is none; an existing one was already told above.
  if (home) (void)active_relay_handle(*home);
}

asio::awaitable<void> RelayActor::send_check_connection() {
  std::vector<pemu_base::IpAddr> ips;
  // One snapshot of the addresses serves all actors; without a local_ips function they get an
  // empty list.
  if (config_.local_ips) ips = config_.local_ips();
  async::JoinSet<void> sends(rt_);
  for (const auto& [text, entry] : active_relays_) sends.spawn(send_inbox(entry.second, CheckConnection{ips}));
  co_await sends.wait_idle();
}

asio::awaitable<void> RelayActor::try_send_datagram(RelaySendItem item) {
  auto handle = co_await active_relay_handle_for_endpoint(item.url, item.remote_endpoint);
  // The URL and the count are taken now because the item is moved into the queue, and both are
  // needed if that fails.
  const std::string url = item.url.to_string();
  const auto count = datagram_count(item.datagrams);
  // Does not wait for room, so a slow relay loses its own batches instead of stalling the loop for
  // the others.
  auto r = handle.datagrams_send_queue.try_send(std::move(item));
  if (r) co_return;
  if (r.error().full()) {
    // Counts datagrams, not batches: a batch of three segments adds 3.
    config_.metrics->send_relay_queue_full += count;
    relay_log()->trace("Dropped datagram(s): ActiveRelayActor send queue full. url={}", url);
  } else {
    relay_log()->warn("Dropped datagram(s): ActiveRelayActor closed. url={}", url);
  }
}

asio::awaitable<ActiveRelayHandle> RelayActor::active_relay_handle_for_endpoint(const pemu_base::RelayUrl& url,
                                                                                const EndpointIdBytes& id) {
  // An entry for the requested relay wins without asking anyone, even if the endpoint is present
  // on another relay.
  if (auto it = active_relays_.find(url.to_string()); it != active_relays_.end()) co_return it->second.second;
  std::optional<std::string> winner;
  if (!active_relays_.empty()) {
    async::JoinSet<std::optional<std::string>> asks(rt_);
    // All actors are asked at once and the first yes wins, so which relay is picked can depend on
    // which answers first.
    for (const auto& [text, entry] : active_relays_) asks.spawn(ask_route(text, entry.second, id));
    for (;;) {
      auto next = co_await asks.join_next();
      if (!next) break;
      if (next->result && *next->result) {
        winner = std::move(*next->result);
        break;
      }
    }
  }
  if (winner) {
    // Looked up again by text instead of holding an iterator across the waits. If the entry is
    // gone, the requested relay is used.
    if (auto it = active_relays_.find(*winner); it != active_relays_.end())
      co_return active_relay_handle(it->second.first);
  }
  co_return active_relay_handle(url);
}

ActiveRelayHandle RelayActor::active_relay_handle(const pemu_base::RelayUrl& url) {
  const std::string text = url.to_string();
  if (auto it = active_relays_.find(text); it != active_relays_.end()) return it->second.second;
  auto handle = start_active_relay(url);
  const auto home = config_.home_relay.get();
  if (home && home->url.to_string() == text) {
    // This function cannot wait, so it uses try_send on the new actor's inbox. A failure is only
    // logged, and the actor is still entered in the map.
    auto r = handle.inbox_addr.try_send(SetHomeRelay{true});
    if (!r) relay_log()->error("Home relay not set, send to new actor failed: {}", r.error().error.to_string());
  }
  active_relays_.insert_or_assign(text, std::make_pair(url, handle));
  log_active_relay();
  return handle;
}

// Starts the actor's task and returns the handle; entering it in active_relays_ is left to the
// caller.
ActiveRelayHandle RelayActor::start_active_relay(const pemu_base::RelayUrl& url) {
  relay_log()->debug("Adding relay connection url={}", url.to_string());
  auto [handle, queues] = ActiveRelayHandle::make();
  ActiveRelayActorOptions o{.url = url};
  o.dial = config_.make_dialer(url);
  o.clock = config_.clock;
  o.home_relay = config_.home_relay;
  o.metrics = config_.metrics;
  // Every actor gets the same receive queue, so batches from all relays arrive in one place.
  o.relay_datagrams_recv = recv_queue_;
  o.queues = std::move(queues);
  // A child token lets a cancel of cancel_ reach every actor.
  o.cancel = cancel_.child_token();
  o.jitter = config_.jitter;
  tasks_.spawn(run_active_relay(std::move(o)));
  return handle;
}

void RelayActor::reap_active_relays() {
  // Ended actors must leave the map first. Otherwise active_relay_handle below would find the
  // home's old entry and return its dead handle instead of starting a new actor.
  std::erase_if(active_relays_, [](const auto& e) { return !e.second.second.is_alive(); });
  if (const auto home = config_.home_relay.get()) (void)active_relay_handle(home->url);
  log_active_relay();
}

asio::awaitable<void> RelayActor::close_all_active_relays() {
  // Comes before the joins, which would otherwise wait for actors that have no reason to stop.
  cancel_.cancel();
  // Moves the tasks into this coroutine and leaves tasks_ as an empty, usable set.
  async::JoinSet<void> taken = std::exchange(tasks_, async::JoinSet<void>(rt_));
  for (;;) {
    auto done = co_await taken.join_next();
    if (!done) break;
    log_active_relay_task_result(done->result);
  }
  log_active_relay();
}

std::vector<pemu_base::RelayUrl> RelayActor::active_relay_sorted() const {
  std::vector<pemu_base::RelayUrl> out;
  for (const auto& [text, entry] : active_relays_) out.push_back(entry.first);  // the map is ordered by text
  return out;
}

// Only looks up: it never starts an actor, and an ended one is still returned until it is reaped.
std::optional<ActiveRelayHandle> RelayActor::handle_of(const pemu_base::RelayUrl& url) const {
  auto it = active_relays_.find(url.to_string());
  if (it == active_relays_.end()) return std::nullopt;
  return it->second.second;
}

// With relays a and b the line reads "2 active relay conns: relay-a relay-b"; with none, "0 active
// relay conns".
void RelayActor::log_active_relay() const {
  std::string list;
  if (!active_relays_.empty()) {
    list = ":";
    for (const auto& [text, entry] : active_relays_) list += " relay-" + text;
  }
  relay_log()->debug("{} active relay conns{}", active_relays_.size(), list);
}

}  // namespace pemu::relay::actor
