// Tests of the connection pool over the in-process network, with a dialer whose delay and outcome each test
// scripts per remote and a manual clock for the connect and idle timers: sharing one dial, connect timeouts,
// idle closes, the connection limit and eviction, removal while held, bursts during a slow dial, independence of
// remotes, shutdown, and the error's forms.
#include "pemu_util/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"

namespace pemu::util::connection_pool::pool_tests {

namespace async = base::async;
using namespace std::chrono_literals;
using pemu_base::PublicKey;

constexpr std::string_view kPoolAlpn = "test/pool";

// Accepts connections and records how each one was closed by the dialling side: (code, reason).
struct CloseLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, std::string>> closes;  // guarded by mu
  void add(uint64_t code, std::string reason) {
    {
      std::lock_guard l(mu);
      closes.emplace_back(code, std::move(reason));
    }
    cv.notify_all();
  }
  std::vector<std::pair<uint64_t, std::string>> wait_for(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closes.size() >= n; });
    return closes;
  }
  size_t count() {
    std::lock_guard l(mu);
    return closes.size();
  }
};

class CloseRecorder final : public ProtocolHandler {
 public:
  explicit CloseRecorder(std::shared_ptr<CloseLog> log) : log_(std::move(log)) {}
  std::string debug() const override { return "CloseRecorder"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    auto why = co_await conn.closed();
    if (why.kind() == quic::ConnectionErrorKind::ApplicationClosed)
      log_->add(why.code, std::string(why.reason.begin(), why.reason.end()));
    else
      log_->add(~uint64_t{0}, std::string(why.message()));
    co_return std::expected<void, AcceptError>{};
  }

 private:
  std::shared_ptr<CloseLog> log_;
};

// What a dial to one remote does: wait `delay` on the test's clock, then fail or connect.
struct DialScript {
  async::Duration delay{0};
  bool fail = false;
};

class ScriptedDialer final : public Dialer {
 public:
  ScriptedDialer(const Dialer& inner, async::Clock& clock) : inner_(inner), clock_(clock) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override {
    DialScript script;
    {
      std::lock_guard l(mu_);
      ++dials_[addr.id()];
      if (auto it = scripts_.find(addr.id()); it != scripts_.end()) script = it->second;
    }
    if (script.delay != async::Duration{0}) co_await clock_.sleep(script.delay);
    if (script.fail) co_return std::unexpected(base::AnyError("connection refused"));
    co_return co_await inner_.connect(std::move(addr), std::move(alpn));
  }
  void script(const PublicKey& id, DialScript s) {
    std::lock_guard l(mu_);
    scripts_[id] = s;
  }
  int dials(const PublicKey& id) const {
    std::lock_guard l(mu_);
    auto it = dials_.find(id);
    return it == dials_.end() ? 0 : it->second;
  }

 private:
  const Dialer& inner_;
  async::Clock& clock_;
  mutable std::mutex mu_;
  std::map<PublicKey, DialScript> scripts_;
  mutable std::map<PublicKey, int> dials_;
};

using Got = std::expected<ConnectionRef, PoolConnectError>;
// Lets go of a reference.
void drop(Got& g) { g = std::unexpected(PoolConnectError(PoolConnectErrorKind::Shutdown)); }

// A client node and three accepting nodes (A, B, C) on the in-process network, a pool on the client.
class PoolRig {
 public:
  explicit PoolRig(size_t max_connections = 1024, size_t workers = 2, std::shared_ptr<const OnConnected> hook = nullptr)
      : rt_(async::testing::make_runtime(workers)) {
    for (uint8_t seed : {2, 3, 4}) {
      auto log = std::make_shared<CloseLog>();
      auto node = pemu::testing::MemoryNode::spawn(
          net_, seed, {{std::string(kPoolAlpn), std::make_shared<CloseRecorder>(log)}}, rt_->handle());
      EXPECT_TRUE(node);
      logs_.push_back(log);
      servers_.push_back(std::move(node));
    }
    client_ = pemu::testing::MemoryNode::client(net_, 1, rt_->handle());
    dialer_ = std::make_shared<ScriptedDialer>(client_->dialer(), clock_);
    Options o;
    o.max_connections = max_connections;
    o.idle_timeout = 5s;
    o.connect_timeout = 1s;
    o.clock = &clock_;
    o.on_connect = std::move(hook);
    pool_.emplace(dialer_, quic::alpn_bytes(kPoolAlpn), o, rt_->handle());
  }
  ~PoolRig() {
    if (pool_) run(pool_->shutdown());
    pool_.reset();
    for (auto& s : servers_) run(s->shutdown());
    run(client_->shutdown());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }
  PublicKey id(size_t i) const { return servers_[i]->id(); }
  CloseLog& closes(size_t i) { return *logs_[i]; }
  ConnectionPool& pool() { return *pool_; }
  ScriptedDialer& dialer() { return *dialer_; }
  async::ManualClock& clock() { return clock_; }
  async::Runtime& rt() { return *rt_; }

  Got get(size_t i) { return run(pool_->get_or_connect(id(i))); }
  // A request started on the run time; join it with result().
  async::JoinHandle<Got> start(size_t i) {
    auto p = *pool_;
    auto remote = id(i);
    auto go = [](ConnectionPool p, PublicKey remote) -> asio::awaitable<Got> { co_return co_await p.get_or_connect(remote); };
    return rt_->spawn(go(std::move(p), remote));
  }
  Got result(async::JoinHandle<Got>& h) {
    auto r = run(h.join());
    if (!r) return std::unexpected(PoolConnectError(PoolConnectErrorKind::Shutdown));
    return std::move(*r);
  }
  std::vector<PublicKey> listed() { return run(pool_->listed()); }
  // Blocks until the pool actor has routed `n` requests.
  void wait_routed(uint64_t n) {
    while (pool_->requests_routed() < n) std::this_thread::sleep_for(1ms);
  }

 private:
  async::ManualClock clock_;
  std::unique_ptr<async::Runtime> rt_;
  quic::memory::Network net_;
  std::vector<std::shared_ptr<CloseLog>> logs_;
  std::vector<std::unique_ptr<pemu::testing::MemoryNode>> servers_;
  std::unique_ptr<pemu::testing::MemoryNode> client_;
  std::shared_ptr<ScriptedDialer> dialer_;
  std::optional<ConnectionPool> pool_;
};

TEST(ConnectionPool, ConcurrentCallersShareOneDialAnsweredInOrder) {
  // One worker: the callers reach the pool in the order they start, and resume in the order they are answered.
  PoolRig rig(1024, 1);
  rig.dialer().script(rig.id(0), {500ms, false});
  std::mutex mu;
  std::vector<int> order;
  std::vector<async::JoinHandle<Got>> calls;
  for (int k = 0; k < 3; ++k) {
    auto p = rig.pool();
    auto remote = rig.id(0);
    auto go = [](ConnectionPool p, PublicKey remote, int k, std::mutex* mu, std::vector<int>* order) -> asio::awaitable<Got> {
      auto r = co_await p.get_or_connect(remote);
      std::lock_guard l(*mu);
      order->push_back(k);
      co_return r;
    };
    calls.push_back(rig.rt().spawn(go(std::move(p), remote, k, &mu, &order)));
  }
  rig.wait_routed(3);
  rig.clock().wait_for_sleepers(2);  // the dial's delay and its connect bound
  rig.clock().advance(500ms);
  std::vector<Got> got;
  for (auto& c : calls) got.push_back(rig.result(c));
  for (auto& g : got) ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(got[0]->connection().stable_id(), got[1]->connection().stable_id());
  EXPECT_EQ(got[0]->connection().stable_id(), got[2]->connection().stable_id());
  EXPECT_EQ(rig.dialer().dials(rig.id(0)), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ConnectionPool, TableOfDialFailures) {
  struct Case {
    std::string name;
    DialScript script;
    async::Duration advance;
    std::string display;
    bool hook_fails = false;  // an on-connect hook that refuses every new connection
  };
  const std::vector<Case> cases = {
      {"dial past the connect bound", {2s, false}, 1s, "Timeout during connect"},
      {"dialer refuses", {100ms, true}, 100ms, "connection refused"},
      {"on-connect hook refuses", {100ms, false}, 100ms, "hook refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooked = std::make_shared<std::atomic<bool>>(c.hook_fails);
    auto hook = std::make_shared<const OnConnected>(
        [hooked](const Dialer&, const Connection&) -> asio::awaitable<std::expected<void, base::AnyError>> {
          if (hooked->load()) co_return std::unexpected(base::AnyError("hook refused"));
          co_return std::expected<void, base::AnyError>{};
        });
    PoolRig rig(1024, 2, hook);
    rig.dialer().script(rig.id(0), c.script);
    auto first = rig.start(0);
    auto second = rig.start(0);
    rig.wait_routed(2);
    if (c.advance != async::Duration{0}) {
      rig.clock().wait_for_sleepers(2);
      rig.clock().advance(c.advance);
    }
    for (auto* h : {&first, &second}) {
      auto g = rig.result(*h);
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().display(), c.display);
    }
    if (c.hook_fails) {
      // The hook's connection was dropped: the remote saw it closed.
      EXPECT_EQ(rig.closes(0).wait_for(1).size(), 1u);
    }
    // The failed actor asked for its removal before it answered: the next request dials anew.
    rig.dialer().script(rig.id(0), {0s, false});
    hooked->store(false);
    auto again = rig.get(0);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(rig.dialer().dials(rig.id(0)), 2);
  }
}

TEST(ConnectionPool, IdleConnectionClosesAfterTimeoutUnlessUsedInBetween) {
  PoolRig rig;
  {
    auto g = rig.get(0);
    ASSERT_TRUE(g.has_value());
  }
  rig.clock().wait_for_sleepers(1);  // the idle timer
  rig.clock().advance(4s);
  {
    // A request in between: the same connection, the timer disarmed.
    auto g = rig.get(0);
    ASSERT_TRUE(g.has_value());
    while (rig.clock().sleepers() != 0) std::this_thread::sleep_for(1ms);
  }
  rig.clock().wait_for_sleepers(1);  // armed anew once the reference is dropped
  rig.clock().advance(4s);
  EXPECT_EQ(rig.listed(), std::vector<PublicKey>{rig.id(0)});
  EXPECT_EQ(rig.closes(0).count(), 0u);
  rig.clock().advance(1s);
  auto closes = rig.closes(0).wait_for(1);
  EXPECT_EQ(closes[0], (std::pair<uint64_t, std::string>{0, "idle"}));
  EXPECT_EQ(rig.dialer().dials(rig.id(0)), 1);
  // Unlisted once closed; the connection actor's end removes it before the next request is handled.
  for (;;) {
    if (rig.listed().empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rig.listed().empty());
}

TEST(ConnectionPool, LimitRefusesWithoutIdleAndEvictsTheOldestIdle) {
  PoolRig rig(2);
  auto a = rig.get(0);
  auto b = rig.get(1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto refused = rig.get(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Too many connections");
  EXPECT_EQ(rig.dialer().dials(rig.id(2)), 0);

  drop(a);  // A goes idle; its notice reaches the pool before the next request
  rig.clock().wait_for_sleepers(1);
  auto c = rig.get(2);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto closes = rig.closes(0).wait_for(1);
  EXPECT_EQ(closes[0], (std::pair<uint64_t, std::string>{0, "idle"}));
  auto listed = rig.listed();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), rig.id(0)), 0);
  EXPECT_EQ(rig.closes(1).count(), 0u);
}

TEST(ConnectionPool, ReferenceHeldWhenRemovedSeesDrop) {
  PoolRig rig;
  auto a = rig.get(0);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(rig.run(rig.pool().close(rig.id(0))));
  auto closes = rig.closes(0).wait_for(1);
  EXPECT_EQ(closes[0], (std::pair<uint64_t, std::string>{0, "drop"}));
  // The holder's connection is closed under it.
  auto why = rig.run((*a)->closed());
  EXPECT_NE(why.kind(), quic::ConnectionErrorKind::ApplicationClosed);
  auto stream = rig.run((*a)->open_bi());
  EXPECT_FALSE(stream.has_value());
}

TEST(ConnectionPool, BurstDuringSlowDialAllAnswered) {
  PoolRig rig;
  rig.dialer().script(rig.id(0), {500ms, false});
  std::vector<async::JoinHandle<Got>> calls;
  for (int k = 0; k < 150; ++k) calls.push_back(rig.start(0));
  // Every request is routed while the dial still waits: more than either inbox holds.
  rig.wait_routed(150);
  rig.clock().wait_for_sleepers(2);
  rig.clock().advance(500ms);
  std::set<uint64_t> ids;
  for (auto& c : calls) {
    auto g = rig.result(c);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    ids.insert(g->connection().stable_id());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(rig.dialer().dials(rig.id(0)), 1);
}

TEST(ConnectionPool, OtherRemoteAnsweredWhileADialHangs) {
  PoolRig rig;
  rig.dialer().script(rig.id(0), {1h, false});
  auto a = rig.start(0);
  rig.wait_routed(1);
  rig.clock().wait_for_sleepers(2);
  auto b = rig.get(1);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_FALSE(a.is_finished());
  // Shutdown abandons the hanging dial; its caller hears that the pool is shut down.
  drop(b);
  rig.run(rig.pool().shutdown());
  auto ga = rig.result(a);
  ASSERT_FALSE(ga.has_value());
  EXPECT_EQ(ga.error().display(), "Connection pool is shut down");
}

TEST(ConnectionPool, ShutdownClosesEveryConnectionAndLeavesNoTask) {
  PoolRig rig;
  auto held = rig.get(0);
  ASSERT_TRUE(held.has_value());
  {
    auto idle = rig.get(1);
    ASSERT_TRUE(idle.has_value());
  }
  rig.clock().wait_for_sleepers(1);
  EXPECT_GE(rig.pool().live_tasks(), 3u);
  rig.run(rig.pool().shutdown());
  EXPECT_EQ(rig.pool().live_tasks(), 0u);
  EXPECT_EQ(rig.closes(0).wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "drop"}));
  EXPECT_EQ(rig.closes(1).wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "idle"}));
  auto after = rig.get(2);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "Connection pool is shut down");
  EXPECT_FALSE(rig.run(rig.pool().close(rig.id(0))));
}

TEST(ConnectionPool, LastHandleDroppedStopsThePoolAndClosesItsConnections) {
  async::ManualClock clock;
  auto rt = async::testing::make_runtime(2);
  quic::memory::Network net;
  std::vector<std::shared_ptr<CloseLog>> logs;
  std::vector<std::unique_ptr<pemu::testing::MemoryNode>> servers;
  for (uint8_t seed : {2, 3}) {
    logs.push_back(std::make_shared<CloseLog>());
    servers.push_back(pemu::testing::MemoryNode::spawn(
        net, seed, {{std::string(kPoolAlpn), std::make_shared<CloseRecorder>(logs.back())}}, rt->handle()));
  }
  auto client = pemu::testing::MemoryNode::client(net, 1, rt->handle());
  auto dialer = std::make_shared<ScriptedDialer>(client->dialer(), clock);
  Options o;
  o.clock = &clock;
  std::optional<ConnectionPool> pool(std::in_place, dialer, quic::alpn_bytes(kPoolAlpn), o, rt->handle());
  {
    auto idle = rt->block_on(pool->get_or_connect(servers[0]->id()));
    ASSERT_TRUE(idle.has_value());
  }
  clock.wait_for_sleepers(1);  // A's idle timer runs; the clock never reaches it
  auto held = rt->block_on(pool->get_or_connect(servers[1]->id()));
  ASSERT_TRUE(held.has_value());
  pool.reset();  // the owner goes: the pool stops at once, without waiting for the idle time
  EXPECT_EQ(logs[0]->wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "idle"}));
  EXPECT_EQ(logs[1]->wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "drop"}));
  drop(held);
  for (auto& s : servers) rt->block_on(s->shutdown());
  rt->block_on(client->shutdown());
}

TEST(PoolConnectError, Forms) {
  PoolConnectError shutdown(PoolConnectErrorKind::Shutdown);
  EXPECT_EQ(shutdown.display(), "Connection pool is shut down");
  EXPECT_EQ(shutdown.to_string(), "Connection pool is shut down");
  EXPECT_EQ(shutdown.cause(), nullptr);
  EXPECT_EQ(shutdown.debug_alt().rfind("Shutdown {\n    meta: Meta { location: ", 0), 0u) << shutdown.debug_alt();

  auto connect = PoolConnectError::connect_error(base::AnyError("connection refused"));
  const uint32_t line = __LINE__ - 1;
  EXPECT_EQ(connect.display(), "connection refused");
  EXPECT_EQ(connect.to_string(), "connection refused");
  ASSERT_NE(connect.cause(), nullptr);
  EXPECT_EQ(connect.cause()->message(), "connection refused");
  const std::string alt = connect.debug_alt();
  EXPECT_EQ(alt.rfind("ConnectError {\n    source: \"connection refused\",\n    meta: Meta { location: ", 0), 0u) << alt;
  EXPECT_NE(alt.find("connection_pool_concurrent_test.cpp:" + std::to_string(line) + " },\n}"), std::string::npos) << alt;
  // Copies share the source.
  PoolConnectError copy = connect;
  EXPECT_EQ(copy.cause(), connect.cause());

  auto hook = PoolConnectError::on_connect_error(base::AnyError("hook failed", base::AnyError("disk full")));
  EXPECT_EQ(hook.display(), "hook failed");
  EXPECT_EQ(hook.to_string(), "hook failed: disk full");
  EXPECT_EQ(hook.debug(), "hook failed\n\nCaused by:\n    0: disk full");
  EXPECT_EQ(hook.debug_alt().rfind("OnConnectError {\n    source: \"hook failed: disk full\",", 0), 0u);
  EXPECT_EQ(PoolConnectError(PoolConnectErrorKind::Timeout).display(), "Timeout during connect");
  EXPECT_EQ(PoolConnectError(PoolConnectErrorKind::TooManyConnections).display(), "Too many connections");
}

}  // namespace pemu::util::connection_pool::pool_tests
