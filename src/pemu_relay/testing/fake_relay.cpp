// The test clock, relay connection and dialer of the relay actors' tests.
#include "pemu_relay/testing/fake_relay.hpp"

#include <stdexcept>

namespace pemu::relay::testing {

namespace {
// Lets a test drive relay actors step by step, with each blocking wait bounded by this limit. The
// clock notes deadlines before passing them to a manual clock, the link feeds scripted items to
// the actor and keeps what the actor sends, and the dialer notes the start of an attempt and then
// waits for the test's answer. The waits block the calling thread on a condition variable, so the
// code under test has to run on another thread.
constexpr auto kPatience = std::chrono::seconds(20);
}

// Not a coroutine itself, so the deadline is recorded at the call and not when the result is first
// awaited. Sleeps go into armed_ alone, so the wait_live functions do not count them.
asio::awaitable<void> RecordingClock::sleep_until(base::async::TimePoint d) {
  {
    std::lock_guard l(mu_);
    armed_.push_back(d);
  }
  cv_.notify_all();
  return inner_.sleep_until(d);
}

// The call is tracked under its own sequence number, because the callback has to remove itself
// from live_ and may run before the inner clock's timer id is known here.
base::async::Clock::TimerId RecordingClock::call_at(base::async::TimePoint d, std::move_only_function<void()> f) {
  std::uint64_t seq = 0;
  {
    std::lock_guard l(mu_);
    armed_.push_back(d);
    seq = next_seq_++;
    live_.emplace(seq, d);
  }
  cv_.notify_all();
  // mu_ is not held across this call, since the callback locks it and would deadlock if the inner
  // clock ran it at once.
  auto id = inner_.call_at(d, [this, seq, f = std::move(f)]() mutable {
    {
      std::lock_guard l(mu_);
      live_.erase(seq);
    }
    cv_.notify_all();
    // Runs with mu_ released, so f may itself arm or cancel calls on this clock.
    f();
  });
  std::lock_guard l(mu_);
  // If the call has already fired, live_ has lost seq and no id entry is made for it.
  if (live_.contains(seq)) seq_of_.emplace(id, seq);
  return id;
}

void RecordingClock::cancel_call(TimerId id) {
  inner_.cancel_call(id);
  {
    std::lock_guard l(mu_);
    auto it = seq_of_.find(id);
    if (it == seq_of_.end()) return;
    live_.erase(it->second);
    seq_of_.erase(it);
  }
  cv_.notify_all();
}

std::size_t RecordingClock::live_at(base::async::TimePoint d) const {
  std::size_t n = 0;
  for (const auto& [seq, t] : live_) n += t == d ? 1 : 0;
  return n;
}

bool RecordingClock::wait_live_at_least(base::async::TimePoint deadline, std::size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] { return live_at(deadline) >= n; });
}

bool RecordingClock::wait_live_at_most(base::async::TimePoint deadline, std::size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] { return live_at(deadline) <= n; });
}

bool RecordingClock::wait_for_deadline(base::async::TimePoint deadline) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] {
    for (auto t : armed_)
      if (t == deadline) return true;
    return false;
  });
}

FakeLink::FakeLink() {
  auto [tx, rx] = base::async::make_channel<Item>(0);
  to_actor_ = std::move(tx);
  from_relay_ = std::move(rx);
  auto [ntx, nrx] = base::async::make_channel<int>(1);
  never_tx_ = std::move(ntx);
  never_rx_ = std::move(nrx);
}

void FakeLink::push(RelayToClientMsg m) { (void)to_actor_.try_send(Item(std::move(m))); }
void FakeLink::push_error(std::string text) {
  (void)to_actor_.try_send(Item(std::unexpected(base::AnyError(std::move(text)))));
}
void FakeLink::end() { (void)to_actor_.try_send(Item(std::nullopt)); }

std::optional<std::vector<ClientToRelayMsg>> FakeLink::next_sent() {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, kPatience, [&] { return !sent_.empty(); })) return std::nullopt;
  auto v = std::move(sent_.front());
  sent_.pop_front();
  return v;
}

// Sends that are not a single ping are taken off the queue and dropped, so a later next_sent does
// not see them. The 20 s wait starts afresh after each dropped send.
std::optional<std::array<std::uint8_t, 8>> FakeLink::next_ping() {
  for (;;) {
    auto s = next_sent();
    if (!s) return std::nullopt;
    if (s->size() == 1)
      if (auto* p = std::get_if<Ping>(&s->front())) return p->payload;
  }
}

// There are two ways to the end of the stream: recv gives nothing, or it gives the null item
// queued by end(). The actor sees nullopt for both.
asio::awaitable<std::optional<std::expected<RelayToClientMsg, base::AnyError>>> FakeLink::next() {
  auto item = co_await from_relay_.recv();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

asio::awaitable<std::expected<void, base::AnyError>> FakeLink::send(std::vector<ClientToRelayMsg> msgs) {
  // The wait comes before the recording, so a send that hangs does not show up in next_sent.
  if (hang_sends) (void)co_await never_rx_.recv();
  {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(msgs));
  }
  cv_.notify_all();
  co_return std::expected<void, base::AnyError>{};
}

asio::awaitable<std::expected<void, base::AnyError>> FakeLink::close() {
  // Counted before the possible hang, so a test can see that a close has begun even when it does
  // not finish.
  ++closes;
  if (hang_close) (void)co_await never_rx_.recv();
  co_return std::expected<void, base::AnyError>{};
}

std::optional<pemu_base::IpAddr> FakeLink::local_ip() const {
  if (throw_on_local_ip) throw std::runtime_error("local address lookup failed");
  return ip;
}

FakeDials::FakeDials(base::async::Clock& clock) : s_(std::make_shared<Shared>()) {
  s_->clock = &clock;
  auto [tx, rx] = base::async::make_channel<actor::DialResult>(0);
  s_->tx = std::move(tx);
  s_->rx = std::move(rx);
}

// Takes the state by value, so the coroutine keeps it alive even after FakeDials is gone. The
// clock is held by plain pointer and must outlive the attempts.
asio::awaitable<actor::DialResult> FakeDials::attempt(std::shared_ptr<Shared> s) {
  {
    std::lock_guard l(s->mu);
    s->starts.push_back(s->clock->now());
  }
  s->cv.notify_all();
  auto r = co_await s->rx.recv();
  if (!r) co_return std::unexpected(client::ConnectError(client::ConnectError::NoLocalAddr));
  co_return std::move(*r);
}

actor::Dialer FakeDials::dialer() {
  return [s = s_]() { return attempt(s); };
}

void FakeDials::answer(actor::DialResult r) { (void)s_->tx.try_send(std::move(r)); }

std::shared_ptr<FakeLink> FakeDials::connect() {
  auto link = std::make_shared<FakeLink>();
  answer(link);
  return link;
}

std::optional<base::async::TimePoint> FakeDials::wait_for_attempt(std::size_t n) {
  std::unique_lock l(s_->mu);
  if (!s_->cv.wait_for(l, kPatience, [&] { return s_->starts.size() >= n; })) return std::nullopt;
  // n counts from 1 and must not be 0: for the second attempt, n = 2 reads starts[1].
  return s_->starts[n - 1];
}

std::size_t FakeDials::attempts() {
  std::lock_guard l(s_->mu);
  return s_->starts.size();
}

}  // namespace pemu::relay::testing
