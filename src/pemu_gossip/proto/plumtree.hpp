// The broadcast tree of one topic: whole messages pushed to eager neighbours, batched announcements to lazy
// ones, grafts that pull a missing message and repair the tree, prunes that cut duplicate edges. Sans-I/O: one
// input and the current time in, outputs appended to a queue.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "pemu_gossip/proto/message.hpp"
#include "pemu_gossip/proto/util.hpp"

namespace pemu_gossip::proto::plumtree {

struct BroadcastConfig {
  Duration first_graft_delay = std::chrono::milliseconds(80);
  Duration graft_retry_delay = std::chrono::milliseconds(40);
  Duration lazy_push_delay = std::chrono::milliseconds(5);
  Duration message_cache_ttl = std::chrono::seconds(30);
  Duration received_id_ttl = std::chrono::seconds(90);
  Duration cache_sweep_interval = std::chrono::seconds(1);
  uint16_t round_gap_threshold = 7;
  // The most announcements of missing messages kept from one peer; further ones are ignored until some are
  // resolved.
  size_t max_pending_per_peer = 1024;
};

// A map whose entries expire at a given instant: a hash map and a min-heap ordered by expiry, then by insertion.
template <class V>
class TimeBoundCache {
 public:
  void insert(const MessageId& key, V value, Instant expiry) {
    map_.insert_or_assign(key, Slot{expiry, std::move(value)});
    heap_.push(HeapEntry{key, seq_++, expiry});
  }
  bool contains(const MessageId& key) const { return map_.contains(key); }
  const V* get(const MessageId& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  // Removes every entry whose expiry is at or before now.
  void expire_until(Instant now) {
    while (!heap_.empty() && heap_.top().expiry <= now) {
      const auto e = heap_.top();
      heap_.pop();
      if (auto it = map_.find(e.key); it != map_.end() && it->second.expiry == e.expiry) map_.erase(it);
    }
  }
  size_t size() const { return map_.size(); }
  size_t heap_size() const { return heap_.size(); }

 private:
  struct Slot {
    Instant expiry;
    V value;
  };
  struct HeapEntry {
    MessageId key;
    uint64_t seq;
    Instant expiry;
    // priority_queue keeps the greatest on top: the earliest expiry, then the earliest insertion, is greatest.
    friend bool operator<(const HeapEntry& a, const HeapEntry& b) {
      if (a.expiry != b.expiry) return a.expiry > b.expiry;
      return a.seq > b.seq;
    }
  };
  std::unordered_map<MessageId, Slot> map_;
  std::priority_queue<HeapEntry> heap_;
  uint64_t seq_ = 0;
};

struct SendGraft {
  MessageId id;
  friend bool operator==(const SendGraft&, const SendGraft&) = default;
};
struct DispatchLazyPush {
  friend bool operator==(const DispatchLazyPush&, const DispatchLazyPush&) = default;
};
struct EvictCache {
  friend bool operator==(const EvictCache&, const EvictCache&) = default;
};
using Timer = std::variant<SendGraft, DispatchLazyPush, EvictCache>;

struct GossipEvent {
  Bytes content;
  PublicKey delivered_from;
  DeliveryScope scope;
  friend bool operator==(const GossipEvent&, const GossipEvent&) = default;
};

// Inputs.
struct RecvMessage {
  PublicKey from;
  Message message;
};
struct Broadcast {
  Bytes content;
  DeliveryScope::Kind scope = DeliveryScope::Kind::Swarm;
};
struct TimerExpired {
  Timer timer;
};
struct NeighborUp {
  PublicKey peer;
};
struct NeighborDown {
  PublicKey peer;
};
using InEvent = std::variant<RecvMessage, Broadcast, TimerExpired, NeighborUp, NeighborDown>;

// Outputs.
struct SendMessage {
  PublicKey to;
  Message message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
struct ScheduleTimer {
  Duration after;
  Timer timer;
  friend bool operator==(const ScheduleTimer&, const ScheduleTimer&) = default;
};
struct EmitReceived {
  GossipEvent event;
  friend bool operator==(const EmitReceived&, const EmitReceived&) = default;
};
using OutEvent = std::variant<SendMessage, ScheduleTimer, EmitReceived>;

// A local broadcast whose content would not fit in a frame once forwarded.
enum class BroadcastError { TooLarge };

class State {
 public:
  // max_message_size: the frame limit of the topic's streams (at least 512).
  State(PublicKey me, BroadcastConfig config, size_t max_message_size);

  // Fails only for a local broadcast above the content budget, with no output and no change.
  std::expected<void, BroadcastError> handle(InEvent in, Instant now, std::vector<OutEvent>& out);

  // The largest encoded broadcast message (the frame limit less the topic id and the topic's variant index).
  size_t size_budget() const { return size_budget_; }
  // Announcements per IHave message.
  size_t ihave_chunk() const { return (size_budget_ - 3) / kIHaveMaxSize; }
  size_t content_budget() const { return content_budget_; }

  const std::set<PublicKey>& eager_peers() const { return eager_; }
  const std::set<PublicKey>& lazy_peers() const { return lazy_; }
  size_t pending_ids() const { return pending_.size(); }
  size_t pending_from(const PublicKey& p) const;
  bool has_received(const MessageId& id) const { return received_ids_.contains(id); }
  bool has_cached(const MessageId& id) const { return message_cache_.contains(id); }

 private:
  using Out = std::vector<OutEvent>;
  void on_gossip(const PublicKey& from, Gossip m, Instant now, Out& out);
  void on_ihave(const PublicKey& from, const IHaves& list, Out& out);
  void on_send_graft(const MessageId& id, Out& out);
  void dispatch(Out& out);
  void sweep(Instant now, Out& out);
  void neighbor_down(const PublicKey& peer);
  void eager_push(const Gossip& m, const PublicKey& from, Out& out);
  void lazy_push(const Gossip& m, const PublicKey& from, Out& out);
  void make_eager(const PublicKey& p);
  void make_lazy(const PublicKey& p);
  void take_pending(const MessageId& id, std::deque<std::pair<PublicKey, uint16_t>>* into);

  PublicKey me_;
  BroadcastConfig config_;
  size_t max_message_size_;
  size_t size_budget_;
  size_t content_budget_;
  std::set<PublicKey> eager_;
  std::set<PublicKey> lazy_;
  // Peers that came up and have not gone down: only they move between the eager and lazy sets.
  std::unordered_set<PublicKey> neighbors_;
  std::map<PublicKey, std::vector<IHave>> announce_queue_;
  std::unordered_map<MessageId, std::deque<std::pair<PublicKey, uint16_t>>> pending_;
  std::unordered_map<PublicKey, size_t> pending_per_peer_;
  TimeBoundCache<std::monostate> received_ids_;
  TimeBoundCache<Gossip> message_cache_;
  std::unordered_set<MessageId> graft_timers_;
  bool dispatch_scheduled_ = false;
  bool initialised_ = false;
};

}  // namespace pemu_gossip::proto::plumtree
