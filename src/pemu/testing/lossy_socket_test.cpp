// Tests for the lossy decorator: the plan's rates and determinism, and what a wrapped socket delivers.
#include "pemu/testing/lossy_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <cstring>

namespace pemu::quic::testing {
namespace {

using namespace std::chrono_literals;

// Datagram n carries n (4 bytes) followed by n % 251 repeated, 16 + n % 97 bytes in all.
std::vector<std::uint8_t> payload(std::uint32_t n) {
  // The smallest size is 16 bytes, so the 4-byte number fits in every datagram. For n = 300 the
  // size is 16 + 300 % 97 = 25 bytes and the fill byte is 300 % 251 = 49.
  std::vector<std::uint8_t> p(16 + n % 97, static_cast<std::uint8_t>(n % 251));
  std::memcpy(p.data(), &n, 4);
  return p;
}

// Copies the bytes out with memcpy, the reverse of payload(), so the vector's data needs no
// particular alignment. The vector must hold at least 4 bytes.
std::uint32_t number_of(const std::vector<std::uint8_t>& p) {
  std::uint32_t n = 0;
  std::memcpy(&n, p.data(), 4);
  return n;
}

TEST(FaultPlan, RatesMatchTheFaults) {
  constexpr int kDraws = 200'000;
  const Faults all{.drop = 0.05, .duplicate = 0.03, .reorder = 0.1, .delay = 0.02, .seed = 11};
  const Faults none{.seed = 11};
  const Faults heavy{.drop = 0.5, .duplicate = 0.25, .reorder = 0.4, .delay = 0.2, .seed = 5};
  for (const Faults& f : {all, none, heavy}) {
    FaultPlan plan(f);
    int dropped = 0, duplicated = 0, reordered = 0, delayed = 0, kept = 0, kept_not_delayed = 0;
    for (int i = 0; i < kDraws; ++i) {
      const Fate fate = plan.next();
      if (fate.dropped) {
        ++dropped;
        // A dropped datagram must carry no other fault, and it leaves the loop here so that it
        // enters none of the later denominators.
        EXPECT_FALSE(fate.duplicated || fate.overtaken_by > 0 || fate.delay.count() > 0);
        continue;
      }
      ++kept;
      // Counted before the delay branch, because a duplicated datagram may be delayed or reordered
      // as well.
      duplicated += fate.duplicated;
      if (fate.delay.count() > 0) {
        ++delayed;
        EXPECT_LE(fate.delay, f.delay_max);
        // Delay and reordering exclude each other. A delayed datagram therefore skips the reorder
        // tally and its denominator.
        EXPECT_EQ(fate.overtaken_by, 0u);
        continue;
      }
      ++kept_not_delayed;
      if (fate.overtaken_by > 0) {
        ++reordered;
        EXPECT_LE(fate.overtaken_by, f.reorder_depth);
      }
    }
    // Each fault's share among the datagrams it could apply to; 200k draws put 0.006 beyond 5 standard deviations.
    EXPECT_NEAR(dropped / double(kDraws), f.drop, 0.006);
    // Each rate is conditional on the faults decided before it. With the heavy set about 100,000
    // of 200,000 are kept and 20,000 of those delayed, which leaves 80,000 that could be
    // reordered. Some 32,000 are, and that is 0.4 of the 80,000 but only 0.32 of all kept.
    EXPECT_NEAR(duplicated / double(kept), f.duplicate, 0.006);
    EXPECT_NEAR(delayed / double(kept), f.delay, 0.006);
    EXPECT_NEAR(reordered / double(kept_not_delayed), f.reorder, 0.006);
  }
}

TEST(FaultPlan, SameSeedSameFatesOtherSeedOthers) {
  const Faults f{.drop = 0.1, .duplicate = 0.1, .reorder = 0.1, .delay = 0.1, .seed = 42};
  FaultPlan a(f), b(f);
  Faults g = f;
  g.seed = 43;
  FaultPlan c(g);
  int differ = 0;
  for (int i = 0; i < 10'000; ++i) {
    // Each of the three plans advances exactly once per round, so equal positions in their
    // sequences are compared.
    const Fate x = a.next();
    ASSERT_EQ(x, b.next()) << "datagram " << i;
    differ += !(x == c.next());
  }
  // With four rates of 0.1 a fate is free of faults with probability 0.9^4, about 0.66. Two
  // unrelated sequences then disagree on plain against faulty in about 45% of the rounds, so 1000
  // of 10,000 is a loose floor.
  EXPECT_GT(differ, 1000);
}

TEST(FaultPlan, OneRateMovesNoOtherFaultsChoices) {
  const Faults base{.duplicate = 0.2, .reorder = 0.2, .delay = 0.0, .seed = 9};
  Faults lossy_base = base;
  lossy_base.drop = 0.3;
  FaultPlan a(base), b(lossy_base);
  int dropped = 0;
  for (int i = 0; i < 10'000; ++i) {
    const Fate x = a.next();
    const Fate y = b.next();
    // Both plans have already advanced, so skipping a drop keeps them aligned. Each datagram that
    // survives must have the very fate it has in the plan without the raised drop rate.
    if (y.dropped) {
      ++dropped;
      continue;
    }
    ASSERT_EQ(x, y) << "datagram " << i;
  }
  // About 3000 drops are expected at a rate of 0.3. The floor shows that the comparison above
  // really ran against a lossy plan.
  EXPECT_GT(dropped, 2000);
}

TEST(FaultPlan, DelaysStayWithinTheirBoundsAndAFixedOneIsExact) {
  struct Row {
    std::chrono::microseconds min, max;
  };
  for (const Row& r : {Row{0us, 300us}, Row{100us, 300us}, Row{50ms, 50ms}}) {
    const Faults f{.drop = 0.1, .delay = 1.0, .delay_max = r.max, .delay_min = r.min, .seed = 3};
    FaultPlan plan(f);
    // The extremes start at opposite ends, so the first kept datagram sets both of them whenever
    // its delay lies within the bounds.
    std::chrono::microseconds lo = r.max, hi{0};
    for (int i = 0; i < 10'000; ++i) {
      const Fate fate = plan.next();
      if (fate.dropped) continue;
      lo = std::min(lo, fate.delay);
      hi = std::max(hi, fate.delay);
    }
    // A delay of zero is how a fate says that it is not delayed, so with a rate of 1.0 even a
    // minimum of 0us must give at least 1us.
    EXPECT_GE(lo, std::max(r.min, 1us));
    EXPECT_LE(hi, r.max);
    if (r.min == r.max) EXPECT_EQ(lo, hi);
    else EXPECT_GT(hi - lo, (r.max - std::max(r.min, 1us)) / 2);
  }
}

// A socket that hands out a fixed list of datagrams, then ends (or waits, cancellably, when told to stay open).
class ScriptedSocket final : public DatagramSocket {
 public:
  explicit ScriptedSocket(std::deque<Datagram> script, bool stay_open = false)
      : script_(std::move(script)), stay_open_(stay_open) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    if (script_.empty()) {
      if (!stay_open_) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
      // Stands for a silent peer. The wait is far longer than a test, and destroying the
      // io_context ends it.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::use_awaitable);
    }
    // Uneven batches, so that faults meet batch boundaries.
    const std::size_t n = std::min({max, script_.size(), 1 + script_.size() % 7});
    // If max permits, 20 datagrams leave in batches of 7, 7 and 6: 1 + 20 % 7 = 7, then 1 + 13 % 7
    // = 7, then the 6 that remain although the formula gives 7.
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(script_.front()));
      script_.pop_front();
    }
    co_return n;
  }
  // Accepts and discards everything, since these tests exercise the receiving side alone.
  std::expected<void, std::error_code> send(const SocketAddr&, std::span<const std::uint8_t>) override { return {}; }
  SocketAddr local_addr() const override { return {}; }

 private:
  std::deque<Datagram> script_;
  bool stay_open_;
};

std::deque<Datagram> numbered(std::uint32_t n) {
  std::deque<Datagram> d;
  for (std::uint32_t i = 0; i < n; ++i) d.push_back(Datagram{{}, {}, payload(i)});
  return d;
}

// Everything the socket delivers until it ends.
std::vector<Datagram> drain(LossySocket& s) {
  // Runs one coroutine on a private io_context. It appends to `all` by reference until recv fails,
  // and run() returns only after that, so done.get() has its result ready and the references stay
  // valid throughout.
  asio::io_context io;
  std::vector<Datagram> all;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::error_code> {
        for (;;) {
          auto got = co_await s.recv(all, 16);
          if (!got) co_return got.error();
          EXPECT_GT(*got, 0u);
          EXPECT_LE(*got, 16u);
        }
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), std::errc::not_connected);
  return all;
}

// A link of fixed latency holds every datagram as long and so keeps their order; drops leave gaps only.
TEST(LossySocket, AFixedDelayKeepsTheOrder) {
  constexpr std::uint32_t kCount = 2000;
  const Faults f{.drop = 0.1, .delay = 1.0, .delay_max = 200us, .delay_min = 200us, .seed = 4};
  auto s = lossy(std::make_unique<ScriptedSocket>(numbered(kCount)), f);
  const auto got = drain(*s);
  ASSERT_FALSE(got.empty());
  // Strictly ascending numbers rule out duplicates as well as reordering.
  for (std::size_t k = 1; k < got.size(); ++k) ASSERT_LT(number_of(got[k - 1].data), number_of(got[k].data));
  const FaultCounts c = s->counts();
  EXPECT_EQ(c.received, kCount);
  // With a delay rate of 1.0 every datagram that is not dropped counts as delayed, so the two
  // counts must add up to the whole input.
  EXPECT_EQ(c.delayed + c.dropped, kCount);
  EXPECT_EQ(got.size(), c.delayed);
  EXPECT_GT(c.dropped, 0u);
}

TEST(LossySocket, DeliversWhatThePlanSaysByteForByte) {
  constexpr std::uint32_t kCount = 5000;
  const Faults f{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05, .delay = 0.05, .delay_max = 300us, .seed = 7};
  auto s = lossy(std::make_unique<ScriptedSocket>(numbered(kCount)), f);
  const auto got = drain(*s);

  // How often each datagram should arrive, from a plan of the same seed.
  FaultPlan plan(f);
  // Dropped numbers get no entry in `want`, so comparing the maps also catches a dropped datagram
  // that was delivered, not just wrong copy counts.
  std::map<std::uint32_t, int> want, seen;
  FaultCounts expect;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const Fate fate = plan.next();
    ++expect.received;
    if (fate.dropped) {
      ++expect.dropped;
      continue;
    }
    want[i] = fate.duplicated ? 2 : 1;
    // Counts datagrams that were duplicated, not copies delivered, so a duplicated one adds 1 here
    // and 2 to `want`.
    expect.duplicated += fate.duplicated;
    expect.delayed += fate.delay.count() > 0;
    expect.reordered += fate.overtaken_by > 0;
  }
  bool in_order = true;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::uint32_t n = number_of(got[k].data);
    ASSERT_EQ(got[k].data, payload(n));
    ++seen[n];
    if (k > 0 && n < number_of(got[k - 1].data)) in_order = false;
  }
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(in_order);
  const FaultCounts c = s->counts();
  EXPECT_EQ(c.received, expect.received);
  EXPECT_EQ(c.dropped, expect.dropped);
  EXPECT_EQ(c.duplicated, expect.duplicated);
  EXPECT_EQ(c.delayed, expect.delayed);
  EXPECT_EQ(c.reordered, expect.reordered);
  // The product is zero if one of the counts is zero, so this checks that the seed exercised all
  // four faults.
  EXPECT_GT(c.dropped * c.duplicated * c.delayed * c.reordered, 0u);
}

TEST(LossySocket, ReorderedOnesComeAfterTheDatagramsThatOvertakeThem) {
  // Reordering alone, with a wait long enough never to be reached: the order is a function of the seed.
  const Faults f{.reorder = 0.2, .reorder_depth = 2, .reorder_wait = std::chrono::hours(1), .seed = 3};
  // The temporary socket lives until the end of the full expression, which covers the whole drain.
  auto first = drain(*lossy(std::make_unique<ScriptedSocket>(numbered(400)), f));
  auto second = drain(*lossy(std::make_unique<ScriptedSocket>(numbered(400)), f));
  ASSERT_EQ(first.size(), 400u);
  ASSERT_EQ(second.size(), 400u);
  std::vector<std::uint32_t> order;
  for (std::size_t k = 0; k < first.size(); ++k) {
    order.push_back(number_of(first[k].data));
    EXPECT_EQ(first[k].data, second[k].data);
  }
  // A datagram held for d later ones is delivered only after d datagrams numbered above it.
  FaultPlan plan(f);
  for (std::uint32_t i = 0; i < 400; ++i) {
    const Fate fate = plan.next();
    const auto at = std::find(order.begin(), order.end(), i) - order.begin();
    // Counts the larger numbers delivered ahead of i. In the order 0, 2, 3, 1 datagram 1 sits at
    // position 3 with 2 and 3 before it, which gives 2.
    const auto later_before = std::count_if(order.begin(), order.begin() + at, [&](std::uint32_t m) { return m > i; });
    // The end of the stream is left out, because a datagram there may have too few successors to
    // overtake it: 399 has none.
    if (fate.overtaken_by > 0 && i + fate.overtaken_by < 390) {
      EXPECT_GE(later_before, static_cast<long>(fate.overtaken_by)) << "datagram " << i;
    }
  }
  // Rejects the untouched order 0 to 399, in which the check above would prove nothing if no
  // datagram had been held.
  EXPECT_NE(order, [] {
    std::vector<std::uint32_t> v(400);
    for (std::uint32_t i = 0; i < 400; ++i) v[i] = i;
    return v;
  }());
}

TEST(LossySocket, HeldDatagramsAreReleasedByTimeWhenNothingElseArrives) {
  // Every datagram delayed or reordered and the wrapped socket silent afterwards: the timer alone releases them.
  const Faults f{.reorder = 1.0, .delay = 0.6, .reorder_wait = 2ms, .delay_max = 2ms, .seed = 5};
  auto s = lossy(std::make_unique<ScriptedSocket>(numbered(20), /*stay_open=*/true), f);
  asio::io_context io;
  std::vector<Datagram> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (got.size() < 20) {
          if (!co_await s->recv(got, 64)) co_return;
        }
      },
      asio::detached);
  // Steps one handler at a time, because run() could go on waiting for the scripted socket's
  // 24-hour timer after the last datagram has arrived.
  while (got.size() < 20 && io.run_one()) {
  }
  io.stop();
  std::vector<std::uint32_t> numbers;
  for (const Datagram& d : got) numbers.push_back(number_of(d.data));
  // Only completeness matters here. The release order depends on the timers, so the numbers are
  // sorted before the comparison.
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(numbers[i], i);
  EXPECT_EQ(s->counts().delayed + s->counts().reordered, 20u);
}

}  // namespace
}  // namespace pemu::quic::testing
