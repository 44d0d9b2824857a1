// Select: wait for the first of several sources, checking them in a fixed order (or from a given start).
//
//   auto ev = co_await select(recv(control_rx), recv(requests), when(!tasks.empty(), join_next(tasks)),
//                             cancelled(token));
//   switch (ev.index()) { case 0: ...; case 1: ...; }
//
// Every time it is woken, select polls its arms in order and takes from the first one that has something, so an
// earlier arm always wins over a later one that is ready at the same time. Polling takes nothing from the
// arms that lose, and cancelling a select takes nothing at all: it is safe to run in a loop and inside
// timeout(). For a timer arm, wrap the select in timeout_at(clock, deadline, select(...)).
#pragma once

#include "base/async/broadcast.hpp"
#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/merge.hpp"
#include "base/async/waiters.hpp"
#include "base/async/watch.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace base::async {

// An arm of a select: `poll()` takes its output without waiting (nullopt: nothing yet), `watch` attaches a
// hook to the source's wake-ups and says whether it may be ready already, `unwatch` detaches it.
template <class A>
concept SelectArm = requires(A a, detail::Waiters::Hook* h) {
  typename A::Output;
  { a.poll() } -> std::same_as<std::optional<typename A::Output>>;
  { a.watch(h) } -> std::same_as<bool>;
  a.unwatch(h);
};

namespace detail {

// The selecting coroutine's own wake-up: every hook notification sets it.
class SelectSignal final : public Waiters::Hook {
 public:
  void notify() override;
  void reset();
  asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  bool fired_ = false;  // guarded by mu_
  Waiters waiters_;
};

// An arm over a source that has poll-like `try_` access and watch/unwatch.
template <class Source, class Out, class Poll>
struct Arm {
  using Output = Out;
  Source* src;
  Poll poll_fn;
  std::optional<Output> poll() { return poll_fn(*src); }
  bool watch(Waiters::Hook* h) { return src->watch(h); }
  void unwatch(Waiters::Hook* h) { src->unwatch(h); }
};

template <class Source, class Out, class Poll>
Arm<Source, Out, Poll> make_arm(Source& s, Poll p) {
  return Arm<Source, Out, Poll>{&s, std::move(p)};
}

}  // namespace detail

// The next value of a channel (or a mailbox's receiver); nullopt once it is closed and empty.
template <class T>
auto recv(Receiver<T>& rx) {
  return detail::make_arm<Receiver<T>, std::optional<T>>(rx, [](Receiver<T>& r) -> std::optional<std::optional<T>> {
    auto v = r.try_recv();
    if (v) return std::optional<T>(std::move(*v));
    if (v.error().kind() == ChannelErrorKind::Closed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  });
}

// The next value of a broadcast receiver, Lagged(n) or Closed.
template <class T>
auto recv(BroadcastReceiver<T>& rx) {
  using Out = std::expected<T, BroadcastError>;
  return detail::make_arm<BroadcastReceiver<T>, Out>(rx, [](BroadcastReceiver<T>& r) -> std::optional<Out> {
    auto v = r.try_recv();
    if (!v && v.error().kind() == BroadcastErrorKind::Empty) return std::nullopt;
    return v;
  });
}

// The next item (or end) of a keyed merge; an empty merge never fires.
template <class K, class T>
auto next(StreamMerge<K, T>& m) {
  return detail::make_arm<StreamMerge<K, T>, Keyed<K, T>>(m, [](StreamMerge<K, T>& s) { return s.try_next(); });
}

// A change of a watched value (marked seen), or Closed once the sender is gone and nothing new is left.
template <class T>
auto changed(WatchReceiver<T>& rx) {
  using Out = std::expected<void, RecvError>;
  return detail::make_arm<WatchReceiver<T>, Out>(rx, [](WatchReceiver<T>& r) { return r.try_changed(); });
}

// The cancellation of a token.
inline auto cancelled(const CancellationToken& token) {
  return detail::make_arm<const CancellationToken, std::monostate>(
      token, [](const CancellationToken& t) -> std::optional<std::monostate> {
        if (t.is_cancelled()) return std::monostate{};
        return std::nullopt;
      });
}

// The next finished task of a join set; an empty set never fires.
template <class T>
auto join_next(JoinSet<T>& set) {
  struct GroupRef {
    JoinSet<T>* set;
    bool watch(detail::Waiters::Hook* h) { return detail::group_watch(set->group(), h); }
    void unwatch(detail::Waiters::Hook* h) { detail::group_unwatch(set->group(), h); }
  };
  struct A {
    using Output = JoinNext<T>;
    GroupRef g;
    std::optional<Output> poll() { return g.set->try_join_next(); }
    bool watch(detail::Waiters::Hook* h) { return g.watch(h); }
    void unwatch(detail::Waiters::Hook* h) { g.unwatch(h); }
  };
  return A{GroupRef{&set}};
}

// An arm that takes part only when `enabled` (a disabled arm is neither polled nor watched).
template <SelectArm A>
auto when(bool enabled, A arm) {
  struct Guarded {
    using Output = typename A::Output;
    bool on;
    A arm;
    std::optional<Output> poll() { return on ? arm.poll() : std::nullopt; }
    bool watch(detail::Waiters::Hook* h) { return on && arm.watch(h); }
    void unwatch(detail::Waiters::Hook* h) {
      if (on) arm.unwatch(h);
    }
  };
  return Guarded{enabled, std::move(arm)};
}

namespace detail {

template <std::size_t I, class V, class A>
bool poll_arm(std::optional<V>& out, A& arm) {
  auto o = arm.poll();
  if (!o) return false;
  out.emplace(std::in_place_index<I>, std::move(*o));
  return true;
}

// Polls the arms starting at `start`, wrapping around; the first one with an output wins.
template <class V, class... A, std::size_t... I>
std::optional<V> poll_from(std::size_t start, std::tuple<A...>& arms, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(A);
  std::optional<V> out;
  for (std::size_t k = 0; k < n && !out; ++k) {
    std::size_t at = (start + k) % n;
    ((I == at && poll_arm<I>(out, std::get<I>(arms))) || ...);
  }
  return out;
}

template <class... A>
struct Unwatch {
  std::tuple<A...>& arms;
  SelectSignal* sig;
  bool active = false;
  ~Unwatch() {
    if (active) std::apply([this](auto&... a) { (a.unwatch(sig), ...); }, arms);
  }
};

}  // namespace detail

// Waits for the first arm with an output, polling from arm `start` onwards (wrapping around); gives the output
// at the winning arm's index. select_from with a random start gives every arm the same chance.
template <SelectArm... A>
asio::awaitable<std::variant<typename A::Output...>> select_from(std::size_t start, A... arm_list) {
  using V = std::variant<typename A::Output...>;
  std::tuple<A...> arms(std::move(arm_list)...);
  start %= sizeof...(A);
  for (;;) {
    if (auto out = detail::poll_from<V>(start, arms, std::index_sequence_for<A...>{})) co_return std::move(*out);
    detail::SelectSignal sig;
    detail::Unwatch<A...> unwatch{arms, &sig};
    bool ready = std::apply([&sig](auto&... a) { return (false | ... | a.watch(&sig)); }, arms);
    unwatch.active = true;
    if (!ready) co_await sig.wait();
  }
}

// Waits for the first arm with an output, arms checked in the order given: fixed priority.
template <SelectArm... A>
asio::awaitable<std::variant<typename A::Output...>> select(A... arms) {
  return select_from(0, std::move(arms)...);
}

}  // namespace base::async
