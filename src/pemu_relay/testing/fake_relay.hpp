// Helpers of the relay actors' tests: a manual clock that records the deadlines armed on it, an in-process
// relay connection played by the test, and a dialer whose attempts the test answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "pemu_relay/actor/link.hpp"

namespace pemu::relay::testing {

// A manual clock that remembers every deadline a call was armed for, so that a test can wait until the code
// under test has armed the timer it expects before it moves time on.
class RecordingClock final : public base::async::Clock {
 public:
  base::async::TimePoint now() const override { return inner_.now(); }
  asio::awaitable<void> sleep_until(base::async::TimePoint d) override;
  TimerId call_at(base::async::TimePoint d, std::move_only_function<void()> f) override;
  void cancel_call(TimerId id) override;

  void advance(base::async::Duration d) { inner_.advance(d); }
  base::async::TimePoint start() const { return start_; }
  // Blocks until a call or sleep at `deadline` has been armed (at any time so far); false after 20 s.
  bool wait_for_deadline(base::async::TimePoint deadline);
  // The same, relative to start().
  bool wait_for_offset(base::async::Duration offset) { return wait_for_deadline(start_ + offset); }
  // Blocks until the calls armed for `deadline` that have neither fired nor been cancelled number at least
  // (or, for wait_live_at_most, at most) `n`; false after 20 s.
  bool wait_live_at_least(base::async::TimePoint deadline, std::size_t n);
  bool wait_live_at_most(base::async::TimePoint deadline, std::size_t n);

 private:
  base::async::ManualClock inner_;
  base::async::TimePoint start_ = inner_.now();
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t live_at(base::async::TimePoint d) const;  // requires: mu_ held
  std::vector<base::async::TimePoint> armed_;  // guarded by mu_
  std::map<std::uint64_t, base::async::TimePoint> live_;  // guarded by mu_: by own sequence number
  std::map<TimerId, std::uint64_t> seq_of_;                // guarded by mu_
  std::uint64_t next_seq_ = 0;                             // guarded by mu_
};

// One relay connection played by the test.
class FakeLink final : public actor::RelayLink {
 public:
  FakeLink();

  // The relay's side: a message, a read error, the end of the stream.
  void push(RelayToClientMsg m);
  void push_error(std::string text);
  void end();
  // The next run of messages the actor sent (one send call); nothing after 20 s.
  std::optional<std::vector<ClientToRelayMsg>> next_sent();
  // Waits for the next send that is a single ping and gives its payload.
  std::optional<std::array<std::uint8_t, 8>> next_ping();

  std::atomic<bool> hang_sends{false};
  std::atomic<bool> hang_close{false};
  std::atomic<bool> throw_on_local_ip{false};
  std::atomic<int> closes{0};
  std::optional<pemu_base::IpAddr> ip = pemu_base::IpAddr::v4_of({127, 0, 0, 1});

  asio::awaitable<std::optional<std::expected<RelayToClientMsg, base::AnyError>>> next() override;
  asio::awaitable<std::expected<void, base::AnyError>> send(std::vector<ClientToRelayMsg> msgs) override;
  asio::awaitable<std::expected<void, base::AnyError>> close() override;
  std::optional<pemu_base::IpAddr> local_ip() const override;

 private:
  using Item = std::optional<std::expected<RelayToClientMsg, base::AnyError>>;
  base::async::Sender<Item> to_actor_;
  base::async::Receiver<Item> from_relay_;
  base::async::Sender<int> never_tx_;  // keeps never_rx_ open: a wait on it ends only by cancellation
  base::async::Receiver<int> never_rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<ClientToRelayMsg>> sent_;  // guarded by mu_
};

// A dialer whose attempts the test answers one by one.
class FakeDials {
 public:
  explicit FakeDials(base::async::Clock& clock);
  actor::Dialer dialer();
  // Answers the attempt in progress (or the next one).
  void answer(actor::DialResult r);
  // Answers with a new link and gives it.
  std::shared_ptr<FakeLink> connect();
  // Blocks until `n` attempts have started; gives the clock's time at the n-th start (nothing after 20 s).
  std::optional<base::async::TimePoint> wait_for_attempt(std::size_t n);
  std::size_t attempts();

 private:
  struct Shared {
    base::async::Clock* clock;
    base::async::Sender<actor::DialResult> tx;
    base::async::Receiver<actor::DialResult> rx;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::async::TimePoint> starts;  // guarded by mu
  };
  static asio::awaitable<actor::DialResult> attempt(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::relay::testing
