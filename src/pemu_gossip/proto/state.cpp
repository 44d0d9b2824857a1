// Topic and protocol state.
#include "pemu_gossip/proto/state.hpp"

namespace pemu_gossip::proto {

namespace {

// Gathers several lambdas into one visitor: it inherits from each and pulls in every call
// operator, so std::visit picks the lambda by the type held. A variant alternative without a
// matching lambda fails to compile, which is what points to these visits when an event type is
// added.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Bytes passed to encoded_size for the topic id, so the size metrics include it for messages in
// both directions.
constexpr size_t kTopicIdSize = 32;

}  // namespace

// Built from the constant, so the text follows when the minimum changes.
std::string ConfigError::message() const {
  return "max_message_size must be at least " + std::to_string(kMinMaxMessageSize);
}

namespace topic {

// Builds both halves of a topic with the same own id and the same message size limit. Only the
// membership half takes the generator and the own peer data.
std::expected<State, ConfigError> State::with_rng(PublicKey me, std::optional<PeerData> own_data,
                                                  const GossipConfig& config, Rng rng) {
  // The limit itself is accepted: 511 is refused, 512 passes.
  if (config.max_message_size < kMinMaxMessageSize) return std::unexpected(ConfigError{});
  return State(hyparview::State(me, std::move(own_data), config.membership, rng, config.max_message_size),
               plumtree::State(me, config.broadcast, config.max_message_size));
}

// Translates membership outputs into topic outputs and appends them to queue_ in the order they
// came. Neighbour events queued here are what handle later replays into the broadcast half.
void State::take_membership(std::vector<hyparview::OutEvent>& outs) {
  for (auto& o : outs) {
    std::visit(Overloaded{
                   [&](hyparview::SendMessage& m) {
                     queue_.push_back(SendMessage{m.to, Message{std::move(m.message)}});
                   },
                   [&](hyparview::ScheduleTimer& t) { queue_.push_back(ScheduleTimer{t.after, Timer(t.timer)}); },
                   [&](hyparview::DisconnectPeer& d) { queue_.push_back(DisconnectPeer{d.peer}); },
                   [&](hyparview::EmitEvent& e) {
                     // Up and down are the two events handled here; with a further kind the
                     // std::get in the else branch would throw.
                     if (auto* up = std::get_if<hyparview::NeighborUp>(&e.event))
                       queue_.push_back(EmitEvent{NeighborUp{up->peer}});
                     else
                       queue_.push_back(EmitEvent{NeighborDown{std::get<hyparview::NeighborDown>(e.event).peer}});
                   },
                   [&](hyparview::PeerDataLearned& p) { queue_.push_back(PeerDataLearned{p.peer, p.data}); },
               },
               o);
  }
  // Leaves the vector empty, so the caller can fill it again without translating old outputs
  // twice.
  outs.clear();
}

// Counterpart of take_membership for the broadcast half. The target is a parameter because handle
// collects its follow-up outputs outside queue_ while it is still walking queue_.
void State::take_broadcast(std::vector<plumtree::OutEvent>& outs, std::vector<OutEvent>& into) {
  for (auto& o : outs) {
    std::visit(Overloaded{
                   [&](plumtree::SendMessage& m) {
                     into.push_back(SendMessage{m.to, Message{std::move(m.message)}});
                   },
                   [&](plumtree::ScheduleTimer& t) { into.push_back(ScheduleTimer{t.after, Timer(t.timer)}); },
                   [&](plumtree::EmitReceived& r) { into.push_back(EmitEvent{Received{std::move(r.event)}}); },
               },
               o);
  }
  // handle passes the same vector again for each neighbour change, so leftovers would be sent
  // repeatedly.
  outs.clear();
}

// Works in two passes. The first routes the input to the membership or the broadcast half, or to
// both, and queues what comes out; the second tells the broadcast half about each neighbour change
// found in the queue. Outputs of the second pass follow those of the first.
std::expected<std::vector<OutEvent>, BroadcastError> State::handle(InEvent in, Instant now) {
  std::vector<hyparview::OutEvent> m_out;
  std::vector<plumtree::OutEvent> b_out;
  std::expected<void, BroadcastError> result;
  std::visit(
      Overloaded{
          [&](RecvMessage& r) {
            if (auto* m = std::get_if<hyparview::Message>(&r.message.v)) {
              swarm_.handle(hyparview::RecvMessage{r.from, std::move(*m)}, m_out);
              take_membership(m_out);
            } else {
              result = gossip_.handle(
                  plumtree::RecvMessage{r.from, std::move(std::get<plumtree::Message>(r.message.v))}, now, b_out);
              take_broadcast(b_out, queue_);
            }
          },
          [&](CommandIn& c) {
            std::visit(Overloaded{
                           [&](JoinCmd& j) {
                             // Sends one join per listed peer; an empty list produces no output.
                             for (const auto& p : j.peers) swarm_.handle(hyparview::SendJoin{p}, m_out);
                             take_membership(m_out);
                           },
                           [&](BroadcastCmd& b) {
                             // Translates the public scope into the broadcast half's own kind;
                             // whatever is not Swarm becomes Neighbors.
                             const auto kind = b.scope == BroadcastScope::Swarm ? plumtree::DeliveryScope::Kind::Swarm
                                                                                : plumtree::DeliveryScope::Kind::Neighbors;
                             result = gossip_.handle(plumtree::Broadcast{std::move(b.content), kind}, now, b_out);
                             take_broadcast(b_out, queue_);
                           },
                           [&](QuitCmd&) {
                             swarm_.handle(hyparview::Quit{}, m_out);
                             take_membership(m_out);
                           },
                       },
                       c.command);
          },
          [&](TimerExpired& t) {
            if (auto* mt = std::get_if<hyparview::Timer>(&t.timer)) {
              swarm_.handle(hyparview::TimerExpired{*mt}, m_out);
              take_membership(m_out);
            } else {
              result = gossip_.handle(plumtree::TimerExpired{std::get<plumtree::Timer>(t.timer)}, now, b_out);
              take_broadcast(b_out, queue_);
            }
          },
          [&](PeerDisconnected& d) {
            // The membership goes first, so its NeighborDown event, if it emits one, is queued
            // ahead of the broadcast outputs.
            swarm_.handle(hyparview::PeerDisconnected{d.peer}, m_out);
            take_membership(m_out);
            // Sent whether or not the membership reported the peer as a lost neighbour. If it did,
            // the second pass below delivers the same NeighborDown again, so the broadcast half
            // has to accept a repeat.
            result = gossip_.handle(plumtree::NeighborDown{d.peer}, now, b_out);
            take_broadcast(b_out, queue_);
          },
          [&](UpdatePeerData& u) {
            swarm_.handle(hyparview::UpdatePeerData{std::move(u.data)}, m_out);
            take_membership(m_out);
          },
      },
      in);
  // A refused input yields no outputs, and clearing keeps queued ones from leaking into the next
  // call.
  if (!result) {
    queue_.clear();
    return std::unexpected(result.error());
  }
  // The broadcast tree follows every neighbour change of the membership.
  std::vector<OutEvent> later;
  // The new outputs go to a separate vector because appending to queue_ here could reallocate it
  // and invalidate the loop's iterators. Nothing is missed: broadcast outputs hold no neighbour
  // events, so one pass is enough.
  for (const auto& o : queue_) {
    const auto* e = std::get_if<EmitEvent>(&o);
    if (!e) continue;
    if (auto* up = std::get_if<NeighborUp>(&e->event))
      (void)gossip_.handle(plumtree::NeighborUp{up->peer}, now, b_out);
    else if (auto* down = std::get_if<NeighborDown>(&e->event))
      (void)gossip_.handle(plumtree::NeighborDown{down->peer}, now, b_out);
    take_broadcast(b_out, later);
  }
  // Appended last, so a NeighborUp event reaches the caller before the messages that the new
  // neighbour caused.
  for (auto& o : later) queue_.push_back(std::move(o));
  // Hands the outputs over and leaves queue_ empty for the next input.
  return std::exchange(queue_, {});
}

}  // namespace topic

namespace state {

// Looks the name up by variant index, so the table must keep the order of the alternatives in
// InEvent. CommandIn does not occur at this level; index 1 is Command.
std::string_view debug_name(const InEvent& in) {
  static constexpr std::string_view kNames[] = {"RecvMessage", "Command", "TimerExpired", "PeerDisconnected",
                                                "UpdatePeerData"};
  return kNames[in.index()];
}

// Same scheme for outputs: the table follows the order of OutEvent. PeerDataLearned, the last
// alternative, is named PeerData.
std::string_view debug_name(const OutEvent& out) {
  static constexpr std::string_view kNames[] = {"SendMessage", "EmitEvent", "ScheduleTimer", "DisconnectPeer",
                                                "PeerData"};
  return kNames[out.index()];
}

// Checks the size limit once for the whole node, which lets a later join create its topic state
// without handling a configuration error.
std::expected<State, ConfigError> State::create(PublicKey me, PeerData own_data, GossipConfig config, Rng rng) {
  if (config.max_message_size < kMinMaxMessageSize) return std::unexpected(ConfigError{});
  return State(me, std::move(own_data), std::move(config), rng);
}

// The pointer refers to the state inside the map. Adding other topics leaves it valid, but
// quitting this topic ends its life. An unknown topic gives nullptr.
const topic::State* State::topic(const TopicId& id) const {
  auto it = topics_.find(id);
  return it == topics_.end() ? nullptr : &it->second;
}

// Runs one input in stages: count a received message, route the input to one topic or to all,
// collect the addressed outputs in out_, then count what is really going out. On an error the
// caller gets no outputs.
std::expected<std::vector<OutEvent>, BroadcastError> State::handle(InEvent in, Instant now, Metrics* metrics) {
  // Must come before the visit, which moves the message away. It also comes before the topic
  // lookup, so messages for unknown topics are counted too.
  if (auto* r = std::get_if<RecvMessage>(&in); r && metrics) {
    const uint64_t size = encoded_size(r->message.message, kTopicIdSize);
    if (is_data(r->message.message)) {
      metrics->msgs_data_recv.fetch_add(1, std::memory_order_relaxed);
      metrics->msgs_data_recv_size.fetch_add(size, std::memory_order_relaxed);
    } else {
      metrics->msgs_ctrl_recv.fetch_add(1, std::memory_order_relaxed);
      metrics->msgs_ctrl_recv_size.fetch_add(size, std::memory_order_relaxed);
    }
  }
  out_.clear();
  std::expected<void, BroadcastError> result;
  // Feeds one topic and passes each output through handle_out_event in order. By then the topic
  // has finished the input, so its membership views are already up to date when a disconnect is
  // judged. An error is kept in result and a later success does not erase it.
  auto run = [&](const TopicId& id, topic::State& t, topic::InEvent ev) {
    auto outs = t.handle(std::move(ev), now);
    if (!outs) {
      result = std::unexpected(outs.error());
      return;
    }
    for (auto& o : *outs) handle_out_event(id, std::move(o));
  };
  std::visit(
      Overloaded{
          [&](RecvMessage& r) {
            auto it = topics_.find(r.message.topic);
            // Messages for topics this node has not joined are dropped, and their sender is not
            // recorded.
            if (it == topics_.end()) return;
            // Recorded before the topic runs, because the message itself may lead to a
            // DisconnectPeer, which handle_out_event ignores for a peer without an entry.
            peer_topics_[r.from].insert(r.message.topic);
            run(it->first, it->second, topic::RecvMessage{r.from, std::move(r.message.message)});
          },
          [&](Command& c) {
            // A join is the only command that creates a topic; a second join reuses the existing
            // state. Each new topic gets its own generator, seeded with the next number of the
            // node's generator, so the same seed and inputs give the same run.
            if (std::holds_alternative<topic::JoinCmd>(c.command) && !topics_.contains(c.topic)) {
              auto t = topic::State::with_rng(me_, own_data_, config_, Rng(rng_.next()));
              topics_.emplace(c.topic, std::move(*t));  // the configuration was checked at creation
            }
            auto it = topics_.find(c.topic);
            if (it == topics_.end()) return;
            if (std::holds_alternative<topic::QuitCmd>(c.command)) {
              // Taken out first: the farewells go out, and the connections it alone needed are dropped.
              auto node = topics_.extract(it);
              // The extracted node keeps the state alive until the return, while
              // needed_by_some_topic no longer finds it in topics_ and so does not count the views
              // of the topic being left.
              run(c.topic, node.mapped(), topic::CommandIn{std::move(c.command)});
              return;
            }
            run(it->first, it->second, topic::CommandIn{std::move(c.command)});
          },
          [&](TimerExpired& t) {
            // Timers are not cancelled when a topic is quit, so one may expire for a topic that is
            // gone; it is ignored.
            auto it = topics_.find(t.timer.topic);
            if (it == topics_.end()) return;
            run(it->first, it->second, topic::TimerExpired{std::move(t.timer.timer)});
          },
          [&](PeerDisconnected& d) {
            // One connection serves all topics, so each of them learns of the loss. Running a
            // topic does not change topics_, which keeps this loop valid.
            for (auto& [id, t] : topics_) run(id, t, topic::PeerDisconnected{d.peer});
          },
          [&](UpdatePeerData& u) {
            // Kept for topics joined later; the loop below updates the existing ones. Each gets
            // its own copy.
            own_data_ = u.data;
            for (auto& [id, t] : topics_) run(id, t, topic::UpdatePeerData{u.data});
          },
      },
      in);
  // Drops whatever was collected, so an error and outputs are not mixed.
  if (!result) {
    out_.clear();
    return std::unexpected(result.error());
  }
  // Counts out_ instead of the topics' raw outputs, so disconnects and messages are seen as the
  // caller gets them and a refused input adds nothing here.
  if (metrics) {
    for (const auto& o : out_) {
      if (auto* s = std::get_if<SendMessage>(&o)) {
        const uint64_t size = encoded_size(s->message.message, kTopicIdSize);
        if (is_data(s->message.message)) {
          metrics->msgs_data_sent.fetch_add(1, std::memory_order_relaxed);
          metrics->msgs_data_sent_size.fetch_add(size, std::memory_order_relaxed);
        } else {
          metrics->msgs_ctrl_sent.fetch_add(1, std::memory_order_relaxed);
          metrics->msgs_ctrl_sent_size.fetch_add(size, std::memory_order_relaxed);
        }
      } else if (auto* e = std::get_if<EmitEvent>(&o)) {
        // Received events are left out; the message behind them was counted on arrival.
        if (std::holds_alternative<topic::NeighborUp>(e->event))
          metrics->neighbor_up.fetch_add(1, std::memory_order_relaxed);
        else if (std::holds_alternative<topic::NeighborDown>(e->event))
          metrics->neighbor_down.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  return std::exchange(out_, {});
}

// Checks the live views of each topic instead of peer_topics_. A requested peer counts as needed
// although it is not active yet, so its connection survives until the request is settled.
bool State::needed_by_some_topic(const PublicKey& peer) const {
  for (const auto& [id, t] : topics_)
    if (t.membership().is_active(peer) || t.membership().is_requested(peer)) return true;
  return false;
}

// Adds the topic to one output and appends it to out_. Disconnects are the exception: they are
// held back while another topic needs the peer. Peer data passes without a topic because it
// belongs to the peer.
void State::handle_out_event(const TopicId& topic, topic::OutEvent ev) {
  std::visit(Overloaded{
                 [&](topic::SendMessage& m) {
                   out_.push_back(SendMessage{m.to, Message{topic, std::move(m.message)}});
                 },
                 [&](topic::EmitEvent& e) { out_.push_back(EmitEvent{topic, std::move(e.event)}); },
                 [&](topic::ScheduleTimer& t) {
                   out_.push_back(ScheduleTimer{t.after, Timer{topic, std::move(t.timer)}});
                 },
                 [&](topic::PeerDataLearned& p) { out_.push_back(PeerDataLearned{p.peer, std::move(p.data)}); },
                 [&](topic::DisconnectPeer& d) {
                   auto it = peer_topics_.find(d.peer);
                   if (it == peer_topics_.end()) return;
                   // The entry stays even if its set becomes empty, so that a later disconnect
                   // from another topic still finds it.
                   it->second.erase(topic);
                   // The connection is shared by all topics: it goes only when none still has the peer as a
                   // neighbour or asked it to become one.
                   if (needed_by_some_topic(d.peer)) return;
                   // The set may still name other topics here, since a peer is recorded for any
                   // message it sends. The views decide, and the whole entry goes.
                   peer_topics_.erase(it);
                   out_.push_back(DisconnectPeer{d.peer});
                 },
             },
             ev);
}

}  // namespace state

}  // namespace pemu_gossip::proto
