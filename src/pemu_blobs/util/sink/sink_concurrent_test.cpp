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

}  // namespace pemu::blobs::util::sink::sink_tests
