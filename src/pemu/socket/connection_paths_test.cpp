// The real paths of one connection, client and server side wired to each other through a scripted network on a
// manual clock: opening proves a path both ways, ids are never reused, refusals, the validation window, keep-alive
// probes and idle limits, statuses told to the peer, closing, network changes, and what must never make or keep a
// path (answers from elsewhere, replays, unproven sources). Hole punching: candidate sets both ways, rounds on both
// sides and the paths they make, and what a round refuses or a stranger cannot make it do.
#include "pemu/socket/connection_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "pemu/socket/ip_transports.hpp"

namespace pemu::socket {
namespace conn_paths_test {

using remote_map::ConnPathEvent;
using remote_map::OpenPathError;
using remote_map::PathId;
using remote_map::QuicPathStatus;
using Kind = ConnPathEvent::Kind;
using namespace std::chrono_literals;

struct View final : ConnectionView {
  std::uint64_t id = 1;
  bool client = true;
  std::optional<probe::ProbeKey> key;
  std::uint64_t stable_id() const override { return id; }
  bool client_side() const override { return client; }
  std::optional<std::chrono::nanoseconds> rtt = 40ms;  // nullopt: the connection is gone
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override { return rtt; }
  std::optional<quic::SocketAddr> last_source() const override { return std::nullopt; }
  std::optional<probe::ProbeKey> probe_key() const override { return key; }
};

quic::SocketAddr v4(std::uint8_t last, std::uint16_t port) { return quic::ipv4_addr(10, 0, 0, last, port); }
quic::SocketAddr v6(std::uint8_t last, std::uint16_t port) {
  quic::SocketAddr a{};
  a.ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  a.port = port;
  return a;
}

// Client 10.0.0.1 / fd00::1 port 1000, server 10.0.0.2 / fd00::2 port 2000; the relay path is 10.9.9.9:9 on the
// client and 10.9.9.8:9 on the server (the tuple mapper calls them relay paths).
const quic::SocketAddr kC4 = v4(1, 1000), kC6 = v6(1, 1000), kS4 = v4(2, 2000), kS6 = v6(2, 2000);
const quic::SocketAddr kRelayAtClient = v4(9, 9), kRelayAtServer = v4(8, 9);
const quic::SocketAddr kStranger = v4(66, 6666);

pemu_base::EndpointId endpoint(std::uint8_t n) {
  std::array<std::uint8_t, 32> b;
  b.fill(n);
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

pemu_base::FourTuple relay_tuple() {
  return pemu_base::FourTuple::Relay{pemu_base::RelayUrl::parse("https://relay.test/").value(), endpoint(3)};
}

std::optional<pemu_base::FourTuple> tuple_of(const quic::SocketAddr& a) {
  if (a == kRelayAtClient || a == kRelayAtServer) return relay_tuple();
  const auto s = from_quic(a);
  if (s.port == 0) return std::nullopt;
  return pemu_base::FourTuple::Ip{s, std::nullopt};
}

pemu_base::FourTuple ip(const quic::SocketAddr& a) { return pemu_base::FourTuple::Ip{from_quic(a), std::nullopt}; }

struct AddrLess {
  bool operator()(const quic::SocketAddr& a, const quic::SocketAddr& b) const { return a.to_string() < b.to_string(); }
};
using AddrSet = std::set<quic::SocketAddr, AddrLess>;

// One side's view of the other: where a datagram sent to `to` comes from on the far side.
const std::map<quic::SocketAddr, quic::SocketAddr, AddrLess> kClientToServer = {
    {kS4, kC4}, {kS6, kC6}, {kRelayAtClient, kRelayAtServer}};
const std::map<quic::SocketAddr, quic::SocketAddr, AddrLess> kServerToClient = {
    {kC4, kS4}, {kC6, kS6}, {kRelayAtServer, kRelayAtClient}};

struct Sent {
  bool from_client;
  quic::SocketAddr to;
  std::vector<std::uint8_t> bytes;
};

// The socket's path settings with hole punching on (stated here, whatever the default).
PathSettings punching() {
  PathSettings s;
  s.nat_traversal = true;
  return s;
}

struct Rig {
  base::async::ManualClock clock;
  probe::ProbeKey key{};
  std::mutex mu;
  std::deque<Sent> wire;                                    // guarded by mu
  AddrSet dropped;                                          // datagrams to or from these vanish
  AddrSet server_to_client_dropped;                         // only what the server sends to these vanishes
  std::vector<Sent> log;                                    // every datagram sent, guarded by mu
  std::vector<ConnPathEvent> client_events, server_events;  // guarded by mu
  std::shared_ptr<ConnectionPaths> client, server;

  PathSettings settings;

  explicit Rig(PathSettings s = punching()) : settings(s) {
    key.fill(5);
    client = make(true, kS4);
    server = make(false, kC4);
  }

  std::shared_ptr<ConnectionPaths> make(bool is_client, std::optional<quic::SocketAddr> path0, bool listen = true,
                                        std::shared_ptr<View> view = std::make_shared<View>()) {
    view->client = is_client;
    view->key = key;
    RawSend send = [this, is_client](const quic::SocketAddr& to, std::span<const std::uint8_t> d) {
      std::lock_guard g(mu);
      Sent s{is_client, to, {d.begin(), d.end()}};
      log.push_back(s);
      wire.push_back(std::move(s));
    };
    AddrOf addr_of = [is_client](const pemu_base::FourTuple& t) -> std::optional<quic::SocketAddr> {
      if (std::holds_alternative<pemu_base::FourTuple::Relay>(t.value()))
        return is_client ? kRelayAtClient : kRelayAtServer;
      auto* i = std::get_if<pemu_base::FourTuple::Ip>(&t.value());
      if (!i || i->remote.port == 0) return std::nullopt;
      return to_quic(i->remote);
    };
    auto p =
        std::make_shared<ConnectionPaths>(view, clock, std::move(send), tuple_of, path0, std::move(addr_of), settings);
    if (listen) this->listen(*p, is_client);
    p->start();
    return p;
  }
  void listen(ConnectionPaths& p, bool is_client) {
    p.on_path_event([this, is_client](ConnPathEvent e) {
      std::lock_guard g(mu);
      (is_client ? client_events : server_events).push_back(std::move(e));
    });
  }

  // Delivers what is on the wire (and what the deliveries send) until nothing is left.
  void pump() {
    for (;;) {
      Sent s;
      {
        std::lock_guard g(mu);
        if (wire.empty()) return;
        s = std::move(wire.front());
        wire.pop_front();
      }
      deliver(s);
    }
  }

  void deliver(const Sent& s, std::optional<quic::SocketAddr> forged_source = std::nullopt) {
    const auto& route = s.from_client ? kClientToServer : kServerToClient;
    auto far = route.find(s.to);
    if (far == route.end() || dropped.contains(s.to) || dropped.contains(far->second)) return;
    if (!s.from_client && server_to_client_dropped.contains(s.to)) return;
    const quic::SocketAddr source = forged_source.value_or(far->second);
    // The receiving side's own address on that family (relay paths have none).
    std::optional<pemu_base::IpAddr> local;
    if (s.to != kRelayAtClient && s.to != kRelayAtServer) {
      const auto at = from_quic(s.to);
      local = pemu_base::IpAddr{at.v6, at.ip};
    }
    (s.from_client ? server : client)->on_probe(s.bytes, source, local);
  }

  std::vector<ConnPathEvent> take(bool of_client) {
    std::lock_guard g(mu);
    return std::exchange(of_client ? client_events : server_events, {});
  }
  std::vector<Sent> take_log() {
    std::lock_guard g(mu);
    return std::exchange(log, {});
  }
  // Moves time on in steps of a second, every datagram delivered after each.
  void run_for(std::chrono::milliseconds d) {
    for (; d >= 1s; d -= 1s) {
      clock.advance(1s);
      pump();
    }
    if (d > 0ms) {
      clock.advance(d);
      pump();
    }
  }
  std::vector<Sent> take_wire() {
    std::lock_guard g(mu);
    std::vector<Sent> out(wire.begin(), wire.end());
    wire.clear();
    return out;
  }
  void clear_wire() {
    std::lock_guard g(mu);
    wire.clear();
  }
};

std::vector<std::pair<Kind, PathId>> kinds(const std::vector<ConnPathEvent>& ev) {
  std::vector<std::pair<Kind, PathId>> out;
  for (const auto& e : ev) out.emplace_back(e.kind, e.id);
  return out;
}

std::size_t count(const std::vector<ConnPathEvent>& ev, Kind k) {
  return static_cast<std::size_t>(std::ranges::count_if(ev, [k](const ConnPathEvent& e) { return e.kind == k; }));
}

const ConnPathEvent* find(const std::vector<ConnPathEvent>& ev, Kind k) {
  for (const auto& e : ev)
    if (e.kind == k) return &e;
  return nullptr;
}

// Path 0's round trip comes from the connection; once the connection is gone (its close is handled after it
// ended), the statistics keep the last reading, and a path never read has none. The final statistics the close
// callback hands on are the same.
TEST(ConnectionPathsTest, PathZeroStatisticsKeepTheLastRoundTripOnceTheConnectionIsGone) {
  struct Case {
    const char* name;
    bool read_while_open;
    std::optional<std::chrono::nanoseconds> after;
  };
  const Case cases[] = {{"read while open", true, 40ms}, {"never read", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto view = std::make_shared<View>();
    auto paths = r.make(true, kS4, false, view);
    if (c.read_while_open) {
      const auto open = paths->path_stats(0);
      ASSERT_TRUE(open.has_value());
      EXPECT_EQ(open->rtt, 40ms);
    }
    view->rtt.reset();
    paths->finished("closed");
    const auto closed = paths->path_stats(0);
    EXPECT_EQ(closed.has_value(), c.after.has_value());
    if (closed && c.after) EXPECT_EQ(closed->rtt, *c.after);
    // What the close callback hands on, without asking the connection.
    const auto final_stats = paths->final_path_stats();
    ASSERT_EQ(final_stats.size(), c.after ? 1u : 0u);
    if (c.after) {
      EXPECT_EQ(final_stats[0].first, 0u);
      EXPECT_EQ(final_stats[0].second.rtt, *c.after);
    }
  }
}

TEST(ConnectionPathsTest, AnOpenedPathIsProvenBothWaysAndItsIdIsNeverReused) {
  Rig r;
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1u);
  EXPECT_TRUE(r.take(true).empty());  // named at once, established only by its answer
  EXPECT_FALSE(r.client->path_stats(*id).has_value());
  // The same four-tuple again while it is opening: the same id.
  EXPECT_EQ(r.client->open_path(ip(kS6), QuicPathStatus::Backup), *id);
  r.pump();
  const auto ce = r.take(true);
  ASSERT_EQ(kinds(ce), (std::vector<std::pair<Kind, PathId>>{{Kind::Established, 1}, {Kind::ObservedAddress, 1}}));
  EXPECT_EQ(ce[1].observed, from_quic(kC6));
  EXPECT_EQ(r.client->path(*id), ip(kS6));
  EXPECT_TRUE(r.client->path_stats(*id).has_value());
  // The server challenged the new client source itself before it made the path its own.
  const auto se = r.take(false);
  ASSERT_EQ(se.size(), 2u);
  EXPECT_EQ(se[0].kind, Kind::Established);
  EXPECT_EQ(r.server->path(se[0].id), ip(kC6));
  EXPECT_EQ(se[1].kind, Kind::ObservedAddress);
  EXPECT_EQ(se[1].observed, from_quic(kS6));
  // Open now: the same id again.
  EXPECT_EQ(r.client->open_path(ip(kS6), QuicPathStatus::Backup), *id);

  // Closed: Abandoned, then Discarded with the final statistics; the peer gives it up too.
  ASSERT_TRUE(r.client->close_path(*id).has_value());
  const auto closed = r.take(true);
  ASSERT_EQ(kinds(closed), (std::vector<std::pair<Kind, PathId>>{{Kind::Abandoned, 1}, {Kind::Discarded, 1}}));
  EXPECT_EQ(closed[0].reason, "closed");
  ASSERT_TRUE(closed[1].stats.has_value());
  EXPECT_GE(closed[1].stats->sent_packets, 1u);
  EXPECT_EQ(closed[0].stats, closed[1].stats);  // the abandonment carries them too: the path has left the table
  r.pump();
  const auto peer = r.take(false);
  ASSERT_NE(find(peer, Kind::Abandoned), nullptr);
  EXPECT_EQ(find(peer, Kind::Abandoned)->id, se[0].id);
  EXPECT_FALSE(r.server->path(se[0].id).has_value());
  // Opened again: a new id.
  EXPECT_EQ(r.client->open_path(ip(kS6), QuicPathStatus::Backup), 2u);
}

TEST(ConnectionPathsTest, OpeningsAreRefusedForTheServerInvalidAddressesAndBeyondTheLimit) {
  Rig r;
  EXPECT_EQ(r.server->open_path(ip(kC6), QuicPathStatus::Backup), std::unexpected(OpenPathError::ServerSide));
  EXPECT_EQ(r.client->open_path(ip(v4(2, 0)), QuicPathStatus::Backup),
            std::unexpected(OpenPathError::InvalidRemoteAddress));
  // Path 0 and seven openings fill the eight; the ninth is refused until one ends.
  for (std::uint8_t i = 0; i < 7; ++i) ASSERT_TRUE(r.client->open_path(ip(v4(100 + i, 7)), QuicPathStatus::Backup));
  EXPECT_EQ(r.client->open_path(ip(kS6), QuicPathStatus::Backup), std::unexpected(OpenPathError::MaxPathIdReached));
  r.clock.advance(3s);                  // nobody answers those seven
  EXPECT_EQ(r.take(true).size(), 14u);  // Abandoned and Discarded each
  EXPECT_EQ(r.client->open_path(ip(kS6), QuicPathStatus::Backup), 8u);
}

TEST(ConnectionPathsTest, AnOpeningWithoutAnswerFailsAtTheEndOfTheValidationWindow) {
  Rig r;
  r.dropped.insert(kS6);
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  r.take_log();
  r.clock.advance(1s);
  r.clock.advance(1s);
  r.clock.advance(999ms);
  EXPECT_TRUE(r.take(true).empty());
  std::size_t retries = 0;
  for (const auto& s : r.take_log()) retries += s.to == kS6;
  EXPECT_EQ(retries, 2u);  // the challenge again each second
  r.clock.advance(1ms);
  const auto ev = r.take(true);
  ASSERT_EQ(kinds(ev), (std::vector<std::pair<Kind, PathId>>{{Kind::Abandoned, *id}, {Kind::Discarded, *id}}));
  EXPECT_EQ(ev[0].reason, "path validation failed");
  EXPECT_FALSE(r.client->path(*id).has_value());
}

TEST(ConnectionPathsTest, OpenPathsAreProbedEveryKeepAliveAndAbandonedAtTheirIdleLimit) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> idle_settings;
    std::chrono::seconds gone_after;
  };
  for (const Case& c :
       {Case{"default", {}, 15s}, Case{"relay limit", {30s}, 30s}, Case{"set and reset", {1h, std::nullopt}, 15s}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
    r.pump();
    r.take(true);
    std::optional<std::chrono::milliseconds> prev;
    for (const auto& idle : c.idle_settings) {
      auto was = r.client->set_path_max_idle(*id, idle);
      ASSERT_TRUE(was.has_value());
      EXPECT_EQ(*was, prev);
      prev = idle;
    }
    r.take_log();
    // Every open path gets a challenge each keep-alive interval; answered, it stays.
    r.clock.advance(5s);
    AddrSet probed;
    for (const auto& s : r.take_log())
      if (s.from_client) probed.insert(s.to);
    EXPECT_EQ(probed, (AddrSet{kS4, kS6}));
    r.pump();
    EXPECT_EQ(count(r.take(true), Kind::Abandoned), 0u);
    // From now on the IPv6 path is silent: it goes at its idle limit after its last answer; path 0 stays.
    r.dropped.insert(kS6);
    r.run_for(c.gone_after - 1s);
    EXPECT_EQ(count(r.take(true), Kind::Abandoned), 0u);
    r.run_for(500ms);
    r.run_for(500ms);
    const auto ev = r.take(true);
    ASSERT_EQ(kinds(ev), (std::vector<std::pair<Kind, PathId>>{{Kind::Abandoned, *id}, {Kind::Discarded, *id}}));
    EXPECT_EQ(ev[0].reason, "idle");
    EXPECT_TRUE(r.client->path(0).has_value());
  }
}

// The server's own challenges to a source it does not know never outnumber what that source sent it, and a source
// that never answers leaves nothing behind on the server.
TEST(ConnectionPathsTest, TheServerChallengesANewSourceNoMoreOftenThanItIsChallenged) {
  Rig r;
  r.server_to_client_dropped.insert(kC6);  // nothing the server sends to the client's IPv6 address arrives
  ASSERT_TRUE(r.client->open_path(ip(kS6), QuicPathStatus::Backup).has_value());
  r.run_for(10s);
  std::size_t from_client = 0, from_server = 0;
  for (const auto& s : r.take_log()) {
    auto p = probe::decode(s.bytes);
    if (!p || p->type != probe::ProbeType::Challenge) continue;
    if (s.from_client && s.to == kS6) ++from_client;
    if (!s.from_client && s.to == kC6) ++from_server;
  }
  EXPECT_EQ(from_client, 3u);  // the opening and its two retries
  EXPECT_GE(from_server, 1u);
  EXPECT_LE(from_server, from_client);
  const auto se = r.take(false);
  EXPECT_EQ(count(se, Kind::Established), 0u);
  EXPECT_EQ(count(se, Kind::Abandoned), 0u);
}

TEST(ConnectionPathsTest, TheLastOpenPathIsNeverClosed) {
  Rig r;
  EXPECT_EQ(r.client->close_path(0), std::unexpected(remote_map::ClosePathError::LastOpenPath));
  EXPECT_EQ(r.client->close_path(9), std::unexpected(remote_map::ClosePathError::Other));
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  // An opening path does not count as open.
  EXPECT_EQ(r.client->close_path(0), std::unexpected(remote_map::ClosePathError::LastOpenPath));
  r.pump();
  EXPECT_TRUE(r.client->close_path(0).has_value());
  EXPECT_EQ(r.client->close_path(*id), std::unexpected(remote_map::ClosePathError::LastOpenPath));
  EXPECT_EQ(r.client->path(*id), ip(kS6));
}

TEST(ConnectionPathsTest, AStatusReachesThePeerOnceAndNeitherReplaysNorStrangersChangeIt) {
  Rig r;
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  r.pump();
  r.take(true);
  const PathId server_id = r.take(false).at(0).id;
  r.take_log();
  EXPECT_EQ(r.client->set_path_status(*id, QuicPathStatus::Available), QuicPathStatus::Backup);
  const auto notice = r.take_log();
  ASSERT_EQ(notice.size(), 1u);
  r.pump();
  auto se = r.take(false);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].kind, Kind::RemoteStatus);
  EXPECT_EQ(se[0].id, server_id);
  EXPECT_EQ(se[0].status, QuicPathStatus::Available);
  // The same status again sends nothing.
  EXPECT_EQ(r.client->set_path_status(*id, QuicPathStatus::Available), QuicPathStatus::Available);
  EXPECT_TRUE(r.take_log().empty());
  EXPECT_EQ(r.client->set_path_status(7, QuicPathStatus::Available).has_value(), false);

  EXPECT_EQ(r.client->set_path_status(*id, QuicPathStatus::Backup), QuicPathStatus::Available);
  const auto backup = r.take_log();
  ASSERT_EQ(backup.size(), 1u);
  // The newer notice from an address that is no path, then the older one replayed: no event.
  r.clear_wire();
  r.deliver(backup[0], kStranger);
  r.deliver(notice[0]);
  EXPECT_TRUE(r.take(false).empty());
  // The newer one from its path.
  r.deliver(backup[0]);
  se = r.take(false);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].status, QuicPathStatus::Backup);
  // Repeated with the next keep-alives (the peer takes each only once).
  r.run_for(10s);
  EXPECT_EQ(count(r.take(false), Kind::RemoteStatus), 0u);
}

TEST(ConnectionPathsTest, AnswersFromElsewhereReplaysAndUnprovenSourcesMakeAndKeepNoPath) {
  Rig r;
  // An authenticated QUIC packet from a new source: a challenge to it, nothing else.
  r.take_log();
  r.client->on_source(kS6);
  const auto sent = r.take_log();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kS6);
  EXPECT_TRUE(r.take(true).empty());
  EXPECT_FALSE(r.client->path(1).has_value());
  // Its answer from another address: nothing.
  r.clear_wire();
  r.deliver(sent[0]);
  std::vector<std::uint8_t> answer;
  {
    std::lock_guard g(r.mu);
    ASSERT_FALSE(r.wire.empty());
    answer = r.wire.front().bytes;  // the answer; the server's own challenge follows it
    r.wire.clear();
  }
  const Sent reply{false, kC6, answer};
  r.deliver(reply, kStranger);
  EXPECT_TRUE(r.take(true).empty());
  EXPECT_FALSE(r.client->path(1).has_value());
  // From the address itself: the path.
  r.deliver(reply);
  EXPECT_EQ(kinds(r.take(true)),
            (std::vector<std::pair<Kind, PathId>>{{Kind::Established, 1}, {Kind::ObservedAddress, 1}}));
  // The same answer replayed ten seconds on keeps nothing alive: the path still goes 15 s after its last answer.
  r.dropped.insert(kS6);
  r.run_for(10s);
  r.dropped.erase(kS6);
  r.deliver(reply);
  r.dropped.insert(kS6);
  r.run_for(5s);
  const auto ev = r.take(true);
  EXPECT_EQ(count(ev, Kind::Abandoned), 1u);
  ASSERT_NE(find(ev, Kind::Abandoned), nullptr);
  EXPECT_EQ(find(ev, Kind::Abandoned)->reason, "idle");
  EXPECT_EQ(find(ev, Kind::Abandoned)->id, 1u);
}

TEST(ConnectionPathsTest, PathZeroComesFromTheFirstSourceOnlyOnce) {
  Rig r;
  auto late = r.make(true, std::nullopt);
  EXPECT_FALSE(late->path(0).has_value());
  late->on_source(kS4);
  EXPECT_EQ(late->path(0), ip(kS4));
  // Silent for its idle limit: gone, and with it every path.
  r.clock.advance(15s);
  EXPECT_FALSE(late->path(0).has_value());
  // A source now is challenged, never taken.
  r.take_log();
  late->on_source(kS4);
  late->on_source(kS6);
  EXPECT_FALSE(late->path(0).has_value());
  EXPECT_FALSE(late->path(1).has_value());
  EXPECT_EQ(r.take_log().size(), 2u);
}

TEST(ConnectionPathsTest, ANetworkChangeAbandonsThePathsWhoseLocalAddressIsGoneAndKeepsRelayPaths) {
  Rig r;
  auto six = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  auto relay = r.client->open_path(relay_tuple(), QuicPathStatus::Backup);
  ASSERT_TRUE(six && relay);
  r.pump();
  EXPECT_TRUE(r.client->ping_path(0));  // path 0 learns its local address from its answer
  r.pump();
  r.take(true);
  Hint only_v4;
  only_v4.local_addrs.insert(pemu_base::IpAddr{false, from_quic(kC4).ip});
  EXPECT_EQ(r.client->network_change(only_v4), 1u);
  const auto ev = r.take(true);
  ASSERT_EQ(kinds(ev), (std::vector<std::pair<Kind, PathId>>{{Kind::Abandoned, *six}, {Kind::Discarded, *six}}));
  EXPECT_EQ(ev[0].reason, "network changed");
  EXPECT_TRUE(r.client->path(0).has_value());
  EXPECT_TRUE(r.client->path(*relay).has_value());
  Hint nothing;
  EXPECT_EQ(r.client->network_change(nothing), 1u);  // path 0 too; the relay path survives every change
  EXPECT_TRUE(r.client->path(*relay).has_value());
}

// The remote's actor attaches a little after the connection is registered: what was proven meanwhile reaches it then,
// in order.
TEST(ConnectionPathsTest, EventsRaisedBeforeAnyoneListensReachTheFirstListener) {
  Rig r;
  r.server = r.make(false, kC4, /*listen=*/false);
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  r.pump();
  ASSERT_EQ(count(r.take(true), Kind::Established), 1u);
  EXPECT_TRUE(r.take(false).empty());
  r.listen(*r.server, false);
  const auto se = r.take(false);
  ASSERT_EQ(se.size(), 2u);
  EXPECT_EQ(se[0].kind, Kind::Established);
  EXPECT_EQ(r.server->path(se[0].id), ip(kC6));
  EXPECT_EQ(se[1].kind, Kind::ObservedAddress);
  // From then on, events go straight to the listener.
  ASSERT_TRUE(r.client->close_path(*id).has_value());
  r.pump();
  EXPECT_EQ(count(r.take(false), Kind::Abandoned), 1u);
}

// A challenge repeated while an opening waits earns two answers; the second, arriving after the path was closed,
// must not make the path again.
TEST(ConnectionPathsTest, ALateAnswerToAChallengeOfAClosedPathMakesNoPath) {
  Rig r;
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  r.clock.advance(1s);  // the opening's challenge again: two wait for their answers
  const auto challenges = r.take_wire();
  ASSERT_EQ(challenges.size(), 2u);
  for (const auto& c : challenges) r.deliver(c);
  std::vector<Sent> answers;
  for (const auto& s : r.take_wire()) {
    auto p = probe::decode(s.bytes);
    if (p && p->type == probe::ProbeType::Answer) answers.push_back(s);
  }
  ASSERT_EQ(answers.size(), 2u);
  r.deliver(answers[0]);
  ASSERT_EQ(count(r.take(true), Kind::Established), 1u);
  ASSERT_TRUE(r.client->close_path(*id).has_value());
  EXPECT_EQ(count(r.take(true), Kind::Abandoned), 1u);
  r.deliver(answers[1]);
  EXPECT_TRUE(r.take(true).empty());
  for (PathId p = 1; p < 8; ++p) EXPECT_FALSE(r.client->path(p).has_value()) << p;
}

// The client proves a new path and closes it at once; its close overtakes its answer to the server's own challenge.
// The server, still proving that source, gives the opening up on the notice: the answer coming after makes no path
// there, nor do the next seconds.
TEST(ConnectionPathsTest, AClosePassingTheAnswerEndsThePeersOpening) {
  Rig r;
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  for (const auto& c : r.take_wire()) r.deliver(c);  // the server answers and challenges the new source
  std::vector<Sent> server_challenges;
  for (const auto& s : r.take_wire()) {
    auto p = probe::decode(s.bytes);
    ASSERT_TRUE(p.has_value());
    if (p->type == probe::ProbeType::Challenge)
      server_challenges.push_back(s);
    else
      r.deliver(s);
  }
  ASSERT_EQ(server_challenges.size(), 1u);
  ASSERT_EQ(count(r.take(true), Kind::Established), 1u);
  ASSERT_TRUE(r.client->close_path(*id).has_value());
  r.pump();  // the two close notices
  r.deliver(server_challenges[0]);
  r.pump();  // the client's answer
  r.run_for(10s);
  const auto se = r.take(false);
  EXPECT_EQ(count(se, Kind::Established), 0u);
  EXPECT_EQ(count(se, Kind::Abandoned), 0u);  // it never was a path there
  for (PathId p = 1; p < 8; ++p) EXPECT_FALSE(r.server->path(p).has_value()) << p;
}

// Notices go out on different paths, so a newer one may arrive first: the close sent on a slow path still counts
// after the status the client sent next on a faster one, and a status older than one already taken on its path
// changes nothing.
TEST(ConnectionPathsTest, NoticesOvertakenOnAnotherPathStillCountAndStaleStatusesDoNot) {
  Rig r;
  auto id = r.client->open_path(ip(kS6), QuicPathStatus::Backup);
  r.pump();
  r.take(true);
  const auto se = r.take(false);
  ASSERT_EQ(count(se, Kind::Established), 1u);
  const PathId server_v6 = find(se, Kind::Established)->id;
  r.take_log();

  // As a selection does it: the surplus path closed first, then the statuses of the others.
  ASSERT_TRUE(r.client->close_path(*id).has_value());
  const auto closes = r.take_wire();
  EXPECT_EQ(r.client->set_path_status(0, QuicPathStatus::Backup), QuicPathStatus::Available);
  const auto backup = r.take_wire();
  EXPECT_EQ(r.client->set_path_status(0, QuicPathStatus::Available), QuicPathStatus::Backup);
  const auto available = r.take_wire();
  ASSERT_EQ(backup.size(), 1u);
  ASSERT_EQ(available.size(), 1u);
  ASSERT_EQ(closes.size(), 2u);

  r.deliver(available[0]);  // the newest status first
  r.deliver(backup[0]);     // then the older one on the same path
  auto events = r.take(false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::RemoteStatus);
  EXPECT_EQ(events[0].status, QuicPathStatus::Available);
  for (const auto& c : closes) r.deliver(c);  // the close, slower, last
  events = r.take(false);
  ASSERT_NE(find(events, Kind::Abandoned), nullptr);
  EXPECT_EQ(find(events, Kind::Abandoned)->id, server_v6);
  EXPECT_EQ(find(events, Kind::Abandoned)->reason, "closed");
  EXPECT_FALSE(r.server->path(server_v6).has_value());
  // Every one of them replayed: nothing more.
  for (const auto* batch : {&backup, &available, &closes})
    for (const auto& d : *batch) r.deliver(d);
  EXPECT_TRUE(r.take(false).empty());
}

// Hole punching.

using pemu_base::SocketAddr;
using remote_map::NatTraversalError;
using Addrs = std::vector<SocketAddr>;

SocketAddr sa(const quic::SocketAddr& a) { return from_quic(a); }

// How many datagrams of one type one side sent, by destination.
std::map<quic::SocketAddr, std::size_t, AddrLess> sent_to(const std::vector<Sent>& log, bool from_client,
                                                          probe::ProbeType type) {
  std::map<quic::SocketAddr, std::size_t, AddrLess> out;
  for (const auto& s : log) {
    auto p = probe::decode(s.bytes);
    if (s.from_client == from_client && p && p->type == type) ++out[s.to];
  }
  return out;
}

// The server advertises `server_addrs`, the client `client_addrs`; both sets delivered.
void advertise(Rig& r, const Addrs& client_addrs, const Addrs& server_addrs) {
  for (const auto& a : client_addrs) ASSERT_TRUE(r.client->add_local_nat_candidate(a).has_value());
  for (const auto& a : server_addrs) ASSERT_TRUE(r.server->add_local_nat_candidate(a).has_value());
  r.pump();
}

TEST(ConnectionPathsTest, ARoundIsRefusedWithTheKindThatSaysWhy) {
  struct Case {
    const char* name;
    PathSettings settings;
    std::function<void(Rig&)> setup;
    bool on_client;
    NatTraversalError want;
  };
  PathSettings off;
  off.nat_traversal = false;
  Addrs many;
  for (std::uint8_t i = 0; i < 33; ++i) many.push_back(sa(v4(100 + i, 7)));
  const std::vector<Case> cases = {
      {"the server side", punching(), [](Rig& r) { advertise(r, {sa(kS6)}, {sa(kC6)}); }, false,
       NatTraversalError::NotAllowed},
      {"finished", punching(),
       [](Rig& r) {
         advertise(r, {}, {sa(kS6)});
         r.client->finished("gone");
       },
       true, NatTraversalError::ConnectionClosed},
      {"punching off", off, [](Rig&) {}, true, NatTraversalError::NotNegotiated},
      {"no remote candidate", punching(), [](Rig& r) { advertise(r, {sa(kC6)}, {}); }, true,
       NatTraversalError::NotEnoughAddresses},
      {"only our own addresses", punching(),
       [](Rig& r) {
         advertise(r, {sa(kC6), sa(kS6)}, {sa(kS6)});
       },
       true, NatTraversalError::NotEnoughAddresses},
      {"no open path left", punching(),
       [](Rig& r) {
         advertise(r, {}, {sa(kS6)});
         r.dropped.insert(kS4);
         r.run_for(15s);
         ASSERT_FALSE(r.client->path(0).has_value());
       },
       true, NatTraversalError::FailedToEstablishPaths},
      {"more than 32 candidates", punching(),
       [&many](Rig& r) {
         advertise(r, {}, many);
         auto kept = r.client->remote_nat_candidates();
         ASSERT_TRUE(kept.has_value());
         EXPECT_EQ(kept->size(), 32u);
       },
       true, NatTraversalError::TooManyAddresses},
      {"a round already started within 100 ms", punching(),
       [](Rig& r) {
         advertise(r, {}, {sa(kS6)});
         ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
         r.clock.advance(99ms);
       },
       true, NatTraversalError::FailedToEstablishPaths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.settings);
    c.setup(r);
    auto got = (c.on_client ? r.client : r.server)->initiate_nat_traversal();
    if (got.has_value()) {
      ADD_FAILURE() << "a round started";
      continue;
    }
    EXPECT_EQ(got.error(), c.want);
  }
  // Without punching the candidate operations are refused too, and nothing is sent.
  Rig r(off);
  r.take_log();
  EXPECT_EQ(r.client->add_local_nat_candidate(sa(kC6)), std::unexpected(NatTraversalError::NotNegotiated));
  EXPECT_EQ(r.client->remote_nat_candidates().error(), NatTraversalError::NotNegotiated);
  EXPECT_TRUE(r.take_log().empty());
}

TEST(ConnectionPathsTest, CandidateSetsTravelBothWaysAndEachNewSetIsAnnouncedOnce) {
  Rig r;
  std::atomic<int> client_updates{0}, server_updates{0};
  r.client->on_nat_traversal_update([&] { ++client_updates; });
  // The server's listener attaches only after the first set arrived.
  ASSERT_TRUE(r.client->add_local_nat_candidate(sa(kC6)).has_value());
  ASSERT_TRUE(r.client->add_local_nat_candidate(sa(kC4)).has_value());
  r.pump();
  EXPECT_EQ(r.server->remote_nat_candidates(), (Addrs{sa(kC4), sa(kC6)}));  // in ascending order
  EXPECT_EQ(r.client->local_nat_candidates(), (Addrs{sa(kC4), sa(kC6)}));
  r.server->on_nat_traversal_update([&] { ++server_updates; });
  EXPECT_EQ(server_updates, 1);  // the set taken before anybody listened

  advertise(r, {}, {sa(kS6), sa(kS4)});
  EXPECT_EQ(client_updates, 2);
  EXPECT_EQ(r.client->remote_nat_candidates(), (Addrs{sa(kS4), sa(kS6)}));
  ASSERT_TRUE(r.server->remove_local_nat_candidate(sa(kS4)).has_value());
  r.pump();
  EXPECT_EQ(client_updates, 3);
  EXPECT_EQ(r.client->remote_nat_candidates(), (Addrs{sa(kS6)}));
  // Adding what is there, removing what is not: nothing sent, nothing announced.
  r.take_log();
  ASSERT_TRUE(r.server->add_local_nat_candidate(sa(kS6)).has_value());
  ASSERT_TRUE(r.server->remove_local_nat_candidate(sa(kS4)).has_value());
  EXPECT_TRUE(r.take_log().empty());
  // The last sets go again with the next keep-alives (a lost one is made good); the peer takes each once.
  r.run_for(10s);
  EXPECT_GE(sent_to(r.take_log(), false, probe::ProbeType::Candidates)[kC4], 1u);
  EXPECT_EQ(client_updates, 3);
  EXPECT_EQ(server_updates, 1);
  EXPECT_EQ(r.client->remote_nat_candidates(), (Addrs{sa(kS6)}));
}

// A set sent before the peer had taken the connection in is lost (the peer's socket knows no such channel yet). The
// peer's own first set says it listens now: the lost set goes again at once, not a keep-alive later, whichever side
// lost it; later sets of the peer bring no repeat.
TEST(ConnectionPathsTest, ASetLostBeforeThePeerListenedGoesAgainWhenThePeersFirstSetArrives) {
  for (const bool server_lost : {true, false}) {
    SCOPED_TRACE(server_lost ? "the server's set lost" : "the client's set lost");
    Rig r;
    auto& first = server_lost ? r.server : r.client;
    auto& second = server_lost ? r.client : r.server;
    const auto first_addr = server_lost ? sa(kS6) : sa(kC6);
    ASSERT_TRUE(first->add_local_nat_candidate(first_addr).has_value());
    r.clear_wire();
    ASSERT_TRUE(second->add_local_nat_candidate(server_lost ? sa(kC6) : sa(kS6)).has_value());
    r.pump();
    EXPECT_EQ(second->remote_nat_candidates(), (Addrs{first_addr}));
    // The next set of the peer is taken as any other; ours is not repeated for it.
    r.take_log();
    ASSERT_TRUE(second->add_local_nat_candidate(server_lost ? sa(kC4) : sa(kS4)).has_value());
    r.pump();
    EXPECT_EQ(sent_to(r.take_log(), !server_lost, probe::ProbeType::Candidates).size(), 0u);
  }
}

// Both sides challenge the other's candidates at once and then every 100 ms for 2 s; nothing answers here.
TEST(ConnectionPathsTest, ARoundChallengesEveryCandidateEvery100msFor2sOnBothSides) {
  Rig r;
  advertise(r, {sa(kC6)}, {sa(kS6)});
  r.dropped.insert(kS6);
  r.dropped.insert(kC6);
  r.take_log();
  auto probed = r.client->initiate_nat_traversal();
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, (Addrs{sa(kS6)}));
  r.pump();  // punch now reaches the server over path 0
  auto log = r.take_log();
  EXPECT_EQ(sent_to(log, true, probe::ProbeType::Punch)[kS4], 1u);
  EXPECT_EQ(sent_to(log, true, probe::ProbeType::Challenge)[kS6], 1u);
  EXPECT_EQ(sent_to(log, false, probe::ProbeType::Challenge)[kC6], 1u);
  std::vector<std::size_t> client_at, server_at;
  for (int step = 1; step <= 30; ++step) {
    r.clock.advance(100ms);
    r.pump();
    log = r.take_log();
    client_at.push_back(sent_to(log, true, probe::ProbeType::Challenge)[kS6]);
    server_at.push_back(sent_to(log, false, probe::ProbeType::Challenge)[kC6]);
  }
  std::vector<std::size_t> want(30, 0);
  std::fill_n(want.begin(), 19, 1);  // 100 ms to 1.9 s; the round ends at 2 s
  EXPECT_EQ(client_at, want);
  EXPECT_EQ(server_at, want);

  // A round ends with the connection too.
  ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
  r.client->finished("gone");
  r.take_log();
  r.clock.advance(100ms);
  r.clock.advance(100ms);
  EXPECT_TRUE(sent_to(r.take_log(), true, probe::ProbeType::Challenge).empty());
}

TEST(ConnectionPathsTest, AnAnsweredCandidateBecomesAnEstablishedPathOnBothSides) {
  Rig r;
  advertise(r, {sa(kC6)}, {sa(kS6)});
  r.take(true);
  r.take(false);
  ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
  r.pump();
  const auto ce = r.take(true), se = r.take(false);
  ASSERT_EQ(count(ce, Kind::Established), 1u);
  ASSERT_EQ(count(se, Kind::Established), 1u);
  EXPECT_EQ(r.client->path(find(ce, Kind::Established)->id), ip(kS6));
  EXPECT_EQ(r.server->path(find(se, Kind::Established)->id), ip(kC6));
  // The rest of the round only refreshes them.
  r.run_for(2s);
  EXPECT_EQ(count(r.take(true), Kind::Established), 0u);
  EXPECT_EQ(count(r.take(false), Kind::Established), 0u);
}

// A candidate the connection already runs an open path to is not challenged by a round (it still counts as covered
// by it); one that answered leaves the round, so a punched path that the selection closes is not made again by the
// round's next challenge, on either side.
TEST(ConnectionPathsTest, ARoundLeavesOpenPathsAloneAndDoesNotRemakeAPathClosedAfterItsAnswer) {
  Rig r;
  // The server names only the address of the client's path 0: a round covers it and has nothing to do.
  advertise(r, {}, {sa(kS4)});
  r.take_log();
  auto covered = r.client->initiate_nat_traversal();
  ASSERT_TRUE(covered.has_value());
  EXPECT_EQ(*covered, (Addrs{sa(kS4)}));
  r.run_for(2s);
  const auto idle = r.take_log();
  EXPECT_TRUE(sent_to(idle, true, probe::ProbeType::Punch).empty());
  EXPECT_TRUE(sent_to(idle, true, probe::ProbeType::Challenge).empty());

  // Each side names the address of its path 0 too (kS4 on the client, kC4 on the server).
  advertise(r, {sa(kC6), sa(kC4)}, {sa(kS6), sa(kS4)});
  r.take(true);
  r.take(false);
  r.take_log();
  auto probed = r.client->initiate_nat_traversal();
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, (Addrs{sa(kS4), sa(kS6)}));
  r.pump();
  const auto ce = r.take(true), se = r.take(false);
  ASSERT_EQ(count(ce, Kind::Established), 1u);
  ASSERT_EQ(count(se, Kind::Established), 1u);
  const PathId punched = find(ce, Kind::Established)->id;
  ASSERT_EQ(r.client->path(punched), ip(kS6));
  // The selection keeps path 0 and closes the punched one as surplus: the server gives its side up on the notice.
  ASSERT_TRUE(r.client->close_path(punched).has_value());
  r.pump();
  EXPECT_EQ(count(r.take(false), Kind::Abandoned), 1u);
  r.take_log();
  // The rest of the round (to 2 s, step by step) challenges nothing: neither the closed pair nor path 0's addresses.
  for (int step = 0; step < 25; ++step) {
    r.clock.advance(100ms);
    r.pump();
  }
  const auto log = r.take_log();
  for (const auto& to : {kS6, kS4}) EXPECT_EQ(sent_to(log, true, probe::ProbeType::Challenge).count(to), 0u);
  for (const auto& to : {kC6, kC4}) EXPECT_EQ(sent_to(log, false, probe::ProbeType::Challenge).count(to), 0u);
  EXPECT_EQ(count(r.take(true), Kind::Established), 0u);
  EXPECT_EQ(count(r.take(false), Kind::Established), 0u);
  EXPECT_FALSE(r.client->path(punched).has_value());

  // A later round punches the closed pair again (it is no path now), once proven it is left alone again.
  auto again = r.client->initiate_nat_traversal();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (Addrs{sa(kS4), sa(kS6)}));
  r.pump();
  EXPECT_EQ(count(r.take(true), Kind::Established), 1u);
  r.take_log();
  r.run_for(2s);
  EXPECT_EQ(sent_to(r.take_log(), true, probe::ProbeType::Challenge).count(kS6), 0u);
}

// A punched pair is a path like any other: the connection's bound on paths holds for it on both sides.
// The client's first challenge dies at the server's router (which lets nothing in before the server sent out); the
// server's challenge comes through and the client challenges it back at once: both paths are proven without waiting
// for the round's next tick. Once per candidate and round: more of the server's challenges bring no more.
TEST(ConnectionPathsTest, AChallengeFromACandidateBeingPunchedIsChallengedBackAtOnce) {
  Rig r;
  advertise(r, {sa(kC6)}, {sa(kS6)});
  r.take(true);
  r.take(false);
  r.take_log();
  ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
  for (const auto& s : r.take_wire())
    if (s.to != kS6) r.deliver(s);  // punch now through the relay; the challenge to kS6 is lost
  r.pump();
  const auto ce = r.take(true), se = r.take(false);
  ASSERT_EQ(count(ce, Kind::Established), 1u);
  EXPECT_EQ(r.client->path(find(ce, Kind::Established)->id), ip(kS6));
  EXPECT_EQ(count(se, Kind::Established), 1u);
  EXPECT_EQ(sent_to(r.take_log(), true, probe::ProbeType::Challenge)[kS6], 2u);  // the lost one, the one back

  // Every challenge of the client to kS6 lost: the server's first challenge is challenged back, its next ones
  // (inside the same tick) only answered.
  Rig lost;
  advertise(lost, {sa(kC6)}, {sa(kS6)});
  lost.take_log();
  ASSERT_TRUE(lost.client->initiate_nat_traversal().has_value());
  probe::ProbeTracker server_side(lost.key, lost.clock);
  for (int i = 0; i < 3; ++i) {
    for (const auto& s : lost.take_wire())
      if (s.to != kS6) lost.deliver(s);
    lost.client->on_probe(*server_side.challenge(sa(kC6)), kS6);
  }
  for (const auto& s : lost.take_wire())
    if (s.to != kS6) lost.deliver(s);
  EXPECT_EQ(sent_to(lost.take_log(), true, probe::ProbeType::Challenge)[kS6], 2u);
  EXPECT_EQ(count(lost.take(true), Kind::Established), 0u);
}

TEST(ConnectionPathsTest, PunchedPathsStayWithinThePathBound) {
  PathSettings one = punching();
  one.max_paths = 1;  // path 0 only
  Rig r(one);
  advertise(r, {sa(kC6)}, {sa(kS6)});
  r.take(true);
  r.take(false);
  ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
  r.run_for(3s);
  EXPECT_EQ(count(r.take(true), Kind::Established), 0u);
  EXPECT_EQ(count(r.take(false), Kind::Established), 0u);
  EXPECT_FALSE(r.client->path(1).has_value());
  EXPECT_FALSE(r.server->path(1).has_value());
}

TEST(ConnectionPathsTest, OurOwnAddressesAreNeverProbed) {
  Rig r;
  // Both sides have kS6 among their own candidates, and both name it to the other.
  advertise(r, {sa(kC6), sa(kS6), sa(v4(1, 77))}, {sa(kS6), sa(v4(7, 7))});
  r.take_log();
  auto probed = r.client->initiate_nat_traversal();
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, (Addrs{sa(v4(7, 7))}));
  r.run_for(3s);
  const auto log = r.take_log();
  EXPECT_EQ(sent_to(log, true, probe::ProbeType::Challenge).count(kS6), 0u);
  EXPECT_EQ(sent_to(log, false, probe::ProbeType::Challenge).count(kS6), 0u);
  EXPECT_GE(sent_to(log, false, probe::ProbeType::Challenge)[v4(1, 77)], 1u);  // the server's round ran
}

// Sets and punch now under another key, from an address that is no path, or older than one taken change nothing,
// announce nothing and send nothing; no address only they named is ever challenged.
TEST(ConnectionPathsTest, ForgedStrayAndReplayedSetsAndPunchesChangeNothing) {
  Rig r;
  std::atomic<int> updates{0};
  r.client->on_nat_traversal_update([&] { ++updates; });
  advertise(r, {sa(kC6)}, {sa(kS6)});
  ASSERT_EQ(updates, 1);
  std::vector<Sent> all;
  auto drain = [&] {
    auto l = r.take_log();
    all.insert(all.end(), l.begin(), l.end());
    return l;
  };
  drain();
  probe::ProbeKey wrong = r.key;
  wrong[0] ^= 1;
  probe::Probe forged;
  forged.channel = probe::channel_id(r.key);
  forged.type = probe::ProbeType::Candidates;
  forged.seq = 1000;
  forged.candidates = {sa(kStranger)};
  probe::Probe forged_punch;
  forged_punch.channel = forged.channel;
  forged_punch.type = probe::ProbeType::Punch;
  forged_punch.seq = 1000;
  probe::ProbeTracker same_key(r.key, r.clock);
  r.client->on_probe(probe::encode(wrong, forged), kS4);                            // forged, over the path
  r.client->on_probe(*same_key.candidates(2000, Addrs{sa(kStranger)}), kStranger);  // good, from no path
  r.server->on_probe(probe::encode(wrong, forged_punch), kC4);
  r.server->on_probe(*same_key.punch(5000), kStranger);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(r.client->remote_nat_candidates(), (Addrs{sa(kS6)}));

  // Replays: an older set after a newer one; a punch now after its round.
  ASSERT_TRUE(r.server->add_local_nat_candidate(sa(kS4)).has_value());
  const auto older = r.take_wire();
  ASSERT_TRUE(r.server->remove_local_nat_candidate(sa(kS4)).has_value());
  r.pump();
  ASSERT_EQ(updates, 2);
  for (const auto& d : older) r.deliver(d);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(r.client->remote_nat_candidates(), (Addrs{sa(kS6)}));
  drain();
  auto probed = r.client->initiate_nat_traversal();
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(*probed, (Addrs{sa(kS6)}));
  std::vector<Sent> punch_now;
  for (const auto& s : r.take_wire())
    if (auto p = probe::decode(s.bytes); p && p->type == probe::ProbeType::Punch) punch_now.push_back(s);
  ASSERT_EQ(punch_now.size(), 1u);
  r.deliver(punch_now[0]);
  r.run_for(3s);
  drain();
  r.deliver(punch_now[0]);
  r.clock.advance(100ms);
  r.pump();
  EXPECT_EQ(sent_to(drain(), false, probe::ProbeType::Challenge).count(kC6), 0u);
  r.run_for(10s);
  drain();
  for (const auto& s : all) EXPECT_NE(s.to, kStranger);
}

// No side starts more than one round per 100 ms: punch now sooner is dropped unanswered; later it starts a round.
TEST(ConnectionPathsTest, APunchNowWithin100msOfTheLastRoundStartsNoRound) {
  Rig r;
  advertise(r, {sa(kC6)}, {sa(kS6)});
  r.dropped.insert(kS6);
  r.dropped.insert(kC6);
  ASSERT_TRUE(r.client->initiate_nat_traversal().has_value());
  r.pump();
  r.take_log();
  probe::ProbeTracker client_key(r.key, r.clock);
  r.clock.advance(50ms);
  r.take_log();
  r.server->on_probe(*client_key.punch(2), kC4);
  EXPECT_TRUE(r.take_log().empty());
  // The first round goes on unchanged: its last challenges at 1.9 s, none at 2.0 s or 2.05 s.
  r.clock.advance(1850ms);
  EXPECT_EQ(sent_to(r.take_log(), false, probe::ProbeType::Challenge)[kC6], 1u);
  r.clock.advance(100ms);
  r.clock.advance(50ms);
  EXPECT_TRUE(sent_to(r.take_log(), false, probe::ProbeType::Challenge).empty());
  // Later, a newer punch now starts a round at once.
  r.server->on_probe(*client_key.punch(3), kC4);
  EXPECT_EQ(sent_to(r.take_log(), false, probe::ProbeType::Challenge)[kC6], 1u);
}

}  // namespace conn_paths_test
}  // namespace pemu::socket
