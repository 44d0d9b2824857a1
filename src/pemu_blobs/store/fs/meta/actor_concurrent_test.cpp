// The metadata actor's run loop: batch sizes and ends, turn numbers, answers only after commit, a failed commit,
// an inconsistent update among good writes, shutdown and the handle's errors after the end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "pemu_blobs/testing/log_lines.hpp"
#include "pemu_blobs/testing/meta_commands.hpp"
#include "pemu_blobs/testing/meta_harness.hpp"
#include "vorn/testing/fault_backend.hpp"

namespace pemu::blobs::store::fs::meta {
namespace {

using namespace pemu::blobs::testing;
using base::async::ManualClock;

constexpr const char* kTarget = "pemu_blobs::store::fs::meta";

// A clock that moves on by `step` every time it is read: a batch sees its time run out after a fixed number of
// commands. Sleeps and calls go to a manual clock that never moves.
class StepClock final : public base::async::Clock {
 public:
  explicit StepClock(base::async::Duration step) : step_(step) {}
  base::async::TimePoint now() const override { return inner_.now() + step_ * reads_.fetch_add(1); }
  asio::awaitable<void> sleep_until(base::async::TimePoint d) override { return inner_.sleep_until(d); }
  TimerId call_at(base::async::TimePoint d, std::move_only_function<void()> f) override {
    return inner_.call_at(d, std::move(f));
  }
  void cancel_call(TimerId id) override { inner_.cancel_call(id); }

 private:
  ManualClock inner_;
  base::async::Duration step_;
  mutable std::atomic<int64_t> reads_{0};
};

// "batch <op> ended after <n> commands" events, as "<op>:<n>".
std::vector<std::string> batches(const LogLines& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.at(spdlog::level::debug)) {
    const std::string_view prefix = "batch ";
    if (!line.starts_with(prefix)) continue;
    const size_t sp = line.find(' ', prefix.size());
    const std::string op = line.substr(prefix.size(), sp - prefix.size());
    const size_t after = line.find("after ") + 6;
    out.push_back(op + ":" + line.substr(after, line.find(' ', after) - after));
  }
  return out;
}

EntryState owned(uint64_t n) { return EntryState::complete(OwnedData{n}, OwnedOutboard{}); }

template <class T>
void expect_ok(MetaHarness& h, Answer<std::expected<T, ActorError>>& rx) {
  auto r = h.run(rx.recv());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().to_string();
}

TEST(MetaRunLoop, QueuedSetsCommitInBatchesOfTheLimit) {
  LogLines logs(kTarget);
  ManualClock clock;  // never moves: only the count ends the batch, however slowly the commands run
  MetaHarness h(2000, BatchOptions{}, ActorEnv{.clock = &clock});
  ASSERT_TRUE(h.open().has_value());
  std::vector<Answer<ActorResult>> answers;
  for (uint32_t i = 0; i < 1001; ++i) {
    auto [cmd, rx] = set_cmd(hash_of(i), owned(i));
    h.queue(std::move(cmd));
    answers.push_back(std::move(rx));
  }
  h.start();
  for (auto& rx : answers) expect_ok(h, rx);
  EXPECT_EQ(batches(logs), (std::vector<std::string>{"w1:1000", "w2:1"}));
}

TEST(MetaRunLoop, QueuedGetsShareReadBatchesOfTheLimit) {
  ManualClock clock;  // never moves: only the count ends the batch
  MetaHarness h(20000, BatchOptions{}, ActorEnv{.clock = &clock});
  ASSERT_TRUE(h.open().has_value());
  h.start();
  ASSERT_TRUE(h.run(h.db().set(hash_of(7), owned(7))).has_value());
  LogLines logs(kTarget);
  std::vector<Answer<GetResult>> answers;
  for (uint32_t i = 0; i < 10001; ++i) {
    auto [cmd, rx] = get_cmd(hash_of(i % 2 ? 7 : 8));
    answers.push_back(std::move(rx));
    h.queue(std::move(cmd));
  }
  h.queue(sync_cmd().first);  // ends the last read batch at once
  for (uint32_t i = 0; i < answers.size(); ++i) {
    auto r = h.run(answers[i].recv());
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(r->value(), i % 2 ? std::optional<EntryState>(owned(7)) : std::nullopt);
  }
  // Turn 1 was the Set's write batch; a read batch whose time never runs out waits for more reads.
  auto b = batches(logs);
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0], "r2:10000");
  EXPECT_EQ(b[1], "r3:1");
}

TEST(MetaRunLoop, BatchesEndAtCommandsOfAnotherFamily) {
  struct Case {
    const char* name;
    std::vector<char> commands;  // g get, s set, y sync
    std::vector<std::string> batches;
    std::string ops;  // the "tx" span of every command, the final shutdown included
  };
  const Case cases[] = {
      {"a write ends a read batch; reads join a write batch", {'g', 's', 'g'}, {"r1:1", "w2:2"}, "r1 w2 w2 t3 "},
      {"a top-level command ends a write batch", {'s', 'y', 's'}, {"w1:1", "w3:1"}, "w1 t2 w3 t4 "},
      {"turns count over every kind", {'g', 's', 'y', 'g'}, {"r1:1", "w2:1", "r4:1"}, "r1 w2 t3 r4 t5 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs(kTarget);
    MetaHarness h;
    ASSERT_TRUE(h.open().has_value());
    std::vector<std::move_only_function<void()>> waits;
    uint32_t n = 0;
    for (char k : c.commands) {
      if (k == 'g') {
        auto p = std::make_shared<std::pair<Command, Answer<GetResult>>>(get_cmd(hash_of(n)));
        h.queue(std::move(p->first));
        waits.push_back([&h, p] { ASSERT_TRUE(h.run(p->second.recv()).has_value()); });
      } else if (k == 's') {
        auto p = std::make_shared<std::pair<Command, Answer<ActorResult>>>(set_cmd(hash_of(n++), owned(1)));
        h.queue(std::move(p->first));
        waits.push_back([&h, p] { expect_ok(h, p->second); });
      } else {
        auto p = std::make_shared<std::pair<Command, Answer<ApiResult<void>>>>(sync_cmd());
        h.queue(std::move(p->first));
        waits.push_back([&h, p] { ASSERT_TRUE(h.run(p->second.recv()).has_value()); });
      }
    }
    h.start();
    for (auto& w : waits) w();
    ASSERT_TRUE(h.run(h.db().shutdown()).has_value());
    EXPECT_EQ(batches(logs), c.batches);
    // Every command ran inside its turn's "tx" span.
    const auto trace = logs.at(spdlog::level::trace);
    std::string ops;
    for (const auto& line : trace)
      if (line.starts_with("tx{op=")) ops += line.substr(6, line.find('}') - 6) + " ";
    EXPECT_EQ(ops, c.ops);
  }
}

TEST(MetaRunLoop, TheTimerEndsAWriteBatch) {
  LogLines logs(kTarget);
  StepClock clock(std::chrono::milliseconds(100));
  MetaHarness h(100, BatchOptions{}, ActorEnv{.clock = &clock});
  ASSERT_TRUE(h.open().has_value());
  std::vector<Answer<ActorResult>> answers;
  for (uint32_t i = 0; i < 20; ++i) {
    auto [cmd, rx] = set_cmd(hash_of(i), owned(i));
    h.queue(std::move(cmd));
    answers.push_back(std::move(rx));
  }
  h.start();
  for (auto& rx : answers) expect_ok(h, rx);
  // 500 ms a batch, 100 ms a command: the first command always runs, the sixth finds the time up.
  EXPECT_EQ(batches(logs), (std::vector<std::string>{"w1:5", "w2:5", "w3:5", "w4:5"}));
}

TEST(MetaRunLoop, TheTimerEndsAReadBatchThatWaits) {
  LogLines logs(kTarget);
  ManualClock clock;
  MetaHarness h(100, BatchOptions{}, ActorEnv{.clock = &clock});
  ASSERT_TRUE(h.open().has_value());
  h.start();
  ASSERT_TRUE(h.run(h.db().get(hash_of(1))).has_value());  // r1, now waiting for more reads
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  while (batches(logs).empty()) std::this_thread::yield();
  ASSERT_TRUE(h.run(h.db().get(hash_of(2))).has_value());
  ASSERT_TRUE(h.run(h.db().sync()).has_value());
  EXPECT_EQ(batches(logs), (std::vector<std::string>{"r1:1", "r2:1"}));
}

TEST(MetaRunLoop, WritesAreAnsweredAfterTheirCommitAndReadsInTheBatchSeeThem) {
  MetaHarness h;
  ASSERT_TRUE(h.open().has_value());
  const Hash k = hash_of(5);
  auto s = set_cmd(k, owned(5));
  auto g1 = get_cmd(k);
  auto d = delete_cmd({k}, true);
  auto g2 = get_cmd(k);
  auto y = sync_cmd();
  for (auto* c : {&s.first, &g1.first, &d.first, &g2.first, &y.first}) h.queue(std::move(*c));
  h.start();
  expect_ok(h, s.second);
  auto r1 = h.run(g1.second.recv());
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(**r1, owned(5));
  ASSERT_TRUE(h.run(d.second.recv()).has_value());
  auto r2 = h.run(g2.second.recv());
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(**r2, std::nullopt);
  ASSERT_TRUE(h.run(y.second.recv()).has_value());
  // A lone write is committed and answered at once, and a snapshot taken after its answer shows it.
  ASSERT_TRUE(h.run(h.db().set(k, owned(6))).has_value());
  auto snap = h.run(h.db().snapshot());
  ASSERT_TRUE(snap.has_value());
  auto row = (*snap)->blobs.get(k);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->value(), strip(owned(6)));
}

TEST(MetaRunLoop, AFailedCommitFailsEveryCommandOfItsBatchAndRemovesNoFile) {
  LogLines logs(kTarget);
  MetaHarness h;
  auto disk = std::make_shared<vorn::testing::CrashBackend>();
  auto faults = std::make_unique<vorn::testing::FaultyBackend>(disk);
  auto* fault = faults.get();
  ASSERT_TRUE(h.open(std::move(faults)).has_value());
  h.start();
  const Hash p = hash_of(1);
  ASSERT_TRUE(h.run(h.db().set(p, EntryState::partial(10))).has_value());
  for (auto k : kAllFileKinds) std::ofstream(file_path(h.paths(), p, k)) << "x";

  // Every later sync of the file fails: the next commit cannot become durable.
  fault->fail_nth(vorn::testing::FaultOp::Sync, 1, true);
  auto a = set_cmd(hash_of(2), owned(2));
  auto del = delete_cmd({p}, true);
  auto b = set_cmd(hash_of(3), owned(3));
  auto g = get_cmd(p);
  h.queue(std::move(a.first));
  h.queue(std::move(del.first));
  h.queue(std::move(b.first));
  h.queue(std::move(g.first));
  for (auto* rx : {&a.second, &b.second}) {
    auto r = h.run(rx->recv());
    ASSERT_TRUE(r.has_value()) << "a closed reply channel instead of the error";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ActorErrorKind::Commit);
  }
  auto rd = h.run(del.second.recv());
  ASSERT_TRUE(rd.has_value());
  ASSERT_FALSE(rd->has_value());
  EXPECT_TRUE(rd->error().io_error().to_string().starts_with("commit error")) << rd->error().io_error().to_string();
  // The read of the failed batch saw the uncommitted delete; it gets the error too.
  auto rg = h.run(g.second.recv());
  ASSERT_TRUE(rg.has_value());
  EXPECT_FALSE(rg->has_value());
  for (auto k : kAllFileKinds) EXPECT_TRUE(std::filesystem::exists(file_path(h.paths(), p, k))) << debug(k);
  EXPECT_EQ(logs.at(spdlog::level::err).size(), 1u);

  // The actor goes on: later writes get an error, not a closed channel.
  auto later = h.run(h.db().set(hash_of(4), owned(4)));
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().to_string(), "receive update");
  EXPECT_NE(later.error().to_string(), "send update");
}

TEST(MetaRunLoop, AnInconsistentUpdateAmongGoodSetsFailsAlone) {
  LogLines logs(kTarget);
  MetaHarness h;
  ASSERT_TRUE(h.open().has_value());
  // All queued before the actor starts, so that they meet in one batch however slowly this thread runs.
  const Hash u = hash_of(9);
  auto first = set_cmd(u, EntryState::partial(100));
  auto a = set_cmd(hash_of(1), owned(1));
  auto bad = update_cmd(u, EntryState::partial(200));
  auto b = set_cmd(hash_of(2), owned(2));
  auto y = sync_cmd();
  for (auto* c : {&first.first, &a.first, &bad.first, &b.first, &y.first}) h.queue(std::move(*c));
  h.start();
  expect_ok(h, first.second);
  expect_ok(h, a.second);
  auto r = h.run(bad.second.recv());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(), "inconsistent database state: validated size mismatch 100 200");
  expect_ok(h, b.second);
  ASSERT_TRUE(h.run(y.second.recv()).has_value());
  EXPECT_EQ(batches(logs).back(), "w1:4");
  EXPECT_EQ(h.run(h.db().get(hash_of(1))).value(), owned(1));
  EXPECT_EQ(h.run(h.db().get(hash_of(2))).value(), owned(2));
  EXPECT_EQ(h.run(h.db().get(u)).value(), EntryState::partial(100));
}

TEST(MetaRunLoop, ShutdownDropsQueuedCommandsAndTheHandleFailsAfterwards) {
  LogLines logs(kTarget);
  MetaHarness h;
  ASSERT_TRUE(h.open().has_value());
  auto down = shutdown_cmd();
  auto s = set_cmd(hash_of(1), owned(1));
  auto g = get_cmd(hash_of(1));
  h.queue(std::move(down.first));
  h.queue(std::move(s.first));
  h.queue(std::move(g.first));
  h.start();
  auto r = h.run(down.second.recv());
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The answer came after the close.
  const auto debug = logs.at(spdlog::level::debug);
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2], "closing database");
  EXPECT_EQ(debug.back(), "database closed");
  h.join();
  EXPECT_FALSE(h.run(s.second.recv()).has_value());
  EXPECT_FALSE(h.run(g.second.recv()).has_value());

  EXPECT_EQ(h.run(h.db().get(hash_of(1))).error().message(), "send get");
  EXPECT_EQ(h.run(h.db().set(hash_of(1), owned(1))).error().message(), "send update");
  EXPECT_EQ(h.run(h.db().update(hash_of(1), owned(1))).error().message(), "send update");
  EXPECT_EQ(h.run(h.db().snapshot()).error().message(), "send snapshot");
  EXPECT_EQ(h.run(h.db().send(sync_cmd().first)).error().message(), "actor down");
}

TEST(MetaRunLoop, DroppingEveryHandleCommitsTheOpenBatchFirst) {
  std::filesystem::path path;
  MetaHarness h(2000);
  ASSERT_TRUE(h.open().has_value());
  for (uint32_t i = 0; i < 50; ++i) h.queue(set_cmd(hash_of(i), owned(i)).first);  // nobody waits for these
  h.drop_db();
  h.start();
  h.join();
  auto [db2, rx2] = command_channel();
  auto [del, prot] = DeleteSet::pair(h.paths());
  auto again = Actor::create(h.db_path(), std::move(rx2), del, {});
  ASSERT_TRUE(again.has_value());
  auto task = h.runtime().spawn(Actor::run(std::move(*again)));
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(h.run(db2.get(hash_of(i))).value(), owned(i));
  ASSERT_TRUE(h.run(db2.shutdown()).has_value());
  (void)h.run(task.join());
}

}  // namespace
}  // namespace pemu::blobs::store::fs::meta
