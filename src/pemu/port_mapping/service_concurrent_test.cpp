// The service task over scripted protocols on a manual clock: mapping on the first port, renewal at half the
// lease through the live protocol with its public port, fallback to the next protocol, deactivation, a changed
// port, a procure while mapped, a protocol that stops answering, and removal when the last client copy goes.
#include "pemu/port_mapping/client.hpp"
#include "pemu/port_mapping/service.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pemu::port_mapping {
namespace {

using namespace std::chrono_literals;
using External = std::optional<pemu_base::SocketAddr>;

pemu_base::SocketAddr ext_addr(std::uint16_t port) { return pemu_base::SocketAddr::v4_of({198, 18, 200, 1}, port); }

// A protocol that answers from a script and records every call as "map <local> <external>" or "unmap <local>".
class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend(std::string name, base::async::Duration lease) : name_(std::move(name)), lease_(lease) {}
  std::string_view name() const override { return name_; }

  std::expected<Mapping, PortMappingError> map(std::uint16_t local_port, std::uint16_t external_port) override {
    std::unique_lock l(mu_);
    calls_.push_back("map " + std::to_string(local_port) + " " + std::to_string(external_port));
    cv_.notify_all();
    // A router that stops answering: the call returns only when the test lets it.
    cv_.wait(l, [&] { return !hang_; });
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(PortMappingError(PortMappingError::NoGateway));
    }
    const std::uint16_t port = external_port ? external_port : static_cast<std::uint16_t>(local_port + 10000);
    return Mapping{ext_addr(port), local_port, lease_};
  }
  void unmap(const Mapping& m) override {
    std::lock_guard l(mu_);
    calls_.push_back("unmap " + std::to_string(m.local_port));
    cv_.notify_all();
  }

  void hang(bool on) {
    std::lock_guard l(mu_);
    hang_ = on;
    cv_.notify_all();
  }
  void fail_next(int n) {
    std::lock_guard l(mu_);
    failures_ = n;
  }
  // Blocks until `n` calls were made (bounded against a lost service, not a timing check); the calls so far.
  std::vector<std::string> calls_after(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::string name_;
  base::async::Duration lease_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
  int failures_ = 0;                // guarded by mu_
  bool hang_ = false;               // guarded by mu_
};

using Calls = std::vector<std::string>;

struct ServiceFixture {
  base::async::ManualClock clock;  // outlives the run time, whose tasks may sleep on it
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::shared_ptr<ScriptedBackend> first = std::make_shared<ScriptedBackend>("first", 600s);
  std::shared_ptr<ScriptedBackend> second = std::make_shared<ScriptedBackend>("second", 100s);
  std::optional<Client> client;
  base::async::WatchReceiver<External> watch;

  explicit ServiceFixture(base::async::Duration call_bound = 30s) {
    client = create_client_with(rt->handle(), ServiceOptions{{first, second}, &clock, call_bound});
    watch = client->watch_external_address();
  }

  // Waits for the external address to become `want` (bounded against a lost service).
  External await_external(External want) {
    auto until = [](base::async::WatchReceiver<External> w, External want) -> asio::awaitable<External> {
      for (;;) {
        {
          auto v = w.borrow_and_update();
          if (*v == want) co_return *v;
        }
        auto changed = w.changed();
        auto r = co_await std::move(changed);
        if (!r) co_return w.borrow()->value_or(pemu_base::SocketAddr{});
      }
    };
    auto bounded = [&until](base::async::WatchReceiver<External> w, External want) -> asio::awaitable<External> {
      auto op = until(std::move(w), want);
      auto waiting = base::async::timeout(base::async::steady_clock(), 30s, std::move(op));
      auto r = co_await std::move(waiting);
      co_return r ? *r : External{};
    };
    return rt->block_on(bounded(watch, want));
  }
};

TEST(PortMappingService, MapsRenewsAtHalfTheLeaseThroughTheLiveProtocolAndIgnoresProcureWhileMapped) {
  ServiceFixture f;
  f.client->procure_mapping();  // no port known yet: nothing to map
  f.client->update_local_port(4000);
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0"}));
  // Parked on its renewal deadline.
  f.clock.wait_for_sleepers(1);
  f.client->procure_mapping();  // a live mapping: nothing to do
  f.clock.advance(299s);        // short of half the 600 s lease
  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0"}));
  f.clock.advance(1s);
  // Renewed through the same protocol, asking for the same public port.
  EXPECT_EQ(f.first->calls_after(2), (Calls{"map 4000 0", "map 4000 14000"}));
  f.clock.wait_for_sleepers(1);
  f.clock.advance(300s);
  EXPECT_EQ(f.first->calls_after(3), (Calls{"map 4000 0", "map 4000 14000", "map 4000 14000"}));
  EXPECT_TRUE(f.second->calls().empty());
}

TEST(PortMappingService, FallsBackToTheNextProtocolAndRenewsThroughIt) {
  ServiceFixture f;
  f.first->fail_next(1);
  f.client->update_local_port(4000);
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0"}));
  EXPECT_EQ(f.second->calls(), (Calls{"map 4000 0"}));
  // The second protocol's lease is 100 s: renewed after 50 s, through it first.
  f.clock.wait_for_sleepers(1);
  f.clock.advance(50s);
  EXPECT_EQ(f.second->calls_after(2), (Calls{"map 4000 0", "map 4000 14000"}));
  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0"}));
  // A renewal that fails goes back to the protocols in order.
  f.second->fail_next(1);
  f.clock.advance(50s);
  EXPECT_EQ(f.first->calls_after(2), (Calls{"map 4000 0", "map 4000 0"}));
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
}

TEST(PortMappingService, NothingMappedLeavesTheAddressEmptyUntilTheNextProcure) {
  ServiceFixture f;
  f.first->fail_next(1);
  f.second->fail_next(1);
  f.client->update_local_port(4000);
  f.second->calls_after(1);
  // Without a mapping the service has no deadline: it waits for the next request only.
  EXPECT_FALSE(f.watch.borrow()->has_value());
  f.client->procure_mapping();
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0", "map 4000 0"}));
}

TEST(PortMappingService, DeactivateRemovesAChangedPortRemapsAndTheLastCopyRemoves) {
  ServiceFixture f;
  f.client->update_local_port(4000);
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  f.client->deactivate();
  EXPECT_EQ(f.await_external(std::nullopt), std::nullopt);
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0", "unmap 4000"}));
  // Deactivated: no renewal deadline is left.
  f.client->procure_mapping();
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  f.client->update_local_port(5000);
  EXPECT_EQ(f.await_external(ext_addr(15000)), ext_addr(15000));
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0", "unmap 4000", "map 4000 0", "unmap 4000", "map 5000 0"}));
  auto copy = *f.client;
  f.client.reset();
  EXPECT_EQ(f.first->calls().size(), 5u);  // a copy still holds the service
  copy = create_client(f.rt->handle(), std::nullopt);
  EXPECT_EQ(f.first->calls_after(6).back(), "unmap 5000");
  EXPECT_EQ(f.await_external(std::nullopt), std::nullopt);
}

TEST(PortMappingService, AProtocolThatStopsAnsweringCountsAsFailedAndTheNextIsTried) {
  // The bound must pass for the hung call only: the answering protocol answers at once, far inside it.
  ServiceFixture f(3s);
  f.first->hang(true);
  f.client->update_local_port(4000);
  EXPECT_EQ(f.await_external(ext_addr(14000)), ext_addr(14000));
  EXPECT_EQ(f.second->calls(), (Calls{"map 4000 0"}));
  EXPECT_EQ(f.first->calls(), (Calls{"map 4000 0"}));
  // The abandoned call ends on its thread, and the mapping it got there, which nobody renews, is removed.
  f.first->hang(false);
  EXPECT_EQ(f.first->calls_after(2), (Calls{"map 4000 0", "unmap 4000"}));
}

}  // namespace
}  // namespace pemu::port_mapping
