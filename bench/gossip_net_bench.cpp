// bench-deps: pemu_gossip pemu_gossip_testing pemu_testing
// Gossip actors on the in-memory network. (1) 20 actors, 500 broadcasts of 1 KiB from random members: whole
// broadcast messages sent per broadcast (the actors' data counter) against the protocol simulator on the same
// size, seed and load. (2) Delivery with one member that never reads against a run without it: the share
// of the expected deliveries that arrived within the same bound. (3) 5 actors on loopback QUIC: the median time
// from a broadcast to its delivery at every other member, against one stream round trip between two of them.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu_gossip/testing/net_fixture.hpp"
#include "pemu_gossip/testing/simulator.hpp"
#include "pemu_gossip/testing/swarm.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using bench::median;

namespace async = base::async;
namespace gt = pemu_gossip::testing;
using namespace pemu_gossip;

// Seeds both the simulator and the choice of senders in run_actors, so repeated runs draw the same
// sequence.
constexpr std::uint64_t kSeed = 2026;

double sim_msgs_per_broadcast(std::size_t nodes, std::size_t broadcasts) {
  gt::SimConfig c;
  c.nodes = nodes;
  c.seed = kSeed;
  // No simulated message loss, so the count holds no traffic caused by drops.
  c.loss = 0;
  gt::Scenario s;
  s.initial_nodes = nodes;
  s.broadcasts = broadcasts;
  s.content_size = 1024;
  gt::Simulator sim(c);
  // The argument is evaluated first: schedule receives the simulator before run_until starts, and
  // its end value tells how far to run.
  sim.run_until(gt::schedule(sim, s, c.seed).end);
  const auto& t = sim.traffic();
  // Divides by the broadcasts the simulator recorded, not by the number requested.
  return static_cast<double>(t.data_msgs) / static_cast<double>(sim.broadcasts().size());
}

// Replays the event log from its start, so the result is the current neighbor set: up, down, up
// for one peer leaves it in. A repeated up or a down for an unknown peer changes nothing. The lock
// is held for the whole replay, and the caller gets its own set.
std::set<pemu_base::PublicKey> neighbors_of(gt::Collected& c) {
  std::lock_guard l(c.mu);
  std::set<pemu_base::PublicKey> up;
  for (const auto& e : c.events) {
    if (auto* u = std::get_if<api::NeighborUp>(&e)) up.insert(u->peer);
    if (auto* d = std::get_if<api::NeighborDown>(&e)) up.erase(d->peer);
  }
  return up;
}

struct Run {
  // Data messages sent by the n regular members after setup, divided by the number of broadcasts.
  double msgs_per_broadcast = 0;
  // Deliveries seen before the time limit over those expected; 1 means that every member got each
  // broadcast of the others.
  double delivered_share = 0;
};

// n actors joined in a chain, `broadcasts` of 1 KiB from random members; with `deaf`, a peer joins through
// member 0 and never reads.
Run run_actors(std::size_t n, std::size_t broadcasts, bool deaf) {
  auto rt = async::testing::make_runtime(4);
  gt::SwarmOptions o;
  o.nodes = n;
  gt::MemorySwarm s(*rt, o);
  const auto topic = gt::topic_of(0x42);
  std::vector<gt::Subscription> subs;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<pemu_base::PublicKey> boot;
    // Member 0 starts with no contact and member 3 is given only member 2, so the rest of the
    // overlay has to form through the protocol.
    if (i > 0) boot.push_back(s.id(i - 1));
    subs.push_back(s.subscribe(i, topic, boot));
  }
  // Waits until every member has at least one neighbor, for 500 naps of 10 ms or about 5 seconds
  // at most; after that the run goes on regardless.
  for (int k = 0; k < 500; ++k) {
    bool all = true;
    for (auto& sub : subs) all = all && !neighbors_of(*sub.seen).empty();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These live outside the if block so that the silent member's node, connection and stream stay
  // open during the broadcasts. Closing them early would turn it from a member that does not read
  // into one that has left.
  std::unique_ptr<pemu::testing::MemoryNode> deaf_node;
  std::optional<pemu::Connection> deaf_conn;
  std::optional<pemu::quic::SendStream> deaf_stream;
  async::Receiver<pemu::Connection> deaf_rx;
  if (deaf) {
    auto [tx, rx] = async::channel<pemu::Connection>(64);
    deaf_rx = std::move(rx);
    pemu::testing::MemoryNodeOptions mo;
    // QUIC grants new credit only as data is read, so a peer that does not read soon blocks its
    // sender. 4096 bytes hold at most four payloads of 1 KiB, even before framing, and the
    // connection window equals four such stream windows.
    mo.transport.stream_receive_window = 4096;
    mo.transport.receive_window = 16384;
    deaf_node = pemu::testing::MemoryNode::spawn(s.net(), 200, {{std::string(net::kGossipAlpn), std::make_shared<gt::CaptureHandler>(tx)}},
                                                 rt->handle(), mo);
    auto go = [&]() -> asio::awaitable<void> {
      auto dialing = deaf_node->dialer().connect(pemu_base::EndpointAddr(s.id(0)), pemu::quic::alpn_bytes(net::kGossipAlpn));
      auto c = co_await std::move(dialing);
      if (!c) co_return;
      deaf_conn.emplace(std::move(*c));
      auto st = co_await deaf_conn->open_uni();
      if (!st) co_return;
      // The stream opens with the topic header, followed by the Join message; both are joined into
      // one buffer and sent in a single write.
      auto join = gt::header_of(topic);
      auto f = gt::frame_of(proto::topic::Message{proto::hyparview::Message(proto::hyparview::Join{})});
      join.insert(join.end(), f.begin(), f.end());
      auto w = co_await st->write_all(join);
      (void)w;
      // Moved out of the coroutine, since a local stream would be destroyed when it returns.
      deaf_stream.emplace(std::move(*st));
    };
    rt->block_on(go());
    // Gives member 0 time to handle the join before the load starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The counters are cumulative, so this baseline, taken after the joins, keeps setup traffic out
  // of the result.
  std::uint64_t sent_before = 0;
  for (std::size_t i = 0; i < n; ++i) sent_before += s.gossip(i).metrics().msgs_data_sent.load();
  std::mt19937_64 rng(kSeed);
  for (std::size_t b = 0; b < broadcasts; ++b) {
    const std::size_t from = rng() % n;
    // The first bytes carry the broadcast number, so no two payloads of a run are equal. For b =
    // 300 the fill and c[1] are 44 and c[0] is 1, as 256 + 44 = 300.
    std::vector<std::uint8_t> c(1024, static_cast<std::uint8_t>(b));
    c[0] = static_cast<std::uint8_t>(b >> 8);
    c[1] = static_cast<std::uint8_t>(b);
    c[2] = static_cast<std::uint8_t>(from);
    auto go = [&]() -> asio::awaitable<void> {
      auto sending = subs[from].sender->broadcast(proto::Bytes(std::move(c)));
      auto r = co_await std::move(sending);
      (void)r;
    };
    // Blocks until the send call completes, which also keeps the by-reference captures valid. It
    // does not wait for deliveries; the loop below does that.
    rt->block_on(go());
  }
  // Each broadcast is expected at every member but its sender.
  const double expected = static_cast<double>(broadcasts) * static_cast<double>(n - 1);
  // The 30 seconds start after the last broadcast was handed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double got = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // received_total is a running total, so the sum restarts from zero on each pass. If time runs
    // out, the last sum stands and the share comes out below 1.
    got = 0;
    for (auto& sub : subs) got += static_cast<double>(sub.seen->received_total());
    if (got >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // announcements and grafts settle
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < n; ++i) sent += s.gossip(i).metrics().msgs_data_sent.load();
  Run r;
  r.msgs_per_broadcast = static_cast<double>(sent - sent_before) / static_cast<double>(broadcasts);
  r.delivered_share = got / expected;
  for (auto& sub : subs) sub.reader.abort();
  // Released from the inside out: the stream, then its connection, then the node. Resetting an
  // empty optional does nothing, so runs without the silent peer need no special case.
  deaf_stream.reset();
  deaf_conn.reset();
  if (deaf_node) rt->block_on(deaf_node->shutdown());
  return r;
}

// Echoes one byte on every bidirectional stream of a connection.
class LoopEcho final : public pemu::ProtocolHandler {
 public:
  std::string debug() const override { return "LoopEcho"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    // Streams are served one after another, which suits a client that has a single echo under way.
    // A failed accept, as when the connection closes, ends the loop and counts as a normal finish.
    for (;;) {
      auto s = co_await conn.accept_bi();
      if (!s) break;
      std::uint8_t b = 0;
      auto r = co_await s->recv.read_exact(std::span(&b, 1));
      if (!r) break;
      auto w = co_await s->send.write_all(std::span(&b, 1));
      if (!w) break;
      (void)s->send.finish();
    }
    co_return std::expected<void, pemu::AcceptError>{};
  }
};

// Milliseconds: the median broadcast-to-everyone time and the median stream round trip.
std::pair<double, double> run_quic(std::size_t n, std::size_t rounds) {
  auto rt = async::testing::make_runtime(4);
  // All endpoints share this lookup. It is still empty when they are built and is filled once
  // every one is bound.
  pemu::address_lookup::MemoryLookup all;
  std::vector<pemu::Endpoint> eps;
  for (std::size_t i = 0; i < n; ++i) {
    // Each index gives a different key, 70 to 74 for five endpoints, and thus a different
    // identity. Port 0 lets the system choose, so the address is known only after the bind.
    auto b = pemu::Builder::empty().clear_ip_transports().secret_key(pemu::test_support::key(static_cast<std::uint8_t>(70 + i))).bind_addr("127.0.0.1:0");
    auto ep = pemu::Minimal{}.apply(std::move(*b)).address_lookup(all.as_service()).bind(rt->handle());
    // A failed bind gives up on the whole measurement and reports zeros.
    if (!ep) return {0, 0};
    eps.push_back(std::move(*ep));
  }
  for (auto& ep : eps) all.add_endpoint_info(ep.addr());
  std::vector<net::Gossip> gs;
  std::vector<pemu::Router> routers;
  for (auto& ep : eps) {
    auto g = net::Builder(proto::GossipConfig{}).spawn(net::GossipNet::from_endpoint(ep), rt->handle());
    gs.push_back(*g);
    // Gossip and echo share one endpoint per member, told apart by ALPN, so both timings use the
    // same sockets.
    routers.push_back(pemu::Router::builder(ep)
                          .accept(pemu::quic::alpn_bytes(net::kGossipAlpn), std::make_shared<net::Gossip>(*g))
                          .accept(pemu::quic::alpn_bytes("echo/1"), std::make_shared<LoopEcho>())
                          .spawn(rt->handle()));
  }
  const auto topic = gt::topic_of(0x51);
  std::vector<gt::Subscription> subs;
  for (std::size_t i = 0; i < n; ++i) {
    gt::Subscription s;
    std::vector<pemu_base::PublicKey> boot;
    // The same chain as in run_actors, with each member's subscribe call finished before the next
    // one starts.
    if (i > 0) boot.push_back(eps[i - 1].id());
    auto go = [&]() -> asio::awaitable<std::optional<api::GossipTopic>> {
      auto subscribing = gs[i].api().subscribe(topic, boot);
      auto t = co_await std::move(subscribing);
      if (!t) co_return std::nullopt;
      co_return std::move(*t);
    };
    auto t = rt->block_on(go());
    auto [tx, rx] = std::move(*t).split();
    s.sender.emplace(std::move(tx));
    s.reader = rt->spawn(gt::collect(std::move(rx), s.seen));
    subs.push_back(std::move(s));
  }
  for (int k = 0; k < 500; ++k) {
    bool ok = true;
    for (auto& sub : subs) ok = ok && !neighbors_of(*sub.seen).empty();
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Having one neighbor does not mean that the overlay has settled, so some extra time passes
  // before timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> spread;
  for (std::size_t r = 0; r < rounds; ++r) {
    // Senders take turns: with 5 members and 100 rounds each sends 20 times.
    const std::size_t from = r % n;
    std::vector<std::uint8_t> c(64, 1);
    // The round number makes the payload unique, so the wait below cannot match a message of an
    // earlier round.
    c[0] = static_cast<std::uint8_t>(r);
    c[1] = static_cast<std::uint8_t>(r >> 8);
    const auto t0 = std::chrono::steady_clock::now();
    auto go = [&]() -> asio::awaitable<void> {
      // Passes a copy, because the waits below still compare against c.
      auto sending = subs[from].sender->broadcast(proto::Bytes(c));
      auto res = co_await std::move(sending);
      (void)res;
    };
    rt->block_on(go());
    // Waiting in index order still measures the slowest member: one that already has the message
    // is passed at once, so the loop ends when the last has received it.
    for (std::size_t i = 0; i < n; ++i) {
      if (i == from) continue;
      subs[i].seen->wait([&](const std::vector<api::Event>& evs) {
        // Searches from the newest event, as the wanted one is near the end of a log that grows
        // with every round.
        for (auto it = evs.rbegin(); it != evs.rend(); ++it)
          if (auto* rcv = std::get_if<api::Received>(&*it); rcv && rcv->message.content == proto::Bytes(c)) return true;
        return false;
      }, std::chrono::seconds(10));
    }
    spread.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::vector<double> rtts;
  auto rtt = [&]() -> asio::awaitable<void> {
    // Dialed once, outside the timed loop, so the handshake is in no sample.
    auto dialing = eps[0].connect(pemu_base::EndpointAddr(eps[1].id()), pemu::quic::alpn_bytes("echo/1"));
    auto conn = co_await std::move(dialing);
    if (!conn) co_return;
    for (std::size_t r = 0; r < rounds; ++r) {
      // A sample covers opening a stream, sending one byte and reading it back.
      const auto t0 = std::chrono::steady_clock::now();
      auto s = co_await conn->open_bi();
      if (!s) co_return;
      std::uint8_t b = 7;
      auto w = co_await s->send.write_all(std::span(&b, 1));
      if (!w) co_return;
      (void)s->send.finish();
      // The echo overwrites the byte that was sent; only its arrival matters.
      auto rd = co_await s->recv.read_exact(std::span(&b, 1));
      if (!rd) co_return;
      rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  };
  rt->block_on(rtt());
  // Readers stop first, then the routers, and last the endpoints that the routers run on.
  for (auto& sub : subs) sub.reader.abort();
  for (auto& r : routers) (void)rt->block_on(r.shutdown());
  for (auto& ep : eps) rt->block_on(ep.close());
  return {median(spread), median(rtts)};
}

}  // namespace

int main() {
  // The size and count must equal those passed to run_actors below, or the two message counts
  // would not be comparable.
  const double sim = sim_msgs_per_broadcast(20, 500);
  const Run ours = run_actors(20, 500, false);
  std::printf("20 actors, 500 broadcasts of 1 KiB: %.2f messages per broadcast (simulator %.2f); %.3f delivered\n",
              ours.msgs_per_broadcast, sim, ours.delivered_share);
  bench::record("gossip actors: whole messages per broadcast (20 in memory)", "msgs", ours.msgs_per_broadcast,
                "protocol simulator, same seed", sim, bench::Better::Lower);
  // The two runs differ only in the silent peer, so the gap between their shares is its effect.
  const Run deaf = run_actors(10, 300, true);
  const Run clean = run_actors(10, 300, false);
  std::printf("10 actors, 300 broadcasts: delivered %.3f with a member that never reads, %.3f without\n",
              deaf.delivered_share, clean.delivered_share);
  bench::record("gossip actors: delivery share with a member that never reads", "share", deaf.delivered_share,
                "the same run without it", clean.delivered_share, bench::Better::Higher);
  // The pair comes back as broadcast time first, round trip second, both in milliseconds.
  const auto [spread, rtt] = run_quic(5, 100);
  std::printf("5 actors on loopback QUIC: broadcast to everyone %.3f ms (median), stream round trip %.3f ms\n", spread,
              rtt);
  bench::record("gossip over loopback QUIC: broadcast reaches every member (5 actors, median)", "ms", spread,
                "one stream round trip", rtt, bench::Better::Lower);
  return 0;
}
