// A keyed merge of streams: sources come and go under their keys; next() gives the next item of any source
// with its key.
#pragma once

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/waiters.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace base::async {

// An item of a merge: the key of its source and the item, or nullopt when that source has ended (it is then
// removed from the merge; this is the last result with its key).
template <class K, class T>
struct Keyed {
  K key;
  std::optional<T> item;
};

namespace detail {

// A source of a merge, owned by it.
template <class T>
struct MergeSource {
  virtual ~MergeSource() = default;
  // Takes the next item without waiting: nullopt when nothing is there yet; an empty inner value when the
  // source has ended.
  virtual std::optional<std::optional<T>> poll() = 0;
  virtual bool watch(Waiters::Hook* hook) = 0;
  virtual void unwatch(Waiters::Hook* hook) = 0;
};

template <class T>
struct ReceiverSource final : MergeSource<T> {
  explicit ReceiverSource(Receiver<T> r) : rx(std::move(r)) {}
  std::optional<std::optional<T>> poll() override {
    auto v = rx.try_recv();
    if (v) return std::optional<T>(std::move(*v));
    if (v.error().kind() == ChannelErrorKind::Closed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }
  bool watch(Waiters::Hook* h) override { return rx.watch(h); }
  void unwatch(Waiters::Hook* h) override { rx.unwatch(h); }
  Receiver<T> rx;
};

// Lagged passes through as an item; Closed ends the source.
template <class U>
struct BroadcastSource final : MergeSource<std::expected<U, BroadcastError>> {
  using T = std::expected<U, BroadcastError>;
  explicit BroadcastSource(BroadcastReceiver<U> r) : rx(std::move(r)) {}
  std::optional<std::optional<T>> poll() override {
    auto v = rx.try_recv();
    if (v || v.error().lagged()) return std::optional<T>(std::move(v));
    if (v.error().kind() == BroadcastErrorKind::Closed) return std::optional<T>();
    return std::nullopt;
  }
  bool watch(Waiters::Hook* h) override { return rx.watch(h); }
  void unwatch(Waiters::Hook* h) override { rx.unwatch(h); }
  BroadcastReceiver<U> rx;
};

}  // namespace detail

// Sources are polled round robin among those that signalled an item: a source gives at most kBurst items in a
// row before the others get their turn, so a busy source cannot starve the quiet ones, and next() costs the
// same with one source or thousands. Items of one source keep their order.
// insert and remove are safe from any thread, also while the owner waits in next(): a source added meanwhile
// is polled at once, a removed one is never polled again. Keys are ordered (std::map).
template <class K, class T>
class StreamMerge {
 public:
  static constexpr unsigned kBurst = 16;

  StreamMerge() : s_(std::make_shared<State>()) {}
  StreamMerge(StreamMerge&&) noexcept = default;
  StreamMerge& operator=(StreamMerge&&) noexcept = default;
  ~StreamMerge() {
    if (s_) s_->clear();
  }

  // Adds a source under `key`; one already there is replaced (and dropped) without reporting its end.
  void insert(K key, std::unique_ptr<detail::MergeSource<T>> source) { s_->insert(std::move(key), std::move(source)); }
  void insert(K key, Receiver<T> rx) {
    insert(std::move(key), std::make_unique<detail::ReceiverSource<T>>(std::move(rx)));
  }
  template <class U>
    requires std::is_same_v<T, std::expected<U, BroadcastError>>
  void insert(K key, BroadcastReceiver<U> rx) {
    insert(std::move(key), std::make_unique<detail::BroadcastSource<U>>(std::move(rx)));
  }
  // Drops the source under `key`; false when there is none.
  bool remove(const K& key) { return s_->remove(key); }

  bool contains(const K& key) const {
    std::lock_guard l(s_->mu);
    return s_->by_key.contains(key);
  }
  std::size_t size() const {
    std::lock_guard l(s_->mu);
    return s_->by_key.size();
  }
  bool empty() const { return size() == 0; }

  // The next item of any source, or the end of one. Waits while nothing is ready, also while the merge holds
  // no source at all (one added meanwhile is polled). Cancelling the wait takes nothing.
  asio::awaitable<Keyed<K, T>> next() {
    auto s = s_;
    for (;;) {
      if (auto r = s->try_next()) co_return std::move(*r);
      co_await s->waiters.park(s->ready_mu, [&s] { return !s->ready.empty(); });
    }
  }
  std::optional<Keyed<K, T>> try_next() { return s_->try_next(); }

  // For selects: the merge's own wake-ups.
  bool watch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->ready_mu);
    s_->waiters.add_hook(hook);
    return !s_->ready.empty();
  }
  void unwatch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->ready_mu);
    s_->waiters.remove_hook(hook);
  }

 private:
  struct State;

  // One source; its hook queues it for polling when the source signals.
  struct Member final : detail::Waiters::Hook {
    State* state;
    std::uint64_t id;
    K key;
    std::unique_ptr<detail::MergeSource<T>> source;
    // Written under state->ready_mu; read without it by mark_ready's fast path, so that a source that is
    // already queued costs its senders no lock of the merge.
    std::atomic<bool> queued{false};
    unsigned burst = 0;   // guarded by state->mu: items given in a row while current

    Member(State* s, std::uint64_t i, K k, std::unique_ptr<detail::MergeSource<T>> src)
        : state(s), id(i), key(std::move(k)), source(std::move(src)) {}
    void notify() override { state->mark_ready(*this); }
  };

  // Lock order: mu, then a source's own lock, then ready_mu (a leaf: hooks take it under a source's lock).
  struct State {
    std::mutex mu;
    std::map<K, std::uint64_t> by_key;                                // guarded by mu
    std::unordered_map<std::uint64_t, std::unique_ptr<Member>> members;  // guarded by mu
    std::uint64_t next_id = 1;                                        // guarded by mu
    std::uint64_t current = 0;                                        // guarded by mu: member being drained

    std::mutex ready_mu;
    std::deque<std::uint64_t> ready;  // guarded by ready_mu: members to poll, each at most once
    detail::Waiters waiters;          // guarded by ready_mu: the owner waiting for `ready`

    void mark_ready(Member& m, bool front = false) {
      if (m.queued.load(std::memory_order_acquire)) return;
      std::lock_guard l(ready_mu);
      if (m.queued.load(std::memory_order_relaxed)) return;
      m.queued.store(true, std::memory_order_release);
      if (front)
        ready.push_front(m.id);
      else
        ready.push_back(m.id);
      waiters.wake_one();
    }

    void insert(K key, std::unique_ptr<detail::MergeSource<T>> source) {
      std::unique_ptr<Member> old;
      std::lock_guard l(mu);
      if (auto it = by_key.find(key); it != by_key.end()) old = detach(it);
      auto id = next_id++;
      auto m = std::make_unique<Member>(this, id, key, std::move(source));
      m->source->watch(m.get());
      Member& ref = *m;
      members.emplace(id, std::move(m));
      by_key.emplace(std::move(key), id);
      mark_ready(ref);  // polled once at least: it may hold items already
    }

    bool remove(const K& key) {
      std::unique_ptr<Member> old;
      std::lock_guard l(mu);
      auto it = by_key.find(key);
      if (it == by_key.end()) return false;
      old = detach(it);
      return true;
    }

    // requires: mu is held. After unwatch no hook of the member runs any more.
    std::unique_ptr<Member> detach(typename std::map<K, std::uint64_t>::iterator it) {
      auto mit = members.find(it->second);
      auto m = std::move(mit->second);
      members.erase(mit);
      by_key.erase(it);
      m->source->unwatch(m.get());
      return m;
    }

    // The member being drained (at most kBurst items in a row) keeps `queued` set, so its senders skip the
    // merge's lock; it is handed back to the hooks only once it is found empty.
    std::optional<Keyed<K, T>> try_next() {
      std::unique_ptr<Member> ended;  // dropped outside the lock
      std::lock_guard l(mu);
      for (;;) {
        Member* m = nullptr;
        if (current != 0) {
          auto it = members.find(current);
          if (it != members.end()) m = it->second.get();
          else current = 0;
        }
        if (!m) {
          std::lock_guard r(ready_mu);
          if (ready.empty()) return std::nullopt;
          auto it = members.find(ready.front());
          ready.pop_front();
          if (it == members.end()) continue;  // removed since it was queued
          m = it->second.get();
          m->burst = 0;
          current = m->id;
        }
        auto item = m->source->poll();
        if (!item) {
          // Empty: clear `queued`, then look once more, for a value sent before the clear whose hook skipped.
          {
            std::lock_guard r(ready_mu);
            m->queued.store(false, std::memory_order_release);
          }
          current = 0;
          item = m->source->poll();
          if (!item) continue;
          if (*item) mark_ready(*m, true);
        } else if (*item && ++m->burst >= kBurst) {
          // Its burst is used up: behind the others (still marked queued, so the id is pushed here only).
          current = 0;
          std::lock_guard r(ready_mu);
          ready.push_back(m->id);
          waiters.wake_one();
        }
        if (*item) return Keyed<K, T>{m->key, std::move(*item)};
        if (current == m->id) current = 0;
        Keyed<K, T> end{m->key, std::nullopt};
        ended = detach(by_key.find(m->key));
        return end;
      }
    }

    void clear() {
      std::lock_guard l(mu);
      while (!by_key.empty()) detach(by_key.begin());
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace base::async
