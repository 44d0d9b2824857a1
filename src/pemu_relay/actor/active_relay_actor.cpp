// The active relay actor's run loop: dialing, connected (with its sending steps), closing, and the wait between
// connections, each a selection over its sources in a fixed order.
#include "pemu_relay/actor/active_relay_actor.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu_relay/actor/arms.hpp"
#include "pemu_relay/actor/backoff.hpp"
#include "pemu_relay/actor/connected_state.hpp"
#include "pemu_relay/relay_errors.hpp"

namespace pemu::relay::actor {
namespace {

namespace async = base::async;

// Keeps a connection to one relay going: run dials, serves the connection, and waits out a backoff
// after most failures. Each phase is a loop selecting over cancellation, queues, timers and its
// own work, and it ends either cleanly, which stops the actor, or with a failure, which leads to
// another dial. While connected, a reader task feeds received messages through a channel, and each
// send runs as a nested loop that goes on handling reads and route queries. The inactivity timer
// and the home flag carry over from phase to phase, while ConnectedRelayState lasts for one
// connection.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_relay::actor");
  return l;
}

using ReadItem = std::optional<std::expected<RelayToClientMsg, base::AnyError>>;
using DialOutcome = std::expected<std::shared_ptr<RelayLink>, DialError>;
using SendOutcome = std::expected<void, base::AnyError>;

asio::awaitable<DialOutcome> dial_attempt(Dialer dial, async::Clock* clock) {
  auto op = dial();
  auto bounded = async::timeout(*clock, kDialTimeout, std::move(op));
  auto r = co_await std::move(bounded);
  // Two results are nested here: the outer one fails when the time limit passed, the inner one
  // when the dial itself failed in time.
  if (!r) co_return std::unexpected(DialError::timeout(kDialTimeout));
  if (!*r) co_return std::unexpected(DialError::connect(base::AnyError(std::move(r->error()))));
  co_return std::move(**r);
}

// Reads the relay's messages into `tx` until the end of the stream or a read error, which it passes on last.
asio::awaitable<void> read_loop(std::shared_ptr<RelayLink> link, async::Sender<ReadItem> tx) {
  for (;;) {
    ReadItem item = co_await link->next();
    // An empty item is the end of the stream and an item holding an error is a failed read. Both
    // are still sent on, so that on_read can report which of the two happened.
    const bool last = !item || !*item;
    auto sent = co_await tx.send(std::move(item));
    if (last || !sent) co_return;
  }
}

// The link is taken by value, so the task's own shared_ptr keeps it alive for as long as the send
// runs.
asio::awaitable<SendOutcome> send_task(std::shared_ptr<RelayLink> link, std::vector<ClientToRelayMsg> msgs) {
  co_return co_await link->send(std::move(msgs));
}

asio::awaitable<SendOutcome> close_task(std::shared_ptr<RelayLink> link) { co_return co_await link->close(); }

// Clean end of a phase, or the failure that ended it.
struct Clean {};

// The actor's state is touched by one coroutine only, so it needs no lock. The spawned tasks are
// given the link, the dialer, the clock or a channel end, never the actor itself.
class ActiveRelayActor {
 public:
  explicit ActiveRelayActor(ActiveRelayActorOptions o, async::RuntimeHandle rt)
      : o_(std::move(o)),
        rt_(std::move(rt)),
        clock_(*o_.clock),
        inactive_(clock_, clock_.now() + kRelayInactiveCleanupTime),
        backoff_(o_.jitter) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto r = co_await run_once();
      if (r) {
        log()->debug("exiting url={}", o_.url.to_string());
        co_return;
      }
      const RelayConnectionError& err = r.error().err;
      log()->debug("{}", err.to_string());
      // Set before the backoff, so the relay shows as disconnected during the wait and not only
      // once the next dial begins.
      o_.home_relay.set_status(o_.url, RelayConnectionState::disconnected(classify_failure(err)));
      // Only an established connection that lasted at least kStableConnection is redialed at once
      // with a fresh backoff. Dial failures, handshake failures and short-lived connections take
      // the next delay, so a relay that accepts and soon drops connections does not cause a tight
      // loop of dials.
      if (err.kind() == RelayConnectionError::Established && r.error().lived >= kStableConnection) {
        backoff_.reset();
        continue;
      }
      const auto delay = backoff_.next();
      log()->debug("retry in {}", duration_debug(delay));
      const bool again = co_await sleep_backoff(delay);
      if (!again) co_return;
    }
  }

 private:
  struct Failure {
    RelayConnectionError err;
    // Zero for a failed dial; otherwise the time from the end of the dial to the end of the
    // connected phase.
    async::Duration lived{0};
  };

  // While the flag is true, the inactivity arm is switched off in each select that has one, so a
  // home relay is kept without traffic. Setting the same value again returns early, so the event
  // is logged for real changes only.
  void set_home_relay(bool is_home) {
    if (is_home_ == is_home) return;
    is_home_ = is_home;
    base::log::logger("pemu::_events::relay::home_changed")
        ->debug("home relay changed url={} home_relay={}", o_.url.to_string(), is_home);
  }

  asio::awaitable<std::expected<void, Failure>> run_once() {
    o_.home_relay.set_status(o_.url, RelayConnectionState::connecting());
    auto dialed = co_await run_dialing();
    if (std::holds_alternative<Clean>(dialed)) co_return std::expected<void, Failure>{};
    if (auto* e = std::get_if<DialError>(&dialed)) {
      ++o_.metrics->relay_conns_failed;
      co_return std::unexpected(Failure{RelayConnectionError::dial(std::move(*e)), {}});
    }
    auto link = std::move(std::get<std::shared_ptr<RelayLink>>(dialed));
    ++o_.metrics->relay_conns_success;
    o_.home_relay.set_status(o_.url, RelayConnectionState::connected());
    const auto started = clock_.now();
    auto r = co_await run_connected(std::move(link));
    // Counted for clean ends and failures alike, so a connection counted as a success is also
    // counted as closed once it ends.
    ++o_.metrics->relay_conns_closed;
    if (!r) co_return std::unexpected(Failure{std::move(r.error()), clock_.now() - started});
    co_return std::expected<void, Failure>{};
  }

  using Dialed = std::variant<Clean, DialError, std::shared_ptr<RelayLink>>;

  asio::awaitable<Dialed> run_dialing() {
    log()->trace("Actor loop: connecting to relay.");
    Deadline flush(clock_, clock_.now() + kUndeliverableDatagramTimeout);
    async::JoinSet<DialOutcome> dial(rt_);
    // The dial runs as a task of its own, so the loop can answer queries and drop old datagrams
    // while it is pending.
    dial.spawn(dial_attempt(o_.dial, &clock_));
    auto& q = o_.queues;
    for (;;) {
      // The case numbers and std::get indexes below are positions in this list, so adding or
      // moving an arm means changing them too.
      auto sel = async::select(async::cancelled(o_.cancel), async::recv(q.prio_inbox), async::join_next(dial),
                               async::recv(q.inbox), flush.arm(), async::when(!is_home_, inactive_.arm()));
      auto ev = co_await std::move(sel);
      switch (ev.index()) {
        case 0:
          log()->debug("Shutdown.");
          co_return Clean{};
        case 1: {
          // Without a link no endpoint is known to be reachable through this relay, so a route
          // query gets an immediate false.
          auto& m = std::get<1>(ev);
          if (!m) {
            log()->warn("Priority inbox closed, shutdown.");
            co_return Clean{};
          }
          (void)std::get<HasEndpointRoute>(*m).reply.send(false);
          break;
        }
        case 2: {
          auto& done = std::get<2>(ev);
          // The outer result tells whether the dial task itself completed and the inner one
          // whether the dial succeeded. A task that did not complete is reported as a connect
          // error, so run retries it like other dial failures.
          if (!done.result) co_return DialError::connect(base::AnyError(done.result.error().to_string()));
          if (!*done.result) co_return std::move(done.result->error());
          co_return std::move(**done.result);
        }
        case 3: {
          auto& m = std::get<3>(ev);
          if (!m) {
            log()->debug("Inbox closed, shutdown.");
            co_return Clean{};
          }
          // Other inbox messages are dropped here: a CheckConnection has no link to check yet.
          if (auto* h = std::get_if<SetHomeRelay>(&*m)) set_home_relay(h->is_home);
          break;
        }
        case 4: {
          // Empties the queue without waiting, so datagrams that piled up during a long dial are
          // discarded rather than sent late.
          std::size_t dropped = 0;
          for (;;) {
            auto item = q.datagrams_send_queue.try_recv();
            if (!item) break;
            ++dropped;
          }
          if (dropped > 0) log()->debug("Dropping datagrams to send. UNDELIVERABLE_DATAGRAM_TIMEOUT=3s");
          inactive_.reset_after(kRelayInactiveCleanupTime);
          flush.reset_after(kUndeliverableDatagramTimeout);
          break;
        }
        default:
          log()->debug("Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME=60s");
          co_return Clean{};
      }
    }
  }

  // The kind decides how run retries: an Established failure can skip the backoff, while a
  // Handshake one waits however long the link lived.
  RelayConnectionError classify_run(const ConnectedRelayState& state, RunError e) const {
    if (state.established) return RelayConnectionError::established(std::move(e));
    return RelayConnectionError::handshake(std::move(e));
  }

  // Brings the timer in line with the tracker: an equal value leaves it alone, a new time resets
  // it, and no time disarms it. It is called before each select of the connected and sending
  // loops, because a new ping or a received message can change what the tracker wants.
  static void sync_ping_deadline(const ConnectedRelayState& state, Deadline& dl) {
    const auto want = state.ping_tracker.deadline();
    if (want == dl.at()) return;
    if (want) {
      dl.reset(*want);
    } else {
      dl.disarm();
    }
  }

  void answer_route(HasEndpointRoute& q, const ConnectedRelayState& state) {
    (void)q.reply.send(state.endpoints_present.contains(q.endpoint_id));
  }

  // A received relay message or the end of the stream: nothing when handled, else the connection's end.
  std::optional<RunError> on_read(std::optional<ReadItem> got, ConnectedRelayState& state) {
    // An empty outer optional means the reader's channel closed, an empty inner one means the
    // stream ended. Both count as the server closing the stream.
    if (!got || !*got) return RunError(RunError::StreamClosedServer);
    if (!**got) return RunError(RunError::ClientStreamRead, std::move((*got)->error()));
    handle_relay_msg(std::move(***got), state, RelayMsgContext{&o_.url, &o_.relay_datagrams_recv, o_.metrics.get()});
    return std::nullopt;
  }

  // One sending step. Clean also when cancelled, the priority inbox closed or the actor went inactive: the
  // connected loop then meets the same condition itself.
  asio::awaitable<std::expected<void, RelayConnectionError>> run_sending(const std::shared_ptr<RelayLink>& link,
                                                                         std::vector<ClientToRelayMsg> msgs,
                                                                         ConnectedRelayState& state,
                                                                         async::Receiver<ReadItem>& reads,
                                                                         Deadline& ping_deadline) {
    // One limit covers the whole batch and is not extended by the reads or queries handled
    // meanwhile.
    Deadline limit(clock_, clock_.now() + kSendTimeout);
    async::JoinSet<SendOutcome> send(rt_);
    // Sending as a task lets the loop go on reading, so a relay that is slow to take our data
    // while it sends its own does not stall both directions.
    send.spawn(send_task(link, std::move(msgs)));
    auto& q = o_.queues;
    std::optional<RunError> failed;
    bool done = false;
    while (!done && !failed) {
      sync_ping_deadline(state, ping_deadline);
      // The inbox and the datagram queue are left out on purpose of order: their items stay queued
      // until this step ends, so a second send cannot start inside the first.
      auto sel = async::select(async::cancelled(o_.cancel), limit.arm(), async::recv(q.prio_inbox),
                               async::join_next(send), ping_deadline.arm(), async::recv(reads),
                               async::when(!is_home_, inactive_.arm()));
      auto ev = co_await std::move(sel);
      switch (ev.index()) {
        case 0:
          done = true;
          break;
        case 1:
          failed = RunError(RunError::SendTimeout);
          break;
        case 2: {
          auto& m = std::get<2>(ev);
          if (!m) {
            log()->warn("Priority inbox closed, shutdown.");
            done = true;
          } else {
            answer_route(std::get<HasEndpointRoute>(*m), state);
          }
          break;
        }
        case 3: {
          // The task failing to complete and the link refusing the write are both reported as
          // ClientStreamWrite.
          auto& r = std::get<3>(ev).result;
          if (!r) {
            failed = RunError(RunError::ClientStreamWrite, base::AnyError(r.error().to_string()));
          } else if (!*r) {
            failed = RunError(RunError::ClientStreamWrite, std::move(r->error()));
          } else {
            // The task has already been joined on this path, so the shutdown below is not needed.
            co_return std::expected<void, RelayConnectionError>{};
          }
          break;
        }
        case 4:
          failed = RunError(RunError::PingTimeout);
          break;
        case 5:
          // A pong that becomes due here is not sent from this loop, as the sending side is busy;
          // run_connected sends it before its next select.
          failed = on_read(std::move(std::get<5>(ev)), state);
          break;
        default:
          log()->debug("Inactive for 60s, exiting (sending).");
          done = true;
          break;
      }
    }
    // The send still running is stopped and waited for: the link's sending side has one user at a time.
    co_await send.shutdown();
    if (failed) co_return std::unexpected(classify_run(state, std::move(*failed)));
    co_return std::expected<void, RelayConnectionError>{};
  }

  asio::awaitable<std::expected<void, RelayConnectionError>> send_ping(const std::shared_ptr<RelayLink>& link,
                                                                       ConnectedRelayState& state,
                                                                       async::Receiver<ReadItem>& reads,
                                                                       Deadline& ping_deadline) {
    auto payload = state.ping_tracker.new_ping();
    if (!payload) {
      log()->warn("no ping payload: {}", payload.error().to_string());
      // A missing payload does not end the connection: this ping is skipped and the step counts as
      // a success.
      co_return std::expected<void, RelayConnectionError>{};
    }
    std::vector<ClientToRelayMsg> msgs{Ping{*payload}};
    co_return co_await run_sending(link, std::move(msgs), state, reads, ping_deadline);
  }

  asio::awaitable<std::expected<void, RelayConnectionError>> run_connected(std::shared_ptr<RelayLink> link) {
    log()->trace("Actor loop: connected to relay");
    ConnectedRelayState state(clock_);
    // Due at once, so the first ping goes out right after connecting instead of one interval
    // later.
    Deadline ping_tick(clock_, clock_.now());
    // Has no time yet; sync_ping_deadline arms it once the tracker has a deadline.
    Deadline ping_deadline(clock_);
    // Up to 16 received items wait here; after that the reader suspends in its send until the loop
    // catches up.
    auto [read_tx, reads] = async::make_channel<ReadItem>(16);
    async::JoinSet<void> reader(rt_);
    reader.spawn(read_loop(link, std::move(read_tx)));
    std::vector<RelaySendItem> batch;
    batch.reserve(kSendBatch);
    auto& q = o_.queues;
    std::optional<RunError> failed;
    bool clean = false;
    while (!clean && !failed) {
      if (state.pong_pending) {
        std::vector<ClientToRelayMsg> pong{Pong{*state.pong_pending}};
        // Cleared before the send, because a message read during run_sending may set a new pong,
        // and clearing afterwards would lose it.
        state.pong_pending.reset();
        auto r = co_await run_sending(link, std::move(pong), state, reads, ping_deadline);
        if (!r) co_return std::unexpected(std::move(r.error()));
      }
      sync_ping_deadline(state, ping_deadline);
      auto sel = async::select(async::cancelled(o_.cancel), async::recv(q.prio_inbox), ping_deadline.arm(),
                               ping_tick.arm(), async::recv(q.inbox), async::recv(q.datagrams_send_queue),
                               async::recv(reads), async::when(!is_home_, inactive_.arm()));
      auto ev = co_await std::move(sel);
      // Starts out as a success, so the cases that send nothing pass the check after the switch.
      std::expected<void, RelayConnectionError> step;
      switch (ev.index()) {
        case 0:
          log()->debug("Shutdown.");
          clean = true;
          break;
        case 1: {
          auto& m = std::get<1>(ev);
          if (!m) {
            log()->warn("Priority inbox closed, shutdown.");
            clean = true;
          } else {
            answer_route(std::get<HasEndpointRoute>(*m), state);
          }
          break;
        }
        case 2:
          failed = RunError(RunError::PingTimeout);
          break;
        case 3:
          // Reset before sending, so the interval runs from the start of this ping and a skipped
          // ping does not fire again at once.
          ping_tick.reset_after(kPingInterval);
          step = co_await send_ping(link, state, reads, ping_deadline);
          break;
        case 4: {
          auto& m = std::get<4>(ev);
          if (!m) {
            log()->warn("Inbox closed, shutdown.");
            clean = true;
          } else if (auto* h = std::get_if<SetHomeRelay>(&*m)) {
            set_home_relay(h->is_home);
            // Done even when the flag was already true, since the early return in set_home_relay
            // does not cover the status.
            if (h->is_home) o_.home_relay.set_status(o_.url, RelayConnectionState::connected());
          } else {
            // The link must still use one of the listed local addresses. If it does not, or its
            // address is unknown, the connection fails and run goes on to another attempt; if it
            // does, a ping tests whether the path still works.
            const auto& ips = std::get<CheckConnection>(*m).local_ips;
            const auto local = link->local_ip();
            if (!local) {
              failed = RunError(RunError::LocalAddrMissing);
            } else if (std::find(ips.begin(), ips.end(), *local) == ips.end()) {
              failed = RunError(RunError::LocalIpInvalid);
            } else {
              step = co_await send_ping(link, state, reads, ping_deadline);
            }
          }
          break;
        }
        case 5: {
          auto& first = std::get<5>(ev);
          if (!first) {
            log()->warn("Datagram inbox closed, shutdown");
            clean = true;
            break;
          }
          batch.clear();
          // The awaited item plus at most kSendBatch - 1 taken without waiting keep the batch
          // within kSendBatch. A lone datagram is sent at once rather than held back for more.
          batch.push_back(std::move(*first));
          (void)q.datagrams_send_queue.try_recv_many(batch, kSendBatch - 1);
          // In the connected phase only outgoing datagrams put off the inactivity exit; pings and
          // received messages do not.
          inactive_.reset_after(kRelayInactiveCleanupTime);
          std::vector<ClientToRelayMsg> msgs;
          msgs.reserve(batch.size());
          for (auto& item : batch) {
            // The size must be read before the datagrams are moved into the message on the next
            // line. It is counted before the send, so it includes bytes whose send then fails.
            o_.metrics->send_relay += item.datagrams.contents.size();
            msgs.emplace_back(ClientDatagrams{item.remote_endpoint, std::move(item.datagrams)});
          }
          batch.clear();
          step = co_await run_sending(link, std::move(msgs), state, reads, ping_deadline);
          break;
        }
        case 6:
          failed = on_read(std::move(std::get<6>(ev)), state);
          // A handled message shows that the link is alive, so the next regular ping moves a full
          // interval away.
          if (!failed) ping_tick.reset_after(kPingInterval);
          break;
        default:
          log()->debug("Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME=60s");
          clean = true;
          break;
      }
      // Errors from a sending step were already classified in run_sending, so they are returned as
      // they are; failures found in this loop are classified below.
      if (!step) co_return std::unexpected(std::move(step.error()));
    }
    if (failed) co_return std::unexpected(classify_run(state, std::move(*failed)));
    // Only a clean end closes the link gracefully; after a failure the function has already
    // returned.
    co_await run_closing(link);
    co_return std::expected<void, RelayConnectionError>{};
  }

  asio::awaitable<void> run_closing(const std::shared_ptr<RelayLink>& link) {
    // Bounds the graceful close, so an unresponsive relay cannot keep the actor from ending.
    Deadline limit(clock_, clock_.now() + kCloseTimeout);
    async::JoinSet<SendOutcome> closing(rt_);
    closing.spawn(close_task(link));
    bool prio_open = true;
    for (;;) {
      auto sel = async::select(async::join_next(closing), limit.arm(),
                               async::when(prio_open, async::recv(o_.queues.prio_inbox)));
      auto ev = co_await std::move(sel);
      if (ev.index() == 0) {
        auto& r = std::get<0>(ev).result;
        // A failed close is only logged, because the actor is ending either way.
        if (!r) {
          log()->debug("Failed to close client sink gracefully: {}", r.error().to_string());
        } else if (!*r) {
          log()->debug("Failed to close client sink gracefully: {}", r->error().to_string());
        }
        co_return;
      }
      if (ev.index() == 1) {
        log()->debug("Relay server did not close within 1s.");
        // Stops the close task and waits for it, so it no longer uses the link when this function
        // returns.
        co_await closing.shutdown();
        co_return;
      }
      auto& m = std::get<2>(ev);
      if (!m) {
        // A closed inbox would be ready again on each pass and make the loop spin, so its arm is
        // switched off while the close goes on.
        prio_open = false;
      } else {
        (void)std::get<HasEndpointRoute>(*m).reply.send(false);
      }
    }
  }

  // True when the actor dials again, false when it ends.
  asio::awaitable<bool> sleep_backoff(async::Duration delay) {
    // Set once outside the loop, so handling messages does not lengthen the delay. The datagram
    // queue is not read during this wait; its items stay for the next dial or connection.
    Deadline wait(clock_, clock_.now() + delay);
    auto& q = o_.queues;
    for (;;) {
      auto sel = async::select(async::cancelled(o_.cancel), async::recv(q.prio_inbox), async::recv(q.inbox),
                               async::when(!is_home_, inactive_.arm()), wait.arm());
      auto ev = co_await std::move(sel);
      switch (ev.index()) {
        case 0:
          log()->debug("Shutdown.");
          co_return false;
        case 1: {
          auto& m = std::get<1>(ev);
          if (!m) {
            log()->warn("Priority inbox closed, shutdown.");
            co_return false;
          }
          (void)std::get<HasEndpointRoute>(*m).reply.send(false);
          break;
        }
        case 2: {
          auto& m = std::get<2>(ev);
          if (!m) {
            log()->debug("Inbox closed, shutdown.");
            co_return false;
          }
          // As during dialing, only SetHomeRelay has an effect. Becoming the home relay stops the
          // inactivity exit but does not shorten the wait.
          if (auto* h = std::get_if<SetHomeRelay>(&*m)) set_home_relay(h->is_home);
          break;
        }
        case 3:
          log()->debug("Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME=60s");
          co_return false;
        default:
          co_return true;
      }
    }
  }

  // Members are initialised in declaration order, and this order matters: clock_ and backoff_ are
  // built from o_, and inactive_ from clock_.
  ActiveRelayActorOptions o_;
  async::RuntimeHandle rt_;
  // Refers to the clock that the options point to, so that pointer must not be null and the clock
  // must outlive the actor.
  async::Clock& clock_;
  Deadline inactive_;
  Backoff backoff_;
  bool is_home_ = false;
};

}  // namespace

asio::awaitable<void> run_active_relay(ActiveRelayActorOptions options) {
  // The handle comes from the surrounding runtime, so this coroutine has to be run on one.
  auto rt = async::RuntimeHandle::current();
  // The actor lives in this coroutine's frame, which keeps it in place for as long as run is
  // suspended.
  ActiveRelayActor actor(std::move(options), std::move(rt).value());
  co_await actor.run();
}

}  // namespace pemu::relay::actor
