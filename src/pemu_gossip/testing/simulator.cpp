// The gossip simulator.
#include "pemu_gossip/testing/simulator.hpp"

#include <algorithm>

#include "pemu_base/testing/keys.hpp"
#include "pemu_gossip/net/addr_info.hpp"

namespace pemu_gossip::testing {

namespace {

// Runs many gossip states against one virtual clock. Commands, frames, timers and disconnects all
// wait in a single queue ordered by time; run_until pops them, run hands each to its node, and
// input feeds the state and passes its outputs to apply, which queues new events through transmit,
// push or close_link. Nothing an output causes re-enters a state directly, so handling one event
// is never nested in another. All randomness comes from the seeds, which makes a run repeatable.
// Schedules go in first through schedule or the *_at methods, and check_delivery judges the
// records afterwards.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace st = proto::state;

// The splitmix64 finalizer: each step can be undone, so different inputs give different outputs,
// and nearby seeds such as 1 and 2 end up far apart.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The top 53 bits of a draw, scaled by 2^-53, give a value in [0, 1). With p at 0 nothing is
// drawn, so the generator does not advance.
bool chance(proto::Rng& rng, double p) { return p > 0 && static_cast<double>(rng.next() >> 11) * 0x1p-53 < p; }

}  // namespace

// Control and data losses draw from separate generators, so more draws on one do not shift the
// other. config_ is declared before them and is therefore ready when its seed is read.
Simulator::Simulator(SimConfig config)
    : config_(std::move(config)), ctrl_rng_(mix64(config_.seed ^ 1)), data_rng_(mix64(config_.seed ^ 2)) {
  topic_.bytes.fill(0x42);
  nodes_.resize(config_.nodes);
  for (size_t n = 0; n < config_.nodes; ++n) {
    // Node n has key number n + 1; index_ is the way back from key to node.
    keys_.push_back(pemu_base::testing::endpoint_id(static_cast<uint32_t>(n + 1)));
    index_.emplace(keys_.back(), n);
  }
}

// seq_ rises with each push and breaks ties, so events due at the same instant run in the order
// they were pushed. The priority queue alone would not promise that.
void Simulator::push(Instant at, size_t node, What what) { queue_.push(Event{at, seq_++, node, std::move(what)}); }

void Simulator::join_at(size_t node, std::vector<size_t> via, Instant at) { push(at, node, JoinCmd{std::move(via)}); }
void Simulator::crash_at(size_t node, Instant at) { push(at, node, Crash{}); }
void Simulator::quit_at(size_t node, Instant at) { push(at, node, QuitCmd{}); }
void Simulator::broadcast_at(size_t node, std::vector<uint8_t> content, Instant at) {
  push(at, node, BroadcastCmd{proto::Bytes(std::move(content))});
}

// Null until the node has joined or when its state lacks the topic. A node that left keeps its
// state, so a result here does not mean it is alive.
const proto::hyparview::State* Simulator::membership(size_t n) const {
  if (!nodes_[n].state) return nullptr;
  const auto* t = nodes_[n].state->topic(topic_);
  return t ? &t->membership() : nullptr;
}

const proto::plumtree::State* Simulator::broadcast_tree(size_t n) const {
  if (!nodes_[n].state) return nullptr;
  const auto* t = nodes_[n].state->topic(topic_);
  return t ? &t->broadcast() : nullptr;
}

Simulator::EagerGraph Simulator::eager_graph() const {
  EagerGraph g;
  std::vector<size_t> part(nodes_.size());
  for (size_t i = 0; i < part.size(); ++i) part[i] = i;
  // Union-find lookup; halving the path on the way keeps later lookups short.
  auto root = [&](size_t x) {
    while (part[x] != x) x = part[x] = part[part[x]];
    return x;
  };
  std::vector<bool> member(nodes_.size(), false);
  for (size_t n = 0; n < nodes_.size(); ++n) member[n] = nodes_[n].alive && broadcast_tree(n);
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (!member[n]) continue;
    for (const auto& p : broadcast_tree(n)->eager_peers()) {
      const auto it = index_.find(p);
      // Edges to nodes that left or have no tree count as neither two-way nor one-way.
      if (it == index_.end() || !member[it->second]) continue;
      const size_t m = it->second;
      if (!broadcast_tree(m)->eager_peers().contains(keys_[n])) {
        ++g.one_way;
      } else if (n < m) {
        // A mutual edge is seen from both ends; counting it only from the lower index counts it
        // once.
        ++g.two_way;
        part[root(n)] = root(m);
      }
    }
  }
  // One root remains per connected part: with 0 and 1 joined and 2 alone, the roots are two
  // members, so parts is 2.
  for (size_t n = 0; n < nodes_.size(); ++n) g.parts += member[n] && root(n) == n;
  return g;
}

Duration Simulator::latency(size_t a, size_t b) const {
  // Ordering the pair gives both directions the same hash, so latency(3, 1) equals latency(1, 3).
  const uint64_t h = mix64(config_.seed * 0x9e3779b97f4a7c15ull ^ (std::min(a, b) << 32 | std::max(a, b)));
  // The + 1 makes the upper limit reachable: limits of 20 and 200 ticks give a span of 181 and
  // offsets 0 to 180. max_latency must not be below min_latency.
  const auto span = static_cast<uint64_t>((config_.max_latency - config_.min_latency).count()) + 1;
  return config_.min_latency + Duration(static_cast<int64_t>(h % span));
}

// An FNV-1a step taken on whole 64-bit values; the multiplication makes the digest depend on
// order.
void Simulator::mix(uint64_t v) {
  trace_ ^= v;
  trace_ *= 0x100000001b3ull;
}

void Simulator::run_until(Instant end) {
  while (!queue_.empty() && queue_.top().at <= end) {
    // Copied and popped before it runs, because running it pushes new events into the queue.
    Event e = queue_.top();
    queue_.pop();
    now_ = e.at;
    mix(static_cast<uint64_t>(e.at.count()));
    mix(e.node);
    // The kind is its position in What, so reordering that variant changes the digest.
    mix(e.what.index());
    run(e);
  }
  // The clock reaches `end` even if the queue ran dry earlier, and an `end` in the past does not
  // turn it back.
  now_ = std::max(now_, end);
}

void Simulator::run(Event& e) {
  const size_t n = e.node;
  // nodes_ keeps its size after construction, so this reference holds throughout the event.
  Node& node = nodes_[n];
  std::visit(
      Overloaded{
          [&](Deliver& d) {
            // Frames still in flight when their receiver leaves are dropped here, as are those for
            // a node that has not joined.
            if (!node.alive || !node.state) return;
            for (uint8_t b : d.frame) mix(b);
            auto m = proto::decode(d.frame);
            if (!m) {
              violations_.push_back("undecodable frame: " + m.error().to_string());
              return;
            }
            // Must come before the input below, which moves the message away.
            if (on_frame) on_frame(now_, d.from, n, *m);
            input(n, st::RecvMessage{keys_[d.from], st::Message{topic_, std::move(*m)}});
          },
          [&](FloodDeliver& f) {
            if (node.alive && node.state) flood_receive(n, f);
          },
          [&](TimerDue& t) {
            if (node.alive && node.state) input(n, st::TimerExpired{std::move(t.timer)});
          },
          [&](Disconnected& d) {
            if (!node.alive || !node.state) return;
            if (d.dial_failure) {
              // Cleared first, so that a later send to the dead peer can fail and be reported
              // again.
              dial_failure_pending_.erase({n, d.peer});
              if (nodes_[d.peer].alive) return;
            } else {
              // Closing a link of generation 1 sends a notice with 2. If a frame reopens the link
              // first, it is at 3 and the notice is stale; if it has closed again since, it is at
              // 4 and only the newer notice counts.
              const Link& l = link(n, d.peer);
              if (l.open || l.gen != d.gen) return;  // a newer connection replaced the closed one
            }
            input(n, st::PeerDisconnected{keys_[d.peer]});
          },
          [&](JoinCmd& j) {
            if (!node.alive) return;
            // The state is made on the first join only; a further join just issues the command
            // with other peers.
            if (!node.state) {
              net::AddrInfo info;
              info.direct_addresses.insert(pemu_base::SocketAddr::v4_of(
                  {10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, static_cast<uint16_t>(40000 + n)));
              node.state.emplace(*st::State::create(keys_[n], net::encode_peer_data(info), config_.gossip,
                                                    proto::Rng(mix64(config_.seed + n))));
              node.joined = now_;
            }
            std::vector<proto::PublicKey> via;
            for (size_t v : j.via) via.push_back(keys_[v]);
            input(n, st::Command{topic_, proto::topic::JoinCmd{std::move(via)}});
          },
          [&](Crash&) {
            if (node.alive) leave(n);
          },
          [&](QuitCmd&) {
            if (!node.alive || !node.state) return;
            // The quit command goes in while the links are open, so its farewell frames are sent
            // before leave closes them. A crash skips this step.
            input(n, st::Command{topic_, proto::topic::QuitCmd{}});
            leave(n);
          },
          [&](BroadcastCmd& b) {
            if (!node.alive || !node.state) return;
            // Ids come from the content, so each broadcast needs distinct content; with a repeat,
            // deliveries would be booked on the first one.
            const auto id = proto::MessageId::of_content(b.content.span());
            const size_t index = broadcasts_.size();
            broadcasts_.push_back({id, n, now_});
            broadcast_index_.emplace(id, index);
            // The per-broadcast tables grow together here and share `index`.
            delivered_.emplace_back(nodes_.size(), 0);
            first_delivery_.emplace_back(nodes_.size());
            flood_seen_.emplace_back(nodes_.size(), false);
            if (config_.flooding) {
              // Keeps the origin from delivering its own broadcast when a neighbour floods it
              // back.
              flood_seen_[index][n] = true;
              // Counted as the frame the tree would send for it.
              flood_bytes_ = 32 + proto::encoded_size(proto::topic::Message{proto::plumtree::Message(
                                      proto::plumtree::Gossip{id, b.content, proto::plumtree::DeliveryScope::swarm(1)})});
              if (const auto* m = membership(n))
                for (const auto& p : m->active_view()) transmit(n, index_.at(p), FloodDeliver{n, index, b.content}, true);
              return;
            }
            input(n, st::Command{topic_, proto::topic::BroadcastCmd{b.content, proto::BroadcastScope::Swarm}});
          },
      },
      e.what);
}

// The invariants are checked after the outputs are applied. A refused input is recorded and
// changes nothing else here.
void Simulator::input(size_t n, st::InEvent in) {
  auto outs = nodes_[n].state->handle(std::move(in), now_);
  if (!outs) {
    violations_.push_back("node " + std::to_string(n) + ": input refused");
    return;
  }
  apply(n, *outs);
  check(n);
}

// Outputs take effect in the order given: a disconnect after a send lets that frame arrive first,
// while a send after a disconnect reopens the link.
void Simulator::apply(size_t n, std::vector<st::OutEvent>& outs) {
  for (auto& o : outs) {
    std::visit(Overloaded{
                   [&](st::SendMessage& s) {
                     const auto to = index_.find(s.to);
                     if (to == index_.end()) {
                       violations_.push_back("send to an unknown peer");
                       return;
                     }
                     const auto& msg = s.message.message;
                     std::vector<uint8_t> frame(proto::encoded_size(msg));
                     (void)proto::encode(msg, frame);
                     // A frame of exactly the maximum is reported too. It is still sent, so the
                     // run goes on.
                     if (frame.size() >= config_.gossip.max_message_size)
                       violations_.push_back("frame of " + std::to_string(frame.size()) + " bytes");
                     // The 32 bytes are the topic id, which is not part of the encoded message.
                     const uint64_t bytes = frame.size() + 32;
                     const bool data = proto::is_data(msg);
                     // Selects the loss generator in transmit: all tree messages, control ones
                     // included, use the data one.
                     const bool tree = std::holds_alternative<proto::plumtree::Message>(msg.v);
                     if (data) {
                       ++traffic_.data_msgs;
                       traffic_.data_bytes += bytes;
                     } else if (tree) {
                       const auto& m = std::get<proto::plumtree::Message>(msg.v);
                       traffic_.grafts += std::holds_alternative<proto::plumtree::Graft>(m);
                       traffic_.prunes += std::holds_alternative<proto::plumtree::Prune>(m);
                       traffic_.ihaves += std::holds_alternative<proto::plumtree::IHaves>(m);
                       ++traffic_.tree_ctrl_msgs;
                       traffic_.tree_ctrl_bytes += bytes;
                     } else {
                       ++traffic_.membership_msgs;
                       traffic_.membership_bytes += bytes;
                     }
                     transmit(n, to->second, Deliver{n, std::move(frame)}, tree);
                   },
                   [&](st::EmitEvent& e) {
                     // Only received broadcasts matter here; other events are ignored.
                     if (auto* r = std::get_if<proto::topic::Received>(&e.event)) record_delivery(n, r->event.content);
                   },
                   [&](st::ScheduleTimer& t) { push(now_ + t.after, n, TimerDue{std::move(t.timer)}); },
                   [&](st::DisconnectPeer& d) { close_link(n, index_.at(d.peer)); },
                   [&](st::PeerDataLearned&) {},
               },
               o);
  }
}

void Simulator::transmit(size_t from, size_t to, What what, bool data_stream) {
  // Tree frames were already counted in apply. In both modes a frame counts even if the receiver
  // is dead.
  if (std::holds_alternative<FloodDeliver>(what)) {
    ++traffic_.data_msgs;
    traffic_.data_bytes += flood_bytes_;
  }
  if (from == to) {
    violations_.push_back("node " + std::to_string(from) + " sends to itself");
    return;
  }
  const Duration lat = latency(from, to);
  if (!nodes_[to].alive) {
    // The dial fails after a while; the sender hears of it once per attempt in flight.
    auto& pending = dial_failure_pending_[{from, to}];
    if (!pending) {
      pending = true;
      push(now_ + 2 * lat, from, Disconnected{to, 0, true});
    }
    return;
  }
  Link& l = link(from, to);
  // The first frame from either side opens the link, under a new generation.
  if (!l.open) {
    l.open = true;
    ++l.gen;
  }
  auto& rng = data_stream ? data_rng_ : ctrl_rng_;
  // Each loss costs a round trip: at latency 50 the frame arrives after 50, 150 or 250. The loss
  // chance must stay below 1 for the loop to end.
  Instant at = now_ + lat;
  while (chance(rng, config_.loss)) at += 2 * lat;  // noticed after a round trip, sent again
  auto& last = last_arrival_[{from, to}];
  // If one frame is delayed to 150 and the next is due at 60, the next also arrives at 150, and
  // seq_ keeps it behind. The record outlives a closed link, so a reopened one keeps the order
  // too.
  at = std::max(at, last);
  last = at;
  push(at, to, std::move(what));
}

// Here a closes and only b is told. The second generation bump marks the notice as belonging to
// this closing.
void Simulator::close_link(size_t a, size_t b) {
  Link& l = link(a, b);
  if (!l.open) return;
  l.open = false;
  ++l.gen;
  // The far side notices once the frames already sent have arrived.
  const Instant after = std::max(now_ + latency(a, b), last_arrival_[{a, b}]) + Duration(1000);
  push(after, b, Disconnected{a, l.gen, false});
}

void Simulator::leave(size_t n) {
  // Final: nothing sets alive again, and the state stays readable.
  nodes_[n].alive = false;
  nodes_[n].left = now_;
  for (size_t m = 0; m < nodes_.size(); ++m)
    if (m != n && link(n, m).open) close_link(n, m);
}

void Simulator::record_delivery(size_t n, const proto::Bytes& content) {
  // The id is computed again from the delivered bytes, so altered content shows up as a message
  // nobody broadcast.
  const auto it = broadcast_index_.find(proto::MessageId::of_content(content.span()));
  if (it == broadcast_index_.end()) {
    violations_.push_back("delivered a message nobody broadcast");
    return;
  }
  if (++delivered_[it->second][n] == 1) first_delivery_[it->second][n] = now_;
}

void Simulator::flood_receive(size_t n, const FloodDeliver& f) {
  if (flood_seen_[f.broadcast][n]) return;
  // Marked before forwarding, so later copies stop at the check above; their traffic was already
  // counted when sent.
  flood_seen_[f.broadcast][n] = true;
  record_delivery(n, f.content);
  if (const auto* m = membership(n))
    for (const auto& p : m->active_view()) {
      const size_t to = index_.at(p);
      if (to != f.from) transmit(n, to, FloodDeliver{n, f.broadcast, f.content}, true);
    }
}

void Simulator::check(size_t n) {
  const auto* m = membership(n);
  if (!m) return;
  auto fail = [&](const std::string& what) { violations_.push_back("node " + std::to_string(n) + ": " + what); };
  if (m->active_view().contains(keys_[n])) fail("itself in its active view");
  if (m->passive_view().contains(keys_[n])) fail("itself in its passive view");
  for (const auto& p : m->active_view())
    if (m->passive_view().contains(p)) fail("a peer in both views");
  if (m->active_view().size() > m->config().active_capacity) fail("active view over capacity");
}

std::vector<std::string> Simulator::check_delivery(Duration settle, Instant required_from) const {
  std::vector<std::string> problems;
  for (size_t b = 0; b < broadcasts_.size(); ++b) {
    const auto& rec = broadcasts_[b];
    for (size_t n = 0; n < nodes_.size(); ++n) {
      const unsigned count = delivered_[b][n];
      const auto& node = nodes_[n];
      // With a settle of 2 s, a broadcast at 9 s must reach a node that joined at 6.9 s but may
      // miss one that joined at 7.1 s. Any node that ever left is exempt, even if it left later.
      const bool member = rec.at >= required_from && n != rec.origin && node.joined &&
                          *node.joined + settle <= rec.at && !node.left;
      // The limit of one delivery holds for every node and broadcast, whatever settle and
      // required_from are; the origin must count zero.
      if (count > 1 || (member && count != 1) || (n == rec.origin && count != 0))
        problems.push_back("broadcast " + std::to_string(b) + " reached node " + std::to_string(n) + " " +
                           std::to_string(count) + " times");
    }
  }
  return problems;
}

ScenarioTimes schedule(Simulator& sim, const Scenario& s, uint64_t seed) {
  // The plan depends only on the scenario and seed, so a tree run and a flooding run can get the
  // same one.
  proto::Rng rng(mix64(seed ^ 3));
  const size_t total = s.initial_nodes + s.late_joiners;
  for (size_t n = 0; n < s.initial_nodes; ++n) {
    std::vector<size_t> via;
    if (n > 0) via.push_back(rng.below(n));
    sim.join_at(n, std::move(via), Instant(s.join_spacing * static_cast<int64_t>(n)));
  }
  // With the defaults, start is 50 * 50 ms + 5 s = 7.5 s, middle is 12.5 s and the end is 27.5 s.
  const Instant start = Instant(s.join_spacing * static_cast<int64_t>(s.initial_nodes)) + s.warmup;
  const Instant middle = start + s.interval * static_cast<int64_t>(s.broadcasts / 2);
  // Who leaves, and how.
  std::vector<size_t> order(s.initial_nodes);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  rng.shuffle(order);
  std::vector<bool> leaving(total, false);
  // The shuffled order is cut into crashes first, then quits, so no node is picked for both.
  for (size_t i = 0; i < s.crashes + s.quits && i < order.size(); ++i) {
    leaving[order[i]] = true;
    if (i < s.crashes)
      sim.crash_at(order[i], middle);
    else
      sim.quit_at(order[i], middle);
  }
  for (size_t j = 0; j < s.late_joiners; ++j) {
    // Even ones join at a quarter, odd ones at the middle, where the leavers go first because they
    // were pushed first.
    const Instant at = j % 2 == 0 ? start + s.interval * static_cast<int64_t>(s.broadcasts / 4) : middle;
    // Redrawn until it hits a node that stays, so crashes and quits together must be fewer than
    // initial_nodes.
    size_t via = rng.below(s.initial_nodes);
    while (leaving[via]) via = rng.below(s.initial_nodes);
    sim.join_at(s.initial_nodes + j, {via}, at);
  }
  for (size_t b = 0; b < s.broadcasts; ++b) {
    const Instant at = start + s.interval * static_cast<int64_t>(b);
    // Leavers are passed over even before they leave, so each origin is alive for the whole run.
    size_t origin = rng.below(s.initial_nodes);
    while (leaving[origin]) origin = rng.below(s.initial_nodes);
    std::vector<uint8_t> content(s.content_size);
    // The offset per broadcast makes the contents differ, which their ids depend on; content_size
    // must leave room for that.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(mix64(seed + b * 1000003 + i));
    sim.broadcast_at(origin, std::move(content), at);
  }
  return {middle, start + s.interval * static_cast<int64_t>(s.broadcasts) + s.tail};
}

}  // namespace pemu_gossip::testing
