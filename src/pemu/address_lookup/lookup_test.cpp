// The address lookup registry and the in-memory lookup.
#include "pemu/address_lookup/lookup.hpp"

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace pemu::address_lookup {
namespace {

pemu_base::PublicKey id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b;
  b.fill(n);
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

pemu_base::SocketAddr ip(std::uint8_t last) { return pemu_base::SocketAddr::v4_of({192, 0, 2, last}, 9); }

// A service that answers every lookup with one error, and records what was published to it.
class Failing final : public AddressLookup {
 public:
  std::string debug() const override { return "Failing"; }
  void publish(const pemu_base::EndpointData& data) override { published.push_back(data); }
  std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey&) override {
    // The flag turns the first call into the error and later calls into the end, so each lookup
    // gives exactly one error. Every resolve makes a new source with its own flag.
    struct Src final : LookupSource {
      bool done = false;
      asio::awaitable<std::optional<std::expected<Item, Error>>> next() override {
        if (done) co_return std::nullopt;
        done = true;
        co_return std::unexpected(Error("test", base::AnyError("down")));
      }
    };
    return std::make_unique<Src>();
  }
  // One entry per publish call, in order, so the tests can tell a missing call from a call with
  // empty data.
  std::vector<pemu_base::EndpointData> published;
};

// Blocks until the stream ends. The stream is passed to the lambda as a parameter, not captured,
// so the coroutine's frame owns it and destroys it together with its tasks.
std::vector<AddressLookupStream::Value> drain(base::async::Runtime& rt, AddressLookupStream s) {
  return rt.block_on([](AddressLookupStream s) -> asio::awaitable<std::vector<AddressLookupStream::Value>> {
    std::vector<AddressLookupStream::Value> out;
    for (;;) {
      auto v = co_await s.next();
      if (!v) break;
      out.push_back(std::move(*v));
    }
    // An ended stream keeps answering "ended".
    EXPECT_FALSE((co_await s.next()).has_value());
    co_return out;
  }(std::move(s)));
}

struct Lookups : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(1);
};

// The call is counted by resolve() and the failure by the first next(), so both counters stand at
// 1 only after draining.
TEST_F(Lookups, NoServiceGivesNoServiceConfiguredOnce) {
  AddressLookupServices reg;
  const auto vs = drain(*rt, reg.resolve(id(1)));
  ASSERT_EQ(vs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AddressLookupFailed>(vs[0]));
  EXPECT_EQ(std::get<AddressLookupFailed>(vs[0]).message(), "No address lookup configured");
  EXPECT_EQ(reg.resolve_failures(), 1u);
  EXPECT_EQ(reg.resolve_calls(), 1u);
}

TEST_F(Lookups, AnUnknownIdEndsWithNoResultsAndTheCollectedErrors) {
  AddressLookupServices reg;
  MemoryLookup mem;
  reg.add(mem.as_service());
  // The memory lookup returns null for an id it does not know. A service is registered but there
  // is no source, hence NoResults with no error lines rather than NoServiceConfigured.
  auto only_memory = drain(*rt, reg.resolve(id(1)));
  ASSERT_EQ(only_memory.size(), 1u);
  EXPECT_EQ(std::get<AddressLookupFailed>(only_memory[0]).message(),
            "All address lookup services failed or produced no results");
  reg.add(std::make_shared<Failing>());
  auto with_error = drain(*rt, reg.resolve(id(1)));
  // The error appears twice: as a value of its own when it arrives, and as an indented line in the
  // final message.
  ASSERT_EQ(with_error.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Error>(with_error[0]));
  EXPECT_EQ(std::get<AddressLookupFailed>(with_error[1]).message(),
            "All address lookup services failed or produced no results\n    Service 'test' failed: down");
}

TEST_F(Lookups, AnErrorAndAnItemBothPassAndNoFailureFollows) {
  AddressLookupServices reg;
  MemoryLookup mem;
  mem.add_endpoint_info(pemu_base::EndpointAddr(id(2)).with_ip_addr(ip(1)));
  reg.add(std::make_shared<Failing>());
  reg.add(mem.as_service());
  const auto vs = drain(*rt, reg.resolve(id(2)));
  // The item suppresses the final failure, so there is no third value even though one service
  // failed.
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Error>(vs[0]));
  ASSERT_TRUE(std::holds_alternative<Item>(vs[1]));
  EXPECT_EQ(std::get<Item>(vs[1]).provenance, "memory_lookup");
  EXPECT_EQ(reg.resolve_failures(), 0u);
}

TEST_F(Lookups, MemoryLookupAppendsAddressesAndStampsTheLastUpdate) {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)};
  // The time source reads now by reference, so moving the variable forward below changes the stamp
  // of the next update.
  MemoryLookup mem([&] { return now; });
  // The copy shares its entries with mem: what is added through copy is found through mem.resolve
  // further down.
  MemoryLookup copy = mem;
  mem.add_endpoint_info(pemu_base::EndpointAddr(id(3)).with_ip_addr(ip(1)));
  now += std::chrono::seconds(1);
  // Address 1 is given again but not added twice, and it keeps its place ahead of address 2.
  copy.add_endpoint_info(pemu_base::EndpointAddr(id(3)).with_ip_addr(ip(2)).with_ip_addr(ip(1)));
  auto src = mem.resolve(id(3));
  ASSERT_NE(src, nullptr);
  auto item = rt->block_on(src->next());
  ASSERT_TRUE(item.has_value() && item->has_value());
  const auto& addrs = (*item)->endpoint_info.data.addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], pemu_base::TransportAddr(ip(1)));
  EXPECT_EQ(addrs[1], pemu_base::TransportAddr(ip(2)));
  // The second update's time: 1,700,000,001 s plus 123,456,789 ns, cut down to whole microseconds,
  // so the last 789 ns are lost.
  EXPECT_EQ((*item)->last_updated, std::optional<std::uint64_t>(1'700'000'001'123'456));
  EXPECT_FALSE((*item)->endpoint_info.data.user_data().has_value());
  EXPECT_EQ(mem.resolve(id(4)), nullptr);
}

TEST_F(Lookups, ALateServiceGetsTheLastDataAndClearKeepsIt) {
  AddressLookupServices reg;
  auto early = std::make_shared<Failing>();
  reg.add(early);
  EXPECT_TRUE(early->published.empty());
  const pemu_base::EndpointData data(std::vector<pemu_base::TransportAddr>{ip(5)});
  reg.publish(data);
  ASSERT_EQ(early->published.size(), 1u);
  auto late = std::make_shared<Failing>();
  reg.add(late);
  // The data comes from add() itself, which passes on the stored copy; no second publish is made.
  ASSERT_EQ(late->published.size(), 1u);
  EXPECT_EQ(late->published[0], data);
  reg.clear();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(std::holds_alternative<AddressLookupFailed>(drain(*rt, reg.resolve(id(1)))[0]));
  auto after = std::make_shared<Failing>();
  reg.add(after);
  // clear() removed the services but not the stored data, so a service added afterwards still
  // receives it once.
  EXPECT_EQ(after->published.size(), 1u);
}

// A service whose lookups wait on a clock and then fail with a time-out; counts its sources still alive.
class Hung final : public AddressLookup {
 public:
  explicit Hung(base::async::Clock& clock) : clock_(clock) {}
  std::string debug() const override { return "Hung"; }
  std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey&) override {
    struct Src final : LookupSource {
      // The count goes up when a source is made and down when it is destroyed. It is shared by
      // pointer, so a source may outlive the service that made it.
      Src(base::async::Clock& c, std::shared_ptr<std::atomic<int>> l) : clock(c), live(std::move(l)) { ++*live; }
      ~Src() override { --*live; }
      base::async::Clock& clock;
      std::shared_ptr<std::atomic<int>> live;
      bool done = false;
      asio::awaitable<std::optional<std::expected<Item, Error>>> next() override {
        if (done) co_return std::nullopt;
        done = true;
        // Ends only when a test moves the clock by ten seconds, so the lookup stays pending for as
        // long as the test needs.
        co_await clock.sleep(std::chrono::seconds(10));
        co_return std::unexpected(Error("hung", base::AnyError("request timed out")));
      }
    };
    return std::make_unique<Src>(clock_, live);
  }
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

 private:
  // Held by reference, here and in each source, so the clock must outlive both; the tests declare
  // it first.
  base::async::Clock& clock_;
};

// The next value, or a failure instead of a hang when none comes (a guard, not a measure).
std::optional<AddressLookupStream::Value> next_or_fail(base::async::Runtime& rt, AddressLookupStream& s) {
  // The limit runs on the real steady clock, because a manual clock would never reach it by
  // itself. A time-out records a test failure and returns nullopt, which an ended stream also
  // returns, so callers check the result.
  auto r = rt.block_on(base::async::timeout(base::async::steady_clock(), std::chrono::seconds(60), s.next()));
  EXPECT_TRUE(r.has_value()) << "no value came";
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST_F(Lookups, TwoServicesAnsweringGiveTwoItemsAndMetricsPerProvenance) {
  AddressLookupServices reg = AddressLookupServices::with_metrics(std::make_shared<Metrics>());
  MemoryLookup a;
  MemoryLookup b;
  a.add_endpoint_info(pemu_base::EndpointAddr(id(2)).with_ip_addr(ip(1)));
  b.add_endpoint_info(pemu_base::EndpointAddr(id(2)).with_ip_addr(ip(2)));
  reg.add_boxed(a.as_service());
  reg.add_boxed(b.as_service());
  reg.add_boxed(std::make_shared<Failing>());
  const auto vs = drain(*rt, reg.resolve(id(2)));
  ASSERT_EQ(vs.size(), 3u);
  // A set, because the two memory lookups run in separate tasks and their items may come in either
  // order.
  std::set<pemu_base::TransportAddr> seen;
  for (const auto& v : vs)
    if (const Item* item = std::get_if<Item>(&v)) seen.insert(item->endpoint_info.data.addrs().at(0));
  EXPECT_EQ(seen, (std::set<pemu_base::TransportAddr>{ip(1), ip(2)}));
  const auto& m = *reg.metrics();
  EXPECT_EQ(m.resolve_results("memory_lookup"), 2u);
  EXPECT_EQ(m.resolve_errors("test"), 1u);
  EXPECT_EQ(m.resolve_errors("memory_lookup"), 0u);
  EXPECT_EQ(m.resolve_calls(), 1u);
  EXPECT_EQ(m.resolve_failures(), 0u);
  // An unknown id: no item, the error collected, one failure counted.
  const auto none = drain(*rt, reg.resolve(id(9)));
  // The failing service's error, then the final failure; both memory lookups return null for this
  // id and so add no source.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AddressLookupFailed>(none[1]));
  // The counters add up over lookups: one error from the first and one from this.
  EXPECT_EQ(m.resolve_errors("test"), 2u);
  EXPECT_EQ(m.resolve_failures(), 1u);
}

TEST_F(Lookups, AHungServiceHoldsNoOtherBackAndTheStreamEndsWhenItGivesUp) {
  base::async::ManualClock clock;
  AddressLookupServices reg;
  auto hung = std::make_shared<Hung>(clock);
  MemoryLookup mem;
  mem.add_endpoint_info(pemu_base::EndpointAddr(id(2)).with_ip_addr(ip(1)));
  // The hung service first: polled in turn it would hold the item back.
  reg.add_boxed(hung);
  // Its item must arrive although the service registered before it is still waiting, which shows
  // that the sources run side by side.
  reg.add_boxed(mem.as_service());
  auto stream = reg.resolve(id(2));
  auto first = next_or_fail(*rt, stream);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Item>(*first));
  EXPECT_EQ(std::get<Item>(*first).provenance, "memory_lookup");
  // The hung lookup gives up when its time runs out; its error comes, then the end.
  clock.wait_for_sleepers(1);
  // The wait above makes sure the sleep has begun. If the clock moved first, the ten seconds would
  // be counted from the later time and this advance would not end them.
  clock.advance(std::chrono::seconds(10));
  auto second = next_or_fail(*rt, stream);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(*second));
  EXPECT_EQ(std::get<Error>(*second).provenance(), "hung");
  auto end = rt->block_on(stream.next());
  // The stream ends without AddressLookupFailed because the item came earlier, and so no failure
  // is counted.
  EXPECT_FALSE(end.has_value());
  EXPECT_EQ(reg.resolve_failures(), 0u);
}

TEST_F(Lookups, DroppingAStreamStopsItsServicesWork) {
  base::async::ManualClock clock;
  AddressLookupServices reg;
  auto hung = std::make_shared<Hung>(clock);
  MemoryLookup mem;
  mem.add_endpoint_info(pemu_base::EndpointAddr(id(2)).with_ip_addr(ip(1)));
  reg.add_boxed(hung);
  reg.add_boxed(mem.as_service());
  {
    auto stream = reg.resolve(id(2));
    auto first = next_or_fail(*rt, stream);
    ASSERT_TRUE(first.has_value());
    // Makes sure the hung source is in the middle of its sleep when the stream goes out of scope,
    // so that the test covers cancelling a running wait.
    clock.wait_for_sleepers(1);
    EXPECT_EQ(hung->live->load(), 1);
  }
  while (hung->live->load() != 0) std::this_thread::yield();
  // The clock was never advanced, so the sleep can only have gone by being cancelled with its
  // task.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Lookups, SettingTheFilterRepublishesNothingAndAppliesFromTheNextPublish) {
  AddressLookupServices reg;
  auto svc = std::make_shared<Failing>();
  reg.add_boxed(svc);
  const pemu_base::EndpointData data(std::vector<pemu_base::TransportAddr>{ip(5)});
  reg.publish(data);
  ASSERT_EQ(svc->published.size(), 1u);
  reg.set_addr_filter(pemu_base::AddrFilter::relay_only());
  EXPECT_EQ(svc->published.size(), 1u);
  // Setting the filter leaves the stored data as the earlier publish left it, address included.
  EXPECT_EQ(reg.last_data(), std::optional<pemu_base::EndpointData>(data));
  reg.publish(data);
  ASSERT_EQ(svc->published.size(), 2u);
  // The only address is an IP address, which the relay-only filter removes. The service is still
  // called, with an empty list, and the registry stores that same empty form.
  EXPECT_TRUE(svc->published[1].addrs().empty());
  EXPECT_TRUE(reg.last_data()->addrs().empty());
}

}  // namespace
}  // namespace pemu::address_lookup
