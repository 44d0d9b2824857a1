// Temp tags across threads and through the store: drops on many threads, explicit temp tags, and batches whose
// scope ends with the client's update stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/store/fs/temp_tags.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::store::fs {
namespace {

using blobs::testing::filled_hash;
namespace async = base::async;
namespace proto = api::proto;
using proto::Scope;

std::vector<HashAndFormat> sorted(std::vector<HashAndFormat> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TempTagsConcurrent, TagsDroppedOnManyThreadsReleaseEveryCount) {
  TempTags table;
  const auto keep = HashAndFormat::raw(filled_hash(9));
  auto kept = table.create(Scope{1}, keep);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<TempTag>> per_thread(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      per_thread[t].push_back(table.create(Scope{1}, HashAndFormat::raw(filled_hash(static_cast<uint8_t>(i % 7)))));
  std::vector<std::thread> threads;
  for (auto& tags : per_thread) threads.emplace_back([&tags] { tags.clear(); });
  // The owner keeps listing while the drops run.
  for (int i = 0; i < 50; ++i) {
    auto listed = table.list();
    EXPECT_NE(std::find(listed.begin(), listed.end(), keep), listed.end());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.list(), std::vector<HashAndFormat>{keep});
}

asio::awaitable<std::vector<HashAndFormat>> list_temp_tags(const FsStore& store) {
  auto ends = async::oneshot<cmd::ApiResult<std::vector<HashAndFormat>>>();
  Command c{cmd::ListTempTags{{}, std::move(ends.first), {}}};  // named: no temporaries in a co_await
  co_await store.send(std::move(c));
  auto r = co_await ends.second.recv();
  if (!r || !*r) co_return std::vector<HashAndFormat>{};
  co_return std::move(**r);
}

asio::awaitable<cmd::ApiResult<HashAndFormat>> create_temp_tag(const FsStore& store, Scope scope,
                                                               HashAndFormat value) {
  auto ends = async::oneshot<cmd::ApiResult<HashAndFormat>>();
  Command c{cmd::CreateTempTag{{scope, value}, std::move(ends.first), {}}};
  co_await store.send(std::move(c));
  auto r = co_await ends.second.recv();
  if (!r) co_return std::unexpected(api::Error::io(IoKind::BrokenPipe, "no answer"));
  co_return std::move(*r);
}

TEST(FsStoreTempTags, BatchScopeHoldsTagsUntilTheClientLetsGo) {
  blobs::testing::TempDir dir;
  auto rt = async::testing::make_runtime(2);
  auto store = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  const auto a = HashAndFormat::raw(filled_hash(1));
  const auto b = HashAndFormat::hash_seq(filled_hash(2));
  const auto g = HashAndFormat::raw(filled_hash(3));

  EXPECT_TRUE(rt->block_on(list_temp_tags(*store)).empty());  // a new store lists none

  auto reply = async::oneshot<cmd::ApiResult<Scope>>();
  auto updates = async::channel<proto::BatchResponse>(4);
  Command batch{cmd::Batch{{}, std::move(reply.first), std::move(updates.second), {}}};
  rt->block_on(store->send(std::move(batch)));
  auto scope = rt->block_on(reply.second.recv());
  ASSERT_TRUE(scope.has_value() && scope->has_value());
  EXPECT_EQ(**scope, Scope{1});

  for (const auto& v : {a, a, b}) {
    auto made = rt->block_on(create_temp_tag(*store, **scope, v));
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, v);
  }
  ASSERT_TRUE(rt->block_on(create_temp_tag(*store, Scope::global(), g)).has_value());
  EXPECT_EQ(sorted(rt->block_on(list_temp_tags(*store))), sorted({a, b, g}));

  // The client releases one hold on `a` and both on `b`; `b` goes, `a` stays.
  for (const auto& v : {a, b}) {
    proto::BatchResponse drop{proto::BatchResponse::Drop{v}};
    auto sent = rt->block_on(updates.first.send(std::move(drop)));
    ASSERT_TRUE(sent.has_value());
  }
  // The batch task takes the releases in its own time: poll the store's answer (no clock involved).
  std::vector<HashAndFormat> listed;
  do {
    listed = sorted(rt->block_on(list_temp_tags(*store)));
  } while (listed != sorted({a, g}));

  // Closing the update stream ends the scope: everything it counted goes at once.
  updates.first.reset();
  rt->block_on(store->wait_idle());
  EXPECT_EQ(rt->block_on(list_temp_tags(*store)), std::vector<HashAndFormat>{g});

  // The next batch gets the next number.
  auto reply2 = async::oneshot<cmd::ApiResult<Scope>>();
  auto updates2 = async::channel<proto::BatchResponse>(1);
  Command batch2{cmd::Batch{{}, std::move(reply2.first), std::move(updates2.second), {}}};
  rt->block_on(store->send(std::move(batch2)));
  auto scope2 = rt->block_on(reply2.second.recv());
  ASSERT_TRUE(scope2.has_value() && scope2->has_value());
  EXPECT_EQ(**scope2, Scope{2});
  // A batch still open when the store shuts down ends once its client lets go.
  updates2.first.reset();
  EXPECT_TRUE(rt->block_on(store->shutdown()).has_value());
}

TEST(FsStoreTempTags, BatchWhoseClientIsGoneStillEndsItsScope) {
  blobs::testing::TempDir dir;
  auto rt = async::testing::make_runtime(2);
  auto store = FsStore::load_blocking(dir.path());
  ASSERT_TRUE(store.has_value());
  auto reply = async::oneshot<cmd::ApiResult<Scope>>();
  auto updates = async::channel<proto::BatchResponse>(1);
  reply.second.reset();  // the scope number cannot be delivered
  Command batch{cmd::Batch{{}, std::move(reply.first), std::move(updates.second), {}}};
  rt->block_on(store->send(std::move(batch)));
  // The batch ends although its update stream is still open: the store becomes idle.
  rt->block_on(store->wait_idle());
  EXPECT_TRUE(updates.first.is_closed());
  ASSERT_TRUE(rt->block_on(create_temp_tag(*store, Scope{1}, HashAndFormat::raw(filled_hash(4)))).has_value());
  EXPECT_EQ(rt->block_on(list_temp_tags(*store)), std::vector<HashAndFormat>{HashAndFormat::raw(filled_hash(4))});
}

}  // namespace
}  // namespace pemu::blobs::store::fs
