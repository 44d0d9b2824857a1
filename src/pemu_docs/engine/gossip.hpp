// The live engine on each synced document's gossip topic (topic id = the document's id): joining and leaving
// it, broadcasting local inserts to the swarm and announcements to direct neighbours, and one receive loop per
// joined topic that inserts the entries peers broadcast and hands announcements to the live actor.
//
// A receive loop skips what it cannot decode (logged at most every few seconds) and carries on. A loop that ends
// while its topic is still wanted (the gossip layer dropped the subscription, the loop failed) is joined again
// after a back-off on the clock, with the peers it knew.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_set.hpp"
#include "pemu_docs/actor/sync_handle.hpp"
#include "pemu_docs/engine/messages.hpp"
#include "pemu_docs/engine/state.hpp"
#include "pemu_gossip/api/api.hpp"

namespace pemu::docs::engine {

using LiveSender = base::async::Sender<ToLiveActor>;

// Events a topic subscription buffers for its receive loop.
inline constexpr size_t kGossipSubscriptionCapacity = 2048;

// How a receive loop ended: its result (an error when the live actor's inbox closed), the neighbours it knew
// last, and how many events it took.
struct LoopEnd {
  actor::Result<void> result;
  std::vector<pemu_base::PublicKey> neighbors;
  uint64_t events = 0;
};

struct ReceiveLoopOptions {
  // Times the rate limit of the log line about undecodable messages.
  base::async::Clock* clock = nullptr;  // the steady clock when null
  // At most one such line per period; it counts the messages skipped since the last one.
  base::async::Duration undecodable_log_period = std::chrono::seconds(10);
};

// Takes the topic's events until the subscription ends: neighbours up and down and announcements go to the live
// actor, entries into the document store (as Complete when they came straight from their publisher, Missing when
// relayed). A refused entry and an undecodable message are logged and skipped.
asio::awaitable<LoopEnd> receive_loop(NamespaceId ns, pemu_gossip::api::GossipReceiver receiver, LiveSender to_live,
                                      actor::SyncHandle sync, ReceiveLoopOptions options = {});

struct GossipStateOptions {
  base::async::Clock* clock = nullptr;  // the steady clock when null; times rejoins and the receive loops' logs
  // Back-off before the first rejoin of a topic; it doubles with each rejoin whose loop took no event, up to max.
  base::async::Duration rejoin_backoff = std::chrono::seconds(1);
  base::async::Duration rejoin_backoff_max = std::chrono::seconds(60);
  // Peers remembered per topic for rejoining (the latest named win).
  size_t rejoin_peers = 32;
};

// Owned by the live actor; one owner at a time, no lock.
class GossipState {
 public:
  GossipState(pemu_gossip::api::GossipApi gossip, actor::SyncHandle sync, LiveSender to_live,
              base::async::RuntimeHandle rt, GossipStateOptions options = {});
  GossipState(GossipState&&) noexcept = default;
  ~GossipState();

  // Joins the document's topic with `bootstrap`, or, when joined, asks the topic to connect to `bootstrap`
  // (nothing with an empty list). Fails when the gossip layer cannot be reached; then nothing is recorded.
  asio::awaitable<actor::Result<void>> join(NamespaceId ns, std::vector<pemu_base::PublicKey> bootstrap);
  // Leaves the topic: its receive loop (or pending rejoin) is cancelled. A document never joined is ignored.
  void quit(const NamespaceId& ns);
  // To the topic's whole swarm, or to its direct neighbours only. Nothing for a topic not joined (or between a
  // loop's end and its rejoin); a refused send is dropped.
  asio::awaitable<void> broadcast(NamespaceId ns, std::vector<uint8_t> bytes);
  asio::awaitable<void> broadcast_neighbors(NamespaceId ns, std::vector<uint8_t> bytes);

  // Takes one finished task: a loop that ended (a back-off starts when its topic is still wanted) or a rejoin
  // (the new loop starts). Success at once when no task runs; an error when a loop threw. Cancelling the wait
  // takes nothing.
  asio::awaitable<actor::Result<void>> progress();
  // What one of the state's tasks yields: a receive loop's end or a rejoin's new subscription.
  struct Resubscribed {
    std::expected<pemu_gossip::api::GossipTopic, pemu_gossip::api::ApiError> topic;
  };
  struct TaskDone {
    NamespaceId ns;
    std::variant<LoopEnd, Resubscribed> what;
  };
  // For a select over the live actor's sources: the running tasks, and taking one finished task as progress
  // does.
  base::async::JoinSet<TaskDone>& tasks() { return tasks_; }
  actor::Result<void> take(base::async::JoinNext<TaskDone> done);
  // Leaves every topic and waits for every task; an error when a loop threw.
  asio::awaitable<actor::Result<void>> shutdown();

  bool is_empty() const { return active_.empty(); }
  bool is_joined(const NamespaceId& ns) const;
  // Whether the topic has a running receive loop (false while it waits to rejoin).
  bool is_receiving(const NamespaceId& ns) const;
  // The most heads bytes a sync report may carry on these topics.
  size_t heads_limit() const;
  // Rejoins so far (all topics).
  uint64_t rejoins() const { return rejoins_; }

 private:
  struct Active {
    base::async::TaskId task{};
    std::optional<pemu_gossip::api::GossipSender> sender;  // none while waiting to rejoin
    std::vector<pemu_base::PublicKey> peers;               // named at join, for rejoining
    unsigned idle_rejoins = 0;                             // rejoins in a row whose loop took no event
  };

  static asio::awaitable<TaskDone> run_loop(NamespaceId ns, pemu_gossip::api::GossipReceiver rx, LiveSender to_live,
                                            actor::SyncHandle sync, ReceiveLoopOptions lo);
  static asio::awaitable<TaskDone> rejoin_after(NamespaceId ns, pemu_gossip::api::GossipApi gossip,
                                                base::async::Clock& clock, base::async::Duration wait,
                                                std::vector<pemu_base::PublicKey> bootstrap);
  void remember(Active& a, const std::vector<pemu_base::PublicKey>& peers) const;
  void start_loop(const NamespaceId& ns, Active& a, pemu_gossip::api::GossipTopic topic);
  void start_rejoin(const NamespaceId& ns, Active& a, const std::vector<pemu_base::PublicKey>& last_neighbors);
  base::async::Clock& clock() const;

  pemu_gossip::api::GossipApi gossip_;
  actor::SyncHandle sync_;
  LiveSender to_live_;
  GossipStateOptions options_;
  size_t content_budget_ = kGossipContentBudget;
  std::map<NamespaceId, Active> active_;
  std::map<base::async::TaskId, NamespaceId> task_ns_;
  base::async::JoinSet<TaskDone> tasks_;
  uint64_t rejoins_ = 0;
};

// The live actor's two broadcasts, both only for a document that is syncing: an announcement to the document's
// direct neighbours, and an entry inserted here to the topic's whole swarm.
asio::awaitable<void> broadcast_neighbors(GossipState& gossip, const NamespaceStates& states, NamespaceId ns, Op op);
asio::awaitable<void> broadcast_insert(GossipState& gossip, const NamespaceStates& states, SignedEntry entry);

}  // namespace pemu::docs::engine
