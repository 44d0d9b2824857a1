// Tests of the entity manager: a full inbox answers busy, restart during an idle shutdown, the pool's reuse and
// bound, soft and drop shutdown, and a duplicate internal shutdown that must not forget the live entity.
#include "pemu_blobs/store/fs/entity_manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/join_set.hpp"
#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/fake_entries.hpp"

namespace pemu::blobs::store::fs {
namespace {

namespace async = base::async;

// A gate that tasks wait on until it opens; opening is sticky.
class Gate {
 public:
  asio::awaitable<void> wait() {
    for (;;) {
      auto n = notify_.notified();
      {
        std::lock_guard l(mu_);
        if (open_) co_return;
      }
      co_await std::move(n);
    }
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    notify_.notify_waiters();
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  async::Notify notify_;
};

// What happened, in order, from any thread.
class Log {
 public:
  void add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool has(const std::string& s) const {
    auto v = lines();
    return std::find(v.begin(), v.end(), s) != v.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

Hash hash_of(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  return Hash(b);
}

struct ManagerFixture {
  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(2);
  blobs::testing::TempDir dir;
  std::shared_ptr<EntityContext> ctx;
  Log log;
  std::shared_ptr<Gate> idle_gate;  // when set, idle shutdowns wait for it
  std::unique_ptr<EntityManager> em;
  async::JoinSet<void> loops{rt->handle()};

  explicit ManagerFixture(EntityManagerOptions options = {}) {
    auto opts = std::make_shared<Options>(Options::make(dir.path()));
    ctx = std::make_shared<EntityContext>(
        EntityContext{opts, real_file_system(), std::make_shared<blobs::testing::FakeEntries>(), {}});
    OnShutdown on_shutdown = [this](EntityState s, ShutdownCause cause) -> asio::awaitable<void> {
      if (cause == ShutdownCause::Idle && idle_gate) co_await idle_gate->wait();
      log.add(std::string("shutdown ") + std::string(debug(cause)) + " " + std::to_string(s.id.bytes()[0]));
    };
    em = std::make_unique<EntityManager>(ctx, std::move(on_shutdown), rt->handle(), options);
  }
  ~ManagerFixture() {
    em.reset();  // every live actor sees its inbox closed
    while (rt->block_on(loops.join_next())) {
    }
  }

  // Routes a task; starts the loop it returns unless told not to.
  void spawn(const Hash& id, EntityTask task, bool start = true) {
    auto loop = rt->block_on(em->spawn(id, std::move(task)));
    if (loop && start) loops.spawn(std::move(*loop));
    if (loop && !start) held.push_back(std::move(*loop));
  }
  void start_held() {
    for (auto& l : held) loops.spawn(std::move(l));
    held.clear();
  }
  // Handles one internal command, starting a restarted loop.
  void tick() {
    auto loop = rt->block_on(em->tick());
    if (loop) loops.spawn(std::move(*loop));
  }
  std::vector<asio::awaitable<void>> held;
};

// A task that records its start (in arrival order), waits for `gate` if given, and records its end.
EntityTask task(Log& log, std::string name, std::shared_ptr<Gate> gate = nullptr) {
  return [&log, name, gate](SpawnArg arg) -> asio::awaitable<void> {
    if (!arg.active()) {
      log.add(name + " " + (arg.kind == SpawnArg::Kind::Busy ? "busy" : "dead"));
      return [](Log&, std::string) -> asio::awaitable<void> { co_return; }(log, name);
    }
    log.add(name + " start");
    return [](Log& log, std::string name, std::shared_ptr<Gate> gate) -> asio::awaitable<void> {
      if (gate) co_await gate->wait();
      log.add(name + " end");
    }(log, name, gate);
  };
}

// A task running `body` on its entity. The box is dropped once called, so the coroutine owns what it uses.
EntityTask sync_task(std::function<void(const SpawnArg&)> body) {
  return [body = std::move(body)](SpawnArg arg) -> asio::awaitable<void> {
    return [](std::function<void(const SpawnArg&)> b, SpawnArg a) -> asio::awaitable<void> {
      b(a);
      co_return;
    }(body, std::move(arg));
  };
}

TEST(EntityManager, The33rdCommandIsBusyAndTheQueuedOnesStartInOrder) {
  ManagerFixture fx;
  const Hash h = hash_of(1);
  for (int i = 0; i < 33; ++i) fx.spawn(h, task(fx.log, "c" + std::to_string(i)), /*start=*/false);
  EXPECT_EQ(fx.log.lines(), std::vector<std::string>{"c32 busy"});
  fx.start_held();
  while (!fx.log.has("shutdown Idle 1")) fx.tick();
  std::vector<std::string> starts;
  for (const auto& l : fx.log.lines())
    if (l.ends_with(" start")) starts.push_back(l);
  ASSERT_EQ(starts.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(starts[i], "c" + std::to_string(i) + " start");
}

TEST(EntityManager, ACommandDuringIdleShutdownRestartsTheSameActorOnAFreshState) {
  ManagerFixture fx;
  fx.idle_gate = std::make_shared<Gate>();
  const Hash h = hash_of(2);
  // The first task leaves a mark in the storage.
  fx.spawn(h, sync_task([&](const SpawnArg& arg) {
             arg.state.handle.replace(WeaveFileStorage{WeaveFileStorage::Absent{}});
             fx.log.add("a");
           }));
  fx.tick();  // the actor's internal Shutdown
  ASSERT_TRUE(fx.em->is_shutting_down(h));
  bool fresh = false;
  fx.spawn(h, sync_task([&](const SpawnArg& arg) {
             fresh = arg.active() && arg.state.handle.read([](const WeaveFileStorage& s) { return s.is_initial(); });
             fx.log.add("b");
           }));
  EXPECT_FALSE(fx.log.has("b"));  // queued while the actor persists
  fx.idle_gate->open();
  fx.tick();  // ShutdownComplete: the inbox holds b, so the actor restarts
  EXPECT_TRUE(fx.em->is_live(h));
  EXPECT_FALSE(fx.em->is_shutting_down(h));
  while (!fx.em->is_shutting_down(h) && fx.em->is_live(h)) fx.tick();
  EXPECT_TRUE(fx.log.has("b"));
  EXPECT_TRUE(fresh);
  fx.tick();
  EXPECT_FALSE(fx.em->is_live(h));
  EXPECT_EQ(fx.em->pooled(), 1u);
}

TEST(EntityManager, IdleActorsArePooledUpToTheBoundAndReusedWithInitialStorage) {
  ManagerFixture fx(EntityManagerOptions{.max_pooled_actors = 2});
  for (int i = 1; i <= 3; ++i)
    fx.spawn(hash_of(i), sync_task([](const SpawnArg& arg) {
               arg.state.handle.replace(WeaveFileStorage{WeaveFileStorage::Absent{}});
             }));
  for (int i = 0; i < 6; ++i) fx.tick();  // three Shutdowns and three ShutdownCompletes
  EXPECT_EQ(fx.em->live(), 0u);
  EXPECT_EQ(fx.em->pooled(), 2u);  // the third was dropped
  bool initial = false;
  Hash seen;
  fx.spawn(hash_of(9), sync_task([&](const SpawnArg& arg) {
             initial = arg.state.handle.read([](const WeaveFileStorage& s) { return s.is_initial(); });
             seen = arg.state.id;
           }));
  EXPECT_EQ(fx.em->pooled(), 1u);
  fx.tick();
  fx.tick();
  EXPECT_TRUE(initial);
  EXPECT_EQ(seen, hash_of(9));
  EXPECT_EQ(fx.em->pooled(), 2u);
}

TEST(EntityManager, SoftShutdownLetsRunningTasksFinishFirst) {
  ManagerFixture fx;
  auto gate = std::make_shared<Gate>();
  fx.spawn(hash_of(3), task(fx.log, "long", gate));
  while (!fx.log.has("long start")) std::this_thread::yield();
  fx.rt->block_on(fx.em->shutdown());
  EXPECT_FALSE(fx.log.has("shutdown Soft 3"));
  gate->open();
  fx.rt->block_on(fx.loops.wait_idle());
  auto lines = fx.log.lines();
  auto end = std::find(lines.begin(), lines.end(), "long end");
  auto soft = std::find(lines.begin(), lines.end(), "shutdown Soft 3");
  ASSERT_NE(end, lines.end());
  ASSERT_NE(soft, lines.end());
  EXPECT_LT(end, soft);
}

// An actor that is idling out has handed its inbox to the manager and reads it no more; commands for its hash
// fill that inbox meanwhile. The manager's shutdown must not wait for room there, whether or not the main actor
// has seen the actor's notice yet; the actor still persists and ends by itself, and the queued commands never run.
TEST(EntityManager, ShutdownDoesNotWaitForTheFullInboxOfAnActorIdlingOut) {
  for (const bool notice_handled : {false, true}) {
    SCOPED_TRACE(notice_handled ? "notice handled" : "notice queued");
    ManagerFixture fx;
    fx.idle_gate = std::make_shared<Gate>();
    const Hash h = hash_of(7);
    fx.spawn(h, task(fx.log, "first"));
    while (fx.em->internal_receiver().is_empty()) std::this_thread::yield();  // the actor's notice
    if (notice_handled) {
      fx.tick();
      ASSERT_TRUE(fx.em->is_shutting_down(h));
    }
    for (int i = 0; i < 32; ++i) fx.spawn(h, task(fx.log, "q" + std::to_string(i)));
    EXPECT_FALSE(fx.log.has("q31 busy"));  // the inbox is full, nothing refused yet
    fx.rt->block_on(fx.em->shutdown());
    fx.idle_gate->open();
    fx.rt->block_on(fx.loops.wait_idle());
    EXPECT_TRUE(fx.log.has("first end"));
    EXPECT_TRUE(fx.log.has("shutdown Idle 7"));
    for (const auto& l : fx.log.lines()) EXPECT_FALSE(l.starts_with("q")) << l;
  }
}

TEST(EntityManager, DroppingTheManagerPersistsAndCancelsUnfinishedTasks) {
  ManagerFixture fx;
  auto gate = std::make_shared<Gate>();  // never opened
  fx.spawn(hash_of(4), task(fx.log, "stuck", gate));
  while (!fx.log.has("stuck start")) std::this_thread::yield();
  fx.em.reset();
  fx.rt->block_on(fx.loops.wait_idle());
  EXPECT_TRUE(fx.log.has("shutdown Drop 4"));
  EXPECT_FALSE(fx.log.has("stuck end"));
}

TEST(EntityManager, ADuplicateInternalShutdownKeepsTheLiveEntity) {
  ManagerFixture fx;
  fx.idle_gate = std::make_shared<Gate>();
  const Hash h = hash_of(5);
  auto gate = std::make_shared<Gate>();
  fx.spawn(h, task(fx.log, "x", gate));
  // A stray Shutdown for the live entity (another actor's inbox): logged, the entity stays.
  auto stray = async::channel<entity_actor::Command>(1);
  fx.rt->block_on(fx.em->internal_sender().send(InternalCommand{InternalShutdown{h, 999, std::move(stray.second)}}));
  fx.tick();
  EXPECT_TRUE(fx.em->is_live(h));
  EXPECT_FALSE(fx.em->is_shutting_down(h));
  gate->open();
  fx.tick();  // the real idle Shutdown
  ASSERT_TRUE(fx.em->is_shutting_down(h));
  // A second Shutdown while it is shutting down: still kept, and it completes normally.
  auto stray2 = async::channel<entity_actor::Command>(1);
  fx.rt->block_on(fx.em->internal_sender().send(InternalCommand{InternalShutdown{h, 1, std::move(stray2.second)}}));
  fx.tick();
  EXPECT_TRUE(fx.em->is_shutting_down(h));
  fx.idle_gate->open();
  fx.tick();
  EXPECT_FALSE(fx.em->is_live(h));
  EXPECT_EQ(fx.em->pooled(), 1u);
  // A command for the hash afterwards runs on one actor.
  fx.spawn(h, task(fx.log, "y"));
  fx.tick();
  fx.tick();
  EXPECT_TRUE(fx.log.has("y end"));
}

}  // namespace
}  // namespace pemu::blobs::store::fs
