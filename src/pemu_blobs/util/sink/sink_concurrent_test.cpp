// Tests of the progress sinks: mapping into a borrowed or owned sink, dropping, and a channel's sink failing
// once its receiver is gone.
#include "pemu_blobs/util/sink/sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/testing/async_test_util.hpp"

namespace pemu::blobs::util::sink::sink_tests {

namespace async = base::async;

TEST(Sinks, MapDrainAndChannel) {
  auto rt = async::testing::make_runtime(1);
  auto [tx, rx] = async::channel<std::string>(4);
  ChannelSenderSink<std::string> strings(std::move(tx));
  // Borrowed inner sink.
  WithMap<uint64_t, std::string> borrowed(strings, [](uint64_t v) { return "b" + std::to_string(v); });
  // Owned inner sink, itself a map over the borrowed one.
  WithMap<int, uint64_t> owned(std::make_unique<WithMap<uint64_t, std::string>>(
                                   strings, [](uint64_t v) { return "o" + std::to_string(v); }),
                               [](int v) { return static_cast<uint64_t>(v) * 10; });
  Drain<uint64_t> drain;
  auto go = [&]() -> asio::awaitable<void> {
    auto b = co_await borrowed.send(7);
    EXPECT_TRUE(b.has_value());
    auto o = co_await owned.send(3);
    EXPECT_TRUE(o.has_value());
    auto d = co_await drain.send(99);
    EXPECT_TRUE(d.has_value());
    EXPECT_TRUE(drain.send_now(1).has_value());
  };
  rt->block_on(go());
  std::vector<std::string> got;
  while (auto v = rx.try_recv()) got.push_back(std::move(*v));
  EXPECT_EQ(got, (std::vector<std::string>{"b7", "o30"}));

  // The receiver gone: every send through the chain fails with a broken pipe.
  rx = async::Receiver<std::string>();
  auto after = [&]() -> asio::awaitable<void> {
    auto r = co_await borrowed.send(1);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), api::IoKind::BrokenPipe);
    }
    auto o = co_await owned.send(1);
    EXPECT_FALSE(o.has_value());
  };
  rt->block_on(after());
}

TEST(Sinks, SenderSinksWaitForRoomAndFailOnceTheReceiverIsGone) {
  auto rt = async::testing::make_runtime(2);
  auto progress = async::channel<int>(1);
  async::Sender<int> progress_tx = std::move(progress.first);
  async::Receiver<int> progress_rx = std::move(progress.second);
  ProgressSenderSink<int> borrowed(progress_tx);
  auto owned_ends = async::channel<int>(1);
  async::Receiver<int> owned_rx = std::move(owned_ends.second);
  auto owned = std::make_unique<BoundedSenderSink<int>>(std::move(owned_ends.first));
  // Two sends into a channel of one: the second waits until the first is taken.
  auto fill = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    auto a = co_await borrowed.send(1);
    EXPECT_TRUE(a.has_value());
    auto reader = [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 2; ++k) {
        auto v = co_await progress_rx.recv();
        if (v) got.push_back(*v);
      }
    };
    auto read = rt->spawn(reader());
    auto b = co_await borrowed.send(2);
    EXPECT_TRUE(b.has_value());
    auto joined = co_await read.join();
    EXPECT_TRUE(joined.has_value());
    auto c = co_await owned->send(3);
    EXPECT_TRUE(c.has_value());
    co_return got;
  };
  EXPECT_EQ(rt->block_on(fill()), (std::vector<int>{1, 2}));
  EXPECT_EQ(owned_rx.try_recv().value(), 3);
  // The owning sink's end closes its channel.
  owned.reset();
  EXPECT_FALSE(owned_rx.try_recv().has_value());
  EXPECT_TRUE(owned_rx.is_closed_and_empty());
  // The borrowed sender stays the caller's; with the receiver gone, sends fail with a broken pipe.
  progress_rx = async::Receiver<int>();
  auto after = [&]() -> asio::awaitable<void> {
    auto r = co_await borrowed.send(4);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), api::IoKind::BrokenPipe);
    }
  };
  rt->block_on(after());
  EXPECT_TRUE(static_cast<bool>(progress_tx));
}

}  // namespace pemu::blobs::util::sink::sink_tests
