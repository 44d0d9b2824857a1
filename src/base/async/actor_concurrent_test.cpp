// Actor mailboxes and calls: replies under load, stopped actors, dropped requests, full mailboxes, streams.
#include "base/async/actor.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace base::async {
namespace {

using testing::make_runtime;

struct Add {
  int x;
  using Reply = int;
};
// counter() has no branch for this request, so the Call dies with its message, and the dropped
// reply sender gives the caller NoReply.
struct Ignore {
  using Reply = int;
};
struct Count {
  int upto;
  using Item = int;
};
using Msg = std::variant<Call<Add>, Call<Ignore>, Stream<Count>>;

// A counter actor: adds to its total and answers with it; drops Ignore requests unanswered; streams counts.
asio::awaitable<void> counter(Mailbox<Msg> box) {
  int total = 0;
  // Each message lives for one pass of the loop. Its destruction drops the reply or item sender it
  // carries, which is what ends a stream after its last item.
  while (auto msg = co_await box.recv()) {
    if (auto* add = std::get_if<Call<Add>>(&*msg)) {
      total += add->request.x;
      add->respond(total);
    } else if (auto* s = std::get_if<Stream<Count>>(&*msg)) {
      // Sending waits for room, so a slow reader holds up every message queued behind this one. A
      // failed send means the reader is gone, and the rest of the count is skipped.
      for (int i = 0; i < s->request.upto; ++i)
        if (!co_await s->items.send(i)) break;
    }
  }
}

TEST(Actor, ManyCallersGetTheirReplies) {
  auto rt = make_runtime();
  auto [addr, box] = mailbox<Msg>(8);
  auto actor = rt->spawn(counter(std::move(box)));
  constexpr int kCallers = 8, kCalls = 200;
  std::vector<JoinHandle<>> callers;
  for (int c = 0; c < kCallers; ++c) {
    // The address is a parameter, not a capture: the coroutine frame keeps its own copy, while
    // captures would die with the temporary lambda.
    callers.push_back(rt->spawn([](Address<Msg> addr) -> asio::awaitable<void> {
      int last = 0;
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await addr.call(Add{1});
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        if (!r) co_return;
        EXPECT_GT(*r, last);  // the total only grows
        last = *r;
      }
    }(addr)));
  }
  for (auto& c : callers) EXPECT_TRUE(rt->block_on(c.join()).has_value());
  // Adding 0 reads the total without changing it. All callers have been joined, so it must be 8 *
  // 200 = 1600.
  EXPECT_EQ(rt->block_on(addr.call(Add{0})).value(), kCallers * kCalls);
  addr = {};  // the last address: the actor stops
  EXPECT_TRUE(rt->block_on(actor.join()).has_value());
}

TEST(Actor, CallsToAStoppedOrSilentActorFailAsValues) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    bool stop_first;
    bool ignore;
    ActorErrorKind expected;
  };
  for (const Case& c : {Case{"mailbox closed", true, false, ActorErrorKind::Stopped},
                        Case{"request dropped unanswered", false, true, ActorErrorKind::NoReply}}) {
    SCOPED_TRACE(c.name);
    auto [addr, box] = mailbox<Msg>(4);
    auto actor = rt->spawn(counter(std::move(box)));
    if (c.stop_first) {
      auto keep = addr;  // the actor stops by being aborted while we still hold an address
      actor.abort();
      // The mailbox lives in the actor's coroutine, so the task must have ended before the address
      // is checked for being stopped.
      rt->block_on(actor.join());
      EXPECT_TRUE(addr.is_stopped());
    }
    auto r = c.ignore ? rt->block_on(addr.call(Ignore{})) : rt->block_on(addr.call(Add{1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.expected);
  }
}

// No runtime is needed, as try_call() never suspends. Nothing reads the box, so the first request
// keeps the only slot filled.
TEST(Actor, TryCallTellsBusyFromStopped) {
  auto [addr, box] = mailbox<Msg>(1);
  auto first = addr.try_call(Add{1});
  ASSERT_TRUE(first.has_value());
  auto busy = addr.try_call(Add{2});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), ActorErrorKind::Busy);
  box = Mailbox<Msg>();  // the actor is gone: its queued request is dropped
  auto stopped = addr.try_call(Add{3});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ActorErrorKind::Stopped);
  EXPECT_EQ(stopped.error().to_string(), "actor stopped");
  EXPECT_EQ(first->try_recv().error().kind(), ChannelErrorKind::Closed);
}

TEST(Actor, StreamedRepliesEndWhenTheActorDropsTheSender) {
  auto rt = make_runtime();
  auto [addr, box] = mailbox<Msg>(4);
  rt->spawn(counter(std::move(box)));
  // With room for 4 of the 50 items, the actor has to wait repeatedly while the loop below drains
  // them.
  auto items = rt->block_on(addr.stream(Count{50}, 4));
  ASSERT_TRUE(items.has_value());
  int expected = 0;
  while (auto v = rt->block_on(items->recv())) EXPECT_EQ(*v, expected++);
  // Catches a stream that ends early, which the loop alone would accept.
  EXPECT_EQ(expected, 50);
}

}  // namespace
}  // namespace base::async
