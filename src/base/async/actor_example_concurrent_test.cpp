// The actor pattern for components: a handle over a mailbox, state owned by the actor coroutine, one-shot
// replies, a periodic flush on an injected clock (a receive under a deadline), file work on the blocking pool,
// ordered shutdown, stop on the last handle's drop, and a typed task result.
#include "base/async/actor.hpp"
#include "base/async/blocking.hpp"
#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/async/watch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace base::async {
namespace {

// --- the component's messages
struct Put {
  std::string key;
  int value;
  using Reply = std::monostate;
};
struct Get {
  std::string key;
  using Reply = std::optional<int>;
};
struct Shutdown {
  using Reply = std::monostate;  // answered after the final flush
};
using KvMsg = std::variant<Call<Put>, Call<Get>, Call<Shutdown>>;

// Where the actor writes out its state; `flushed` publishes the number of flushes so far.
struct Journal {
  Journal() : Journal(watch<std::size_t>(0)) {}
  explicit Journal(std::pair<WatchSender<std::size_t>, WatchReceiver<std::size_t>> w)
      : flushed(std::move(w.first)), observer(std::move(w.second)) {}

  std::vector<std::map<std::string, int>> flushes;  // written by the actor only, read after `flushed` changes
  WatchSender<std::size_t> flushed;
  WatchReceiver<std::size_t> observer;
};

// Writes one snapshot out: file work, so it runs on the blocking pool.
asio::awaitable<void> write_out(std::shared_ptr<Journal> journal, std::map<std::string, int> snapshot) {
  auto write = [journal, snapshot = std::move(snapshot)]() mutable {
    journal->flushes.push_back(std::move(snapshot));
    journal->flushed.send_replace(journal->flushes.size());
  };
  auto written = co_await spawn_blocking(std::move(write));
  if (!written) ADD_FAILURE() << written.error().to_string();
}

// --- the actor: owns `data`; nobody else touches it. Ends with the number of values it held.
asio::awaitable<std::size_t> kv_actor(Mailbox<KvMsg> box, Clock& clock, std::shared_ptr<Journal> journal) {
  std::map<std::string, int> data;
  bool dirty = false;
  // The write is built before its co_await: GCC 12 mishandles non-trivial temporaries inside one.
  auto flush = [&]() -> asio::awaitable<void> {
    auto write = write_out(journal, data);
    dirty = false;
    return write;
  };
  TimePoint next_flush = clock.now() + std::chrono::milliseconds(500);
  for (;;) {
    // A message, or the flush deadline first. A message taken as the deadline passes is kept, not lost.
    auto msg = co_await timeout_at(clock, next_flush, box.recv());
    if (!msg) {
      if (dirty) co_await flush();
      next_flush += std::chrono::milliseconds(500);
      continue;
    }
    if (!*msg) break;  // every handle is gone and the mailbox is drained
    if (auto* put = std::get_if<Call<Put>>(&**msg)) {
      data[put->request.key] = put->request.value;
      dirty = true;
      put->respond({});
    } else if (auto* get = std::get_if<Call<Get>>(&**msg)) {
      auto it = data.find(get->request.key);
      get->respond(it == data.end() ? std::nullopt : std::optional<int>(it->second));
    } else if (auto* stop = std::get_if<Call<Shutdown>>(&**msg)) {
      box.close();  // refuse new work; what is queued is still served below
      while (auto rest = box.try_recv())
        if (auto* put = std::get_if<Call<Put>>(&*rest)) {
          data[put->request.key] = put->request.value;
          dirty = true;
          put->respond({});
        }
      if (dirty) co_await flush();
      stop->respond({});
      co_return data.size();
    }
  }
  if (dirty) co_await flush();  // dropped without shutdown: still write what is pending
  co_return data.size();
}

// --- the handle: cheap to copy, holds only the address
class KvStore {
 public:
  static KvStore spawn(Runtime& rt, Clock& clock, std::shared_ptr<Journal> journal,
                       JoinHandle<std::size_t>* task = nullptr) {
    auto [addr, box] = mailbox<KvMsg>(16);
    auto h = rt.spawn(kv_actor(std::move(box), clock, std::move(journal)));
    if (task) *task = std::move(h);
    return KvStore(std::move(addr));
  }

  asio::awaitable<std::expected<void, ActorError>> put(std::string key, int value) {
    // Requests are built before the co_await: GCC 12 mishandles non-trivial temporaries inside it.
    Put req{std::move(key), value};
    auto r = co_await addr_.call(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, ActorError>{};
  }
  asio::awaitable<std::expected<std::optional<int>, ActorError>> get(std::string key) {
    Get req{std::move(key)};
    co_return co_await addr_.call(std::move(req));
  }
  asio::awaitable<std::expected<void, ActorError>> shutdown() {
    auto r = co_await addr_.call(Shutdown{});
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, ActorError>{};
  }

 private:
  explicit KvStore(Address<KvMsg> a) : addr_(std::move(a)) {}
  Address<KvMsg> addr_;
};

TEST(ActorExample, RepliesFlushesOnTheClockAndShutsDownInOrder) {
  auto rt = testing::make_runtime();
  ManualClock clock;
  auto journal = std::make_shared<Journal>();
  JoinHandle<std::size_t> task;
  auto kv = KvStore::spawn(*rt, clock, journal, &task);
  auto copy = kv;  // handles are cheap copies of one actor

  ASSERT_TRUE(rt->block_on(kv.put("a", 1)).has_value());
  ASSERT_TRUE(rt->block_on(copy.put("b", 2)).has_value());
  EXPECT_EQ(rt->block_on(kv.get("a")).value(), 1);
  EXPECT_EQ(rt->block_on(copy.get("zz")).value(), std::nullopt);

  EXPECT_TRUE(journal->flushes.empty());  // nothing is written before the tick
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(rt->block_on(journal->observer.changed()).has_value());
  ASSERT_EQ(journal->flushes.size(), 1u);
  EXPECT_EQ(journal->flushes[0], (std::map<std::string, int>{{"a", 1}, {"b", 2}}));

  ASSERT_TRUE(rt->block_on(kv.put("c", 3)).has_value());
  ASSERT_TRUE(rt->block_on(kv.shutdown()).has_value());  // answered after the final flush
  ASSERT_EQ(journal->flushes.size(), 2u);
  EXPECT_EQ(journal->flushes[1].at("c"), 3);
  EXPECT_EQ(rt->block_on(task.join()).value(), 3u);  // the actor's own result: the values it held

  auto late = rt->block_on(copy.put("d", 4));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ActorErrorKind::Stopped);
}

TEST(ActorExample, DroppingTheLastHandleStopsTheActorAfterAFinalFlush) {
  auto rt = testing::make_runtime();
  ManualClock clock;
  auto journal = std::make_shared<Journal>();
  JoinHandle<std::size_t> task;
  {
    auto kv = KvStore::spawn(*rt, clock, journal, &task);
    auto copy = kv;
    ASSERT_TRUE(rt->block_on(copy.put("x", 9)).has_value());
  }  // both handles gone
  EXPECT_EQ(rt->block_on(task.join()).value(), 1u);
  ASSERT_EQ(journal->flushes.size(), 1u);
  EXPECT_EQ(journal->flushes[0].at("x"), 9);
}

}  // namespace
}  // namespace base::async
