// The lossy decorator: a seeded fault plan applied to each datagram the wrapped socket receives.
#include "pemu/testing/lossy_socket.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <optional>

namespace pemu::quic::testing {

namespace {

// Indexes into FaultPlan's streams_. A fault's place here decides which seed its stream gets, so
// reordering these changes the fates an existing seed produces.
enum Stream { kDrop, kDuplicate, kReorder, kDelay, kStreams };

// One step of the SplitMix64 generator: the state moves on by a fixed odd constant and the result
// is a scrambled copy of it.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
double unit(std::uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

}  // namespace

FaultPlan::FaultPlan(const Faults& faults) : f_(faults) {
  std::uint64_t s = faults.seed;
  // Seeds each stream with the next output of one generator, so the streams differ although they
  // come from one seed.
  for (std::uint64_t& stream : streams_) stream = splitmix(s);
}

// Every stream draws the same number of values for every datagram, whatever the rates and the other faults.
Fate FaultPlan::next() {
  Fate fate;
  const bool drop = unit(streams_[kDrop]) < f_.drop;
  const bool dup = unit(streams_[kDuplicate]) < f_.duplicate;
  const bool reorder = unit(streams_[kReorder]) < f_.reorder;
  const std::uint64_t depth = splitmix(streams_[kReorder]);
  const bool delay = unit(streams_[kDelay]) < f_.delay;
  const double amount = unit(streams_[kDelay]);
  if (drop) {
    fate.dropped = true;
    return fate;
  }
  fate.duplicated = dup;
  // Delay wins when both faults are drawn. If delay_max is 0 the delay is ignored and a drawn
  // reorder still applies.
  if (delay && f_.delay_max.count() > 0) {
    const auto max = f_.delay_max.count();
    // At least 1, because a delay of 0 in a Fate means not delayed. With bounds 0 and 2000 and an
    // amount of 0.5 the result is 1 + 1000 = 1001 us. Equal bounds always give that bound, and a
    // delay_min above delay_max is cut down to it.
    const auto min = std::clamp<std::int64_t>(f_.delay_min.count(), 1, max);
    fate.delay = std::chrono::microseconds(
        std::min<std::int64_t>(max, min + static_cast<std::int64_t>(amount * static_cast<double>(max - min + 1))));
  } else if (reorder && f_.reorder_depth > 0) {
    // With a depth of 3 the remainder is 0 to 2, so 1 to 3 datagrams overtake; a draw of 7 gives
    // 2.
    fate.overtaken_by = 1 + depth % f_.reorder_depth;
  }
  return fate;
}

namespace {

using Clock = std::chrono::steady_clock;

// Each received datagram passes through admit, which drops it, puts it in held_ or moves it to
// ready_, and recv hands out ready_. These containers have no lock, so only one recv may run at a
// time; the counters are atomic so that counts() can be read meanwhile.
class Lossy final : public LossySocket {
 public:
  Lossy(std::unique_ptr<DatagramSocket> inner, const Faults& faults)
      : inner_(std::move(inner)), plan_(faults), reorder_wait_(faults.reorder_wait) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      release_due(Clock::now());
      if (!ready_.empty()) {
        std::size_t n = 0;
        while (n < max && !ready_.empty()) {
          out.push_back(std::move(ready_.front()));
          ready_.pop_front();
          ++n;
        }
        co_return n;
      }
      // Looked at only once ready_ is empty, so datagrams released at the end go out first; every
      // later call then gets the same error.
      if (ended_) co_return std::unexpected(*ended_);
      std::vector<Datagram> in;
      if (held_.empty()) {
        auto got = co_await inner_->recv(in, max);
        if (!got) co_return std::unexpected(got.error());
      } else {
        // Whichever comes first: more datagrams, or the moment the earliest held one is due.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        Clock::time_point due = Clock::time_point::max();
        for (const Held& h : held_) due = std::min(due, h.due);
        timer.expires_at(due);
        // The side that finishes second is cancelled. Index 0 means the receive came first; after
        // the timer, the next pass of the loop releases what is due.
        auto first = co_await (inner_->recv(in, max) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0 && !std::get<0>(first)) {
          // The wrapped socket ended: what is held is delivered before the end.
          ended_ = std::get<0>(first).error();
          // The latest possible time makes every held datagram due, whatever it was waiting for.
          release_due(Clock::time_point::max());
        }
      }
      // Done whichever side won, so datagrams that a cancelled receive had already put in the
      // vector are not lost.
      for (Datagram& d : in) admit(std::move(d));
    }
  }

  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    return inner_->send(to, data);
  }
  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override {
    return inner_->send_batch(batch);
  }
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::size_t max_payload() const override { return inner_->max_payload(); }
  std::size_t max_payload_to(const SocketAddr& to) const override { return inner_->max_payload_to(to); }
  void connection_started(std::uint64_t conn, const SocketAddr& nominal) override {
    inner_->connection_started(conn, nominal);
  }
  void source_proven(std::uint64_t conn, const SocketAddr& nominal, const SocketAddr& source,
                     const RemoteId& remote) override {
    inner_->source_proven(conn, nominal, source, remote);
  }
  void connection_finished(std::uint64_t conn, std::optional<std::chrono::nanoseconds> rtt) override {
    inner_->connection_finished(conn, rtt);
  }

  FaultCounts counts() const override {
    return {received_.load(), dropped_.load(), duplicated_.load(), reordered_.load(), delayed_.load()};
  }

 private:
  struct Held {
    Datagram d;
    Clock::time_point due;
    std::size_t after;  // in-order deliveries still to overtake it (0: a delayed one, released by time only)
  };

  void admit(Datagram d) {
    ++received_;
    const Fate fate = plan_.next();
    if (fate.dropped) {
      ++dropped_;
      return;
    }
    const std::size_t copies = fate.duplicated ? 2 : 1;
    if (fate.duplicated) ++duplicated_;
    // Both copies must fit. With 4095 held, a single datagram may still be held, but a duplicated
    // one would make 4097 and is delivered in order instead.
    const bool room = held_.size() + copies <= kMaxHeld;
    if (room && fate.delay.count() > 0) {
      ++delayed_;
      for (std::size_t i = 0; i < copies; ++i)
        held_.push_back({i + 1 < copies ? d : std::move(d), Clock::now() + fate.delay, 0});
      return;
    }
    if (room && fate.overtaken_by > 0) {
      ++reordered_;
      for (std::size_t i = 0; i < copies; ++i) {
        held_.push_back({i + 1 < copies ? d : std::move(d), Clock::now() + reorder_wait_, fate.overtaken_by});
      }
      return;
    }
    // Each copy counts as a delivery of its own, so a duplicated datagram alone releases one that
    // waits for two.
    if (copies == 2) deliver(Datagram(d));
    deliver(std::move(d));
  }

  // An in-order delivery: reordered datagrams it was the last to overtake follow it.
  void deliver(Datagram d) {
    ready_.push_back(std::move(d));
    for (auto it = held_.begin(); it != held_.end();) {
      // Entries with 0 are delayed ones and are left to release_due. If X waits for two,
      // delivering A and B gives A, B, X. X goes straight to ready_ and not through deliver, so it
      // does not count as overtaking others and the list is not changed under this loop.
      if (it->after > 0 && --it->after == 0) {
        ready_.push_back(std::move(it->d));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Datagrams due in the same pass leave in the order they were held, not by due time. A reordered
  // one also leaves here after reorder_wait, so it cannot get stuck when too few datagrams follow.
  void release_due(Clock::time_point now) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->due <= now) {
        ready_.push_back(std::move(it->d));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<DatagramSocket> inner_;
  FaultPlan plan_;
  std::chrono::microseconds reorder_wait_;
  std::list<Held> held_;  // in the order held
  std::deque<Datagram> ready_;
  // Set only when the wrapped socket ends while datagrams are held; with none held, recv returns
  // the error directly.
  std::optional<std::error_code> ended_;
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, duplicated_{0}, reordered_{0}, delayed_{0};
};

}  // namespace

std::unique_ptr<LossySocket> lossy(std::unique_ptr<DatagramSocket> inner, const Faults& faults) {
  return std::make_unique<Lossy>(std::move(inner), faults);
}

}  // namespace pemu::quic::testing
