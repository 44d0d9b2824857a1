// Waiting for an endpoint's connections to end within a bound: an endpoint whose connections never end is
// stopped with an error line instead of holding its closer for good.
#include "pemu/quic/backend.hpp"
#include "pemu/testing/log_capture.hpp"

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace pemu::quic {
namespace {

using namespace std::chrono_literals;

// An endpoint backend whose connection count never drops (or is zero from the start).
class CountedBackend final : public EndpointBackend {
 public:
  explicit CountedBackend(std::size_t open) : open_(open) {}
  RemoteId id() const override { return {}; }
  std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect(const RemoteId&, std::vector<Bytes>,
                                                                          const TransportSettings*) override {
    return std::unexpected(ConnectError(ConnectError::EndpointStopping));
  }
  asio::awaitable<std::unique_ptr<IncomingBackend>> accept() override { co_return nullptr; }
  void set_alpns(std::vector<Bytes>) override {}
  void close(VarInt, std::span<const std::uint8_t>) override {}
  asio::awaitable<void> wait_idle() override {
    if (open_ == 0) co_return;
    // Until cancelled: a connection that never ends.
    for (;;) co_await base::async::steady_clock().sleep(std::chrono::hours(1));
  }
  std::size_t open_connections() const override { return open_; }
  void abort() override { ++aborts; }
  std::atomic<int> aborts{0};

 private:
  std::size_t open_;
};

TEST(EndpointClose, AConnectionThatNeverEndsIsAbortedAfterTheBound) {
  struct Case {
    const char* what;
    std::size_t open;
    bool idle;   // what the wait gives
    int aborts;  // calls of abort
    std::size_t error_lines;
  };
  const Case cases[] = {
      {"an idle endpoint", 0, true, 0, 0},
      {"a connection that never ends", 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = base::async::testing::make_runtime(2);
    base::async::ManualClock clock;
    testing::LogCapture logs({"pemu::endpoint"});
    auto backend = std::make_shared<CountedBackend>(c.open);
    const Endpoint ep(backend);
    std::promise<bool> result;
    auto done = result.get_future();
    auto task = rt->handle().spawn([](Endpoint ep, base::async::ManualClock& clock, std::promise<bool>& out) -> asio::awaitable<void> {
      const bool idle = co_await ep.wait_idle_within(clock, 5s);
      out.set_value(idle);
    }(ep, clock, result));
    // Time moves only here, a second at a time, until the wait has given its answer.
    while (done.wait_for(10ms) != std::future_status::ready) clock.advance(1s);
    EXPECT_EQ(done.get(), c.idle);
    EXPECT_EQ(backend->aborts.load(), c.aborts);
    EXPECT_EQ(logs.count("aborting them", spdlog::level::err), c.error_lines);
  }
}

}  // namespace
}  // namespace pemu::quic
