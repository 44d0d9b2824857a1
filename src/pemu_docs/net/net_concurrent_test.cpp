// Both sides of the sync exchange over the in-process transport: a full exchange with its counters, span and
// events; the edge rows with scripted peers; the idle deadline on a manual clock and on short deadlines; the
// receive cap on the stream.
#include <gtest/gtest.h>

#include "base/endian.hpp"

#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

namespace pemu::docs::net {
namespace {

using namespace std::chrono_literals;
using testing::ActorHarness;
using testing::frame;
using testing::frames;
using Bytes = std::vector<uint8_t>;

std::string key_of(const SignedEntry& e) { return std::string(e.key().begin(), e.key().end()); }

// A document store thread with the namespace imported and open for sync.
struct Side {
  explicit Side(const NamespaceSecret& ns, bool open = true) {
    EXPECT_TRUE(h.run(h.handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
    if (open) {
      actor::OpenOpts opts;
      opts.sync = true;
      EXPECT_TRUE(h.run(h.handle().open(ns.id(), std::move(opts))));
    }
  }
  void insert(const SignedEntry& e) {
    auto r = h.run(h.handle().insert_remote(e.namespace_id(), e, sync::PeerId{9}, ContentStatus::Complete));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto& e : h.run(testing::all_entries(h.handle(), e_ns))) out.push_back(key_of(e));
    std::sort(out.begin(), out.end());
    return out;
  }
  ActorHarness h;
  NamespaceId e_ns;
  actor::Metrics counters;
};

class SyncExchange : public ::testing::Test {
 protected:
  SyncExchange() {
    alice.e_ns = ns.id();
    bob.e_ns = ns.id();
    log = std::make_shared<spdlog::logger>("pemu_docs::net", sink);
    log->set_level(spdlog::level::trace);
  }

  SignedEntry entry(uint8_t author, std::string_view key, uint64_t ts = 1000) {
    return testing::make_entry(ns, testing::author_from_seed(author), key, ts, key);
  }
  SyncOptions opts() {
    SyncOptions o;
    o.log = log;
    return o;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  testing::ExchangeResults exchange(AcceptCallback cb = testing::allow_all(), SyncOptions a = {}, SyncOptions b = {}) {
    if (!a.log) a.log = log;
    if (!b.log) b.log = log;
    return run(peers.exchange(alice.h.handle(), bob.h.handle(), ns.id(), std::move(cb), &alice.counters,
                              &bob.counters, std::move(a), std::move(b)));
  }
  // Bob's side against a scripted Alice, run side by side.
  template <class F>
  std::pair<std::expected<SyncFinished, AcceptError>, Bytes> bob_against(F script, AcceptCallback cb = testing::allow_all(),
                                                                         SyncOptions o = {}) {
    if (!o.log) o.log = log;
    auto served = rt->spawn(peers.serve_one(bob.h.handle(), std::move(cb), &bob.counters, std::move(o)));
    Bytes got = run(script(peers.dial_raw()));
    auto r = run(served.join());
    EXPECT_TRUE(r.has_value());
    return {std::move(*r), std::move(got)};
  }
  // Alice's side against a scripted Bob.
  template <class F>
  std::pair<std::expected<SyncFinished, ConnectError>, Bytes> alice_against(F script, SyncOptions o = {},
                                                                           Side* side = nullptr) {
    if (!o.log) o.log = log;
    if (!side) side = &alice;
    auto scripted = rt->spawn(script(peers.accept_raw()));
    auto r = run(peers.dial_and_sync(side->h.handle(), ns.id(), &side->counters, std::move(o)));
    auto got = run(scripted.join());
    EXPECT_TRUE(got.has_value());
    return {std::move(r), got ? std::move(*got) : Bytes{}};
  }
  static uint64_t get(const std::atomic<uint64_t>& c) { return actor::Metrics::get(c); }

  NamespaceSecret ns = testing::namespace_from_seed(1);
  Side alice{ns}, bob{ns};
  testing::SyncPeers peers;
  std::unique_ptr<base::async::Runtime> rt = *base::async::Runtime::multi_thread({.name = "net", .worker_threads = 3});
  std::shared_ptr<testing::LogSink> sink = std::make_shared<testing::LogSink>();
  std::shared_ptr<spdlog::logger> log;
};

// Scripts of a peer: given the connection, what it does; each gives back what it read.
using Script = std::function<asio::awaitable<Bytes>(asio::awaitable<Connection>)>;

// Opens the stream, writes `out`, reads the peer's half to its end and waits for the peer to close the
// connection, as a dialler does. It finishes its half first when `finish_first` (the peer may then close
// before this side has read everything), else after reading.
Script dialler_writes(Bytes out, bool finish_first = true) {
  return [out, finish_first](asio::awaitable<Connection> dial) -> asio::awaitable<Bytes> {
    const bool finish = finish_first;
    Connection c = co_await std::move(dial);
    auto s = co_await c.open_bi();
    if (!s) throw std::runtime_error("open failed");
    if (!out.empty() && !(co_await s->send.write_all(out))) throw std::runtime_error("write failed");
    if (finish) (void)s->send.finish();
    auto got = co_await s->recv.read_to_end(1 << 20);
    if (!finish) (void)s->send.finish();
    co_await c.closed();
    co_return got ? std::move(*got) : Bytes{};
  };
}

// Accepts the stream, reads one frame, answers with `out`, finishes, reads the rest to its end and lets the
// connection go at once (the last handle closes it).
Script acceptor_answers(std::function<asio::awaitable<Bytes>(codec::Message)> answer) {
  return [answer](asio::awaitable<Connection> accept) -> asio::awaitable<Bytes> {
    Connection c = co_await std::move(accept);
    auto s = co_await c.accept_bi();
    if (!s) throw std::runtime_error("accept failed");
    std::array<uint8_t, 4> len;
    if (!(co_await s->recv.read_exact(len))) throw std::runtime_error("no frame");
    Bytes body(base::endian::load_be<uint32_t>(len.data()));
    if (!(co_await s->recv.read_exact(body))) throw std::runtime_error("short frame");
    Bytes whole(len.begin(), len.end());
    whole.insert(whole.end(), body.begin(), body.end());
    auto first = frames(whole);
    if (first.size() != 1) throw std::runtime_error("not one frame");
    Bytes out = co_await answer(std::move(first[0]));
    if (!out.empty() && !(co_await s->send.write_all(out))) throw std::runtime_error("write failed");
    (void)s->send.finish();
    auto rest = co_await s->recv.read_to_end(1 << 20);
    co_return rest ? std::move(*rest) : Bytes{1, 2, 3};
  };
}

TEST_F(SyncExchange, BothStoresEndWithEveryEntryAndCountTheExchange) {
  for (auto k : {"a/1", "a/2", "shared"}) alice.insert(entry(1, k));
  for (auto k : {"b/1", "b/2"}) bob.insert(entry(2, k));
  bob.insert(entry(1, "shared", 2000));  // newer at Bob

  auto r = exchange();
  ASSERT_TRUE(r.alice.has_value()) << r.alice.error().debug();
  ASSERT_TRUE(r.bob.has_value()) << r.bob.error().debug();
  const std::vector<std::string> all{"a/1", "a/2", "b/1", "b/2", "shared"};
  EXPECT_EQ(alice.keys(), all);
  EXPECT_EQ(bob.keys(), all);

  EXPECT_EQ(r.alice->namespace_id, ns.id());
  EXPECT_EQ(r.alice->peer, peers.bob_id());
  EXPECT_EQ(r.bob->namespace_id, ns.id());
  EXPECT_EQ(r.bob->peer, peers.alice_id());
  EXPECT_EQ(r.alice->outcome.entries_received, 3u);  // b/1, b/2 and the newer "shared"
  EXPECT_EQ(r.bob->outcome.entries_received, 2u);    // a/1, a/2
  EXPECT_EQ(r.alice->outcome.entries_sent, r.bob->outcome.entries_received);
  EXPECT_EQ(r.bob->outcome.entries_sent, r.alice->outcome.entries_received);
  EXPECT_GE(r.alice->timings.process.count(), 0);
  EXPECT_GE(r.bob->timings.process.count(), 0);

  EXPECT_EQ(get(alice.counters.sync_via_connect_success), 1u);
  EXPECT_EQ(get(alice.counters.sync_via_connect_failure), 0u);
  EXPECT_EQ(get(bob.counters.sync_via_accept_success), 1u);
  EXPECT_EQ(get(bob.counters.sync_via_accept_failure), 0u);

  // The accepting side's events carry the span's fields; both sides log their "done" with the counts.
  const std::string span = "accept{peer=" + std::string(peers.alice_id().fmt_short().view()) +
                           " namespace=" + ns.id().fmt_short() + "}: ";
  EXPECT_EQ(sink->count(spdlog::level::debug, span + "done, ok"), 1u);
  EXPECT_EQ(sink->count(spdlog::level::debug, "sent=2 recv=3"), 1u);  // Alice
  EXPECT_EQ(sink->count(spdlog::level::debug, "sent=3 recv=2"), 1u);  // Bob
  EXPECT_EQ(sink->count(spdlog::level::trace, span + "allow request"), 1u);
  EXPECT_EQ(sink->count(spdlog::level::trace, "send init message"), 1u);
  EXPECT_EQ(sink->count(spdlog::level::debug, "connected t_connect="), 1u);
  EXPECT_EQ(sink->count(spdlog::level::debug, "connection established t_connect="), 1u);

  // A second exchange finds nothing to do.
  auto again = exchange();
  ASSERT_TRUE(again.alice.has_value() && again.bob.has_value());
  EXPECT_EQ(again.alice->outcome.entries_received + again.bob->outcome.entries_received, 0u);
}

// A write during an exchange: an entry reaches Bob, then Alice deletes its prefix. The next exchange leaves both
// with the marker alone (the entry used to come back to Alice while the marker removed it at Bob).
TEST_F(SyncExchange, APrefixDeletedAfterItsEntryCrossedSettlesInTheNextExchange) {
  alice.insert(entry(1, "del/x", 1000));
  auto first = exchange();
  ASSERT_TRUE(first.alice.has_value() && first.bob.has_value());
  ASSERT_EQ(bob.keys(), std::vector<std::string>{"del/x"});
  alice.insert(testing::make_marker(ns, testing::author_from_seed(1), "del/", 2000));
  ASSERT_EQ(alice.keys(), std::vector<std::string>{"del/"});
  auto second = exchange();
  ASSERT_TRUE(second.alice.has_value()) << second.alice.error().debug();
  ASSERT_TRUE(second.bob.has_value()) << second.bob.error().debug();
  EXPECT_EQ(alice.keys(), std::vector<std::string>{"del/"});
  EXPECT_EQ(bob.keys(), std::vector<std::string>{"del/"});
  auto third = exchange();
  ASSERT_TRUE(third.alice.has_value() && third.bob.has_value());
  EXPECT_EQ(third.alice->outcome.entries_received + third.bob->outcome.entries_received, 0u);
}

TEST_F(SyncExchange, ARemoteAbortEndsTheDiallerAfterTheClosingSteps) {
  auto r = exchange(testing::reject_all(AbortReason::NotFound));
  ASSERT_FALSE(r.alice.has_value());
  EXPECT_EQ(r.alice.error().kind(), ConnectError::Kind::RemoteAbort);
  EXPECT_EQ(r.alice.error().message(), "Remote peer aborted sync: NotFound");
  EXPECT_EQ(get(alice.counters.sync_via_connect_failure), 1u);
  EXPECT_EQ(get(alice.counters.sync_via_connect_success), 0u);
  ASSERT_FALSE(r.bob.has_value());
  EXPECT_EQ(r.bob.error().kind(), AcceptError::Kind::Abort);
  EXPECT_EQ(get(bob.counters.sync_via_accept_failure), 1u);
  EXPECT_EQ(sink->count(spdlog::level::debug, "reject request reason=NotFound"), 1u);
}

TEST_F(SyncExchange, ARejectSendsExactlyOneAbortFrame) {
  auto [r, got] = bob_against(dialler_writes(frame(codec::Init{ns.id(), ranger::Message{}}), /*finish_first=*/false),
                              testing::reject_all(AbortReason::AlreadySyncing));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 2, 2, 1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AcceptError::Kind::Abort);
  EXPECT_EQ(r.error().namespace_id(), ns.id());
  EXPECT_EQ(r.error().reason(), AbortReason::AlreadySyncing);
}

TEST_F(SyncExchange, NoStreamBeforeTheCloseIsAnOpenErrorAndCountsNothing) {
  auto [r, got] = bob_against([](asio::awaitable<Connection> dial) -> asio::awaitable<Bytes> {
    Connection c = co_await std::move(dial);
    c.close(0, {});
    co_return Bytes{};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AcceptError::Kind::Open);
  EXPECT_EQ(r.error().peer(), peers.alice_id());
  EXPECT_EQ(get(bob.counters.sync_via_accept_success) + get(bob.counters.sync_via_accept_failure), 0u);
  EXPECT_EQ(sink->records().size(), 0u);  // no span, no event
}

// The accepting side's protocol errors: what the scripted dialler sends, and the error's source.
struct BobRow {
  std::string name;
  std::function<Bytes(const NamespaceId&)> sent;
  std::string error;
  bool has_namespace;
};

TEST_F(SyncExchange, TheAcceptingSideRefusesWhatBreaksTheProtocol) {
  // An Init that Bob, empty, answers, so that he reads on.
  alice.insert(entry(1, "a"));
  auto first = alice.h.run(alice.h.handle().sync_initial_message(ns.id()));
  ASSERT_TRUE(first.has_value());
  auto init = [&](const NamespaceId& n) { return frame(codec::Init{n, *first}); };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<BobRow> rows{
      {"finish without data", [](const NamespaceId&) { return Bytes{}; }, "Stream closed before init message", false},
      {"double init", [&](const NamespaceId& n) { return cat(init(n), init(n)); }, "double init message", true},
      {"sync before init", [](const NamespaceId&) { return frame(codec::Sync{ranger::Message{}}); },
       "unexpected sync message before init", false},
      {"abort received", [](const NamespaceId&) { return frame(codec::Abort{AbortReason::NotFound}); },
       "unexpected sync abort message", false},
      {"abort after init", [&](const NamespaceId& n) { return cat(init(n), frame(codec::Abort{})); },
       "unexpected sync abort message", true},
      {"bytes remaining", [&](const NamespaceId& n) { return cat(init(n), Bytes{0, 0}); }, "bytes remaining on stream",
       true},
  };
  uint64_t failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [r, got] = bob_against(dialler_writes(row.sent(ns.id())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AcceptError::Kind::Sync) << r.error().debug();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->to_string(), row.error);
    EXPECT_EQ(r.error().namespace_id().has_value(), row.has_namespace);
    EXPECT_EQ(get(bob.counters.sync_via_accept_failure), ++failures);
    // Bob never answers these with an Abort.
    EXPECT_EQ(std::ranges::find(got, uint8_t{2}) != got.end() && got.size() == 6, false);
  }
  EXPECT_EQ(get(bob.counters.sync_via_accept_success), 0u);
  EXPECT_EQ(sink->count(spdlog::level::debug, "done, failed"), rows.size());
}

TEST_F(SyncExchange, AFailingStepStillFinishesAndDrains) {
  Side closed_bob(ns, /*open=*/false);  // the replica is not open: the step fails
  closed_bob.e_ns = ns.id();
  alice.insert(entry(1, "a"));
  auto r = run(peers.exchange(alice.h.handle(), closed_bob.h.handle(), ns.id(), testing::allow_all(), &alice.counters,
                              &closed_bob.counters, opts(), opts()));
  ASSERT_FALSE(r.bob.has_value());
  EXPECT_EQ(r.bob.error().kind(), AcceptError::Kind::Sync);
  EXPECT_EQ(r.bob.error().cause()->to_string(), "replica not open");
  EXPECT_FALSE(r.bob.error().namespace_id().has_value());
  // Alice saw Bob finish without an answer: the closing steps went through on both sides.
  ASSERT_TRUE(r.alice.has_value()) << r.alice.error().debug();
  EXPECT_EQ(r.alice->outcome.entries_received, 0u);
}

TEST_F(SyncExchange, TheDiallerRefusesAnInitAndAnswersNothingAfterItsLastStep) {
  // Init at the dialler.
  {
    auto [r, rest] = alice_against(acceptor_answers([&](codec::Message) -> asio::awaitable<Bytes> {
      co_return frame(codec::Init{ns.id(), ranger::Message{}});
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectError::Kind::Sync);
    EXPECT_EQ(r.error().cause()->to_string(), "unexpected init message");
    EXPECT_TRUE(rest.empty());
  }
  // Bob's store answers with everything it has; Alice, empty, has no answer: she wrote exactly one frame, Init.
  for (auto k : {"b/1", "b/2"}) bob.insert(entry(2, k));
  for (bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "bytes after the last message" : "no answer");
    Side empty(ns);
    empty.e_ns = ns.id();
    // Bob lets the connection go as soon as he has read Alice's half: his close may reach her before she reads
    // what he sent, which she still reads first.
    actor::SyncHandle bob_h = bob.h.handle();
    auto [r, rest] = alice_against(acceptor_answers([&, bob_h, trailing](codec::Message m) -> asio::awaitable<Bytes> {
      auto& init = std::get<codec::Init>(m);
      auto step = co_await bob_h.sync_process_message(init.namespace_id, std::move(init.message), sync::PeerId{1}, {});
      if (!step) throw std::runtime_error("bob's step failed: " + step.error().to_string());
      if (!step->first) throw std::runtime_error("bob has no answer");
      Bytes out = frame(codec::Sync{std::move(*step->first)});
      if (trailing) out.insert(out.end(), {0, 0, 0, 0});
      co_return out;
    }), opts(), &empty);
    EXPECT_TRUE(rest.empty());  // nothing after Init
    if (!trailing) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->outcome.entries_received, 2u);
      EXPECT_EQ(get(empty.counters.sync_via_connect_success), 1u);
    } else {
      // The read to the end allows nothing more: a Close error, and the counters stay as they were.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ConnectError::Kind::Close);
      EXPECT_EQ(r.error().message(), "Failed to close connection1");
      EXPECT_EQ(get(empty.counters.sync_via_connect_success) + get(empty.counters.sync_via_connect_failure), 0u);
    }
  }
}

// Moves `clock` on by `step`, a step every `pace` of real time while something waits on it, until `done`; the
// time moved on. The first steps may land on a wait that is already ending (a finished write's deadline is torn
// down on its side's executor some time after the peer has the bytes), so the steps are small against the
// deadline and paced, and the caller judges the total: one idle deadline is at least the deadline and less than
// two.
template <class Done>
base::async::Duration time_until(base::async::ManualClock& clock, base::async::Duration step,
                                 std::chrono::milliseconds pace, Done done) {
  base::async::Duration moved{};
  while (!done()) {
    std::this_thread::sleep_for(pace);
    if (clock.sleepers() == 0) continue;
    clock.advance(step);
    moved += step;
  }
  return moved;
}

// A peer that takes the stream and then stalls costs one idle deadline per exchange, not one for the
// conversation and another for the closing steps; and the caller sees the conversation's error, the first one,
// not the closing step's. Both sides, on a manual clock with the default deadline.
TEST_F(SyncExchange, AStalledPeerCostsOneDeadlineAndTheFirstErrorIsTheOneSeen) {
  base::async::ManualClock clock;
  SyncOptions o = opts();
  o.clock = &clock;
  ASSERT_EQ(o.idle_timeout, 60s);
  // The scripted peers keep their connection and stream, reading and writing nothing more, until let go.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto stall = [](std::shared_ptr<std::atomic<bool>> released) -> asio::awaitable<void> {
    while (!released->load()) co_await base::async::steady_clock().sleep(1ms);
  };
  std::vector<base::async::JoinHandle<Bytes>> scripted;
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> released;
    ~LetGo() { released->store(true); }
  } let_go{released};

  // The connecting side against a peer that reads Init and never answers. Once Init is read off the stream,
  // Alice's next wait on the clock is her read of the answer (her writes have room and never wait; the deadline
  // of the one that sent Init may still be on the clock for a moment).
  {
    SCOPED_TRACE("connecting side");
    auto took_init = std::make_shared<std::promise<void>>();
    scripted.push_back(rt->spawn([](asio::awaitable<Connection> accept, std::shared_ptr<std::promise<void>> took_init,
                                 auto stall, std::shared_ptr<std::atomic<bool>> released) -> asio::awaitable<Bytes> {
      Connection c = co_await std::move(accept);
      auto s = co_await c.accept_bi();
      if (!s) throw std::runtime_error("accept failed");
      std::array<uint8_t, 4> len;
      if (!(co_await s->recv.read_exact(len))) throw std::runtime_error("no frame");
      Bytes body(base::endian::load_be<uint32_t>(len.data()));
      if (!(co_await s->recv.read_exact(body))) throw std::runtime_error("short frame");
      took_init->set_value();
      auto stalled = stall(released);
      co_await std::move(stalled);
      co_return Bytes{};
    }(peers.accept_raw(), took_init, stall, released)));
    auto alice_run = rt->spawn(peers.dial_and_sync(alice.h.handle(), ns.id(), &alice.counters, o));
    took_init->get_future().wait();
    const auto waited = time_until(clock, 1s, 2ms, [&] { return alice_run.is_finished(); });
    auto r = run(alice_run.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 120s);
    EXPECT_EQ(r->error().kind(), ConnectError::Kind::Sync) << r->error().debug();
    EXPECT_EQ(r->error().cause()->to_string(), "read timed out after 60000 ms");
    EXPECT_EQ(get(alice.counters.sync_via_connect_failure), 1u);
    EXPECT_EQ(sink->count(spdlog::level::debug, "done, failed"), 1u);
  }

  // The accepting side against a dialler that sends an Init that Bob answers, reads the answer and stalls. Once
  // the answer is read, Bob's next wait on the clock is his read of the next message.
  alice.insert(entry(1, "a"));
  auto first = alice.h.run(alice.h.handle().sync_initial_message(ns.id()));
  ASSERT_TRUE(first.has_value());
  {
    SCOPED_TRACE("accepting side");
    auto took_answer = std::make_shared<std::promise<void>>();
    auto served = rt->spawn(peers.serve_one(bob.h.handle(), testing::allow_all(), &bob.counters, o));
    scripted.push_back(rt->spawn([](asio::awaitable<Connection> dial, Bytes init,
                                 std::shared_ptr<std::promise<void>> took_answer, auto stall,
                                 std::shared_ptr<std::atomic<bool>> released) -> asio::awaitable<Bytes> {
      Connection c = co_await std::move(dial);
      auto s = co_await c.open_bi();
      if (!s) throw std::runtime_error("open failed");
      if (!(co_await s->send.write_all(init))) throw std::runtime_error("write failed");
      std::array<uint8_t, 4> len;
      if (!(co_await s->recv.read_exact(len))) throw std::runtime_error("no answer");
      Bytes body(base::endian::load_be<uint32_t>(len.data()));
      if (!(co_await s->recv.read_exact(body))) throw std::runtime_error("short answer");
      took_answer->set_value();
      auto stalled = stall(released);
      co_await std::move(stalled);
      co_return Bytes{};
    }(peers.dial_raw(), frame(codec::Init{ns.id(), *first}), took_answer, stall, released)));
    took_answer->get_future().wait();
    const auto waited = time_until(clock, 1s, 2ms, [&] { return served.is_finished(); });
    auto r = run(served.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 120s);
    EXPECT_EQ(r->error().kind(), AcceptError::Kind::Sync) << r->error().debug();
    EXPECT_EQ(r->error().cause()->to_string(), "read timed out after 60000 ms");
    EXPECT_EQ(r->error().namespace_id(), ns.id());
    EXPECT_EQ(get(bob.counters.sync_via_accept_failure), 1u);
    EXPECT_EQ(sink->count(spdlog::level::debug, "done, failed"), 2u);
  }
  released->store(true);
  for (auto& s : scripted) (void)run(s.join());
}

TEST_F(SyncExchange, ShortDeadlinesEndEachSideWithASyncOrOpenError) {
  SyncOptions o = opts();
  o.idle_timeout = 20ms;
  // A dialler that connects and never opens a stream.
  {
    auto [r, got] = bob_against(
        [](asio::awaitable<Connection> dial) -> asio::awaitable<Bytes> {
          Connection c = co_await std::move(dial);
          co_await c.closed();
          co_return Bytes{};
        },
        testing::allow_all(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AcceptError::Kind::Open);
    EXPECT_EQ(r.error().cause()->to_string(), "accepting the stream timed out after 20 ms");
  }
  // A dialler that sends an Init that Bob answers, then waits for Bob's end before it finishes its own half.
  alice.insert(entry(1, "a"));
  auto first = alice.h.run(alice.h.handle().sync_initial_message(ns.id()));
  ASSERT_TRUE(first.has_value());
  {
    auto [r, got] = bob_against(dialler_writes(frame(codec::Init{ns.id(), *first}), /*finish_first=*/false),
                                testing::allow_all(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AcceptError::Kind::Sync) << r.error().debug();
    EXPECT_EQ(r.error().cause()->to_string(), "read timed out after 20 ms");
    EXPECT_EQ(r.error().namespace_id(), ns.id());
  }
}

TEST_F(SyncExchange, AnOversizedFrameEndsThatSideAndBothStillFinish) {
  for (int i = 10; i < 30; ++i) alice.insert(entry(1, "a/" + std::to_string(i)));
  SyncOptions small = opts();
  small.receive_cap = 512;  // Init fits; Alice's entries do not
  auto r = exchange(testing::allow_all(), opts(), small);
  ASSERT_FALSE(r.bob.has_value());
  EXPECT_EQ(r.bob.error().kind(), AcceptError::Kind::Sync);
  EXPECT_TRUE(r.bob.error().cause()->to_string().starts_with("received message that is too large: "))
      << r.bob.error().cause()->to_string();
  // Bob finished his half, stopped Alice's and closed. Alice's write of the large message may meet the stop or
  // the close (a Sync error); or it went out first and she read Bob's end, and her closing steps meet the stop
  // (a Close error) or, when her finish reached Bob before he stopped, go through: Bob's transport had taken
  // all she sent. Nothing reached Bob's store.
  if (!r.alice.has_value()) {
    if (r.alice.error().kind() == ConnectError::Kind::Close) {
      ASSERT_NE(r.alice.error().cause(), nullptr);
      EXPECT_EQ(r.alice.error().cause()->to_string(), "peer stopped reading the stream with code 1");
    } else {
      EXPECT_EQ(r.alice.error().kind(), ConnectError::Kind::Sync) << r.alice.error().debug();
    }
  }
  EXPECT_TRUE(bob.keys().empty());
}


}  // namespace
}  // namespace pemu::docs::net
