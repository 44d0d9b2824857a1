// AddrMap: the two-way table between a real key (endpoint id, relay path, custom address) and the mapped
// address given to it. Lookups take no lock; the table is capped, and at the cap an entry that no live connection
// pins (the least recently used one) makes room.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/error.hpp"
#include "base/random.hpp"
#include "pemu_net/left_right.hpp"

namespace pemu::net {

enum class AddrMapErrorKind { Full, Random };
std::string_view describe(AddrMapErrorKind kind);
struct AddrMapError : base::Error<AddrMapErrorKind> {
  using Error::Error;
  using enum AddrMapErrorKind;
};

inline constexpr std::size_t kDefaultAddrMapCapacity = 4096;

// K: the real key (hashed by KHash); V: a mapped-address kind. Copies are handles on one table.
template <class K, class V, class KHash = std::hash<K>>
class AddrMap {
  struct Entry {
    Entry(const K& k, const V& v, std::uint64_t now) : key(k), addr(v), last_used(now) {}
    const K key;
    const V addr;
    std::atomic<std::uint64_t> last_used;  // written by readers without a lock, as a hint for eviction
    std::size_t pins = 0;                  // guarded by Shared::mu
  };
  // Invariant: both maps hold exactly the same entries in opposite directions.
  struct Tables {
    std::unordered_map<K, Entry*, KHash> addrs;
    std::unordered_map<V, Entry*, typename V::Hash> lookup;
  };
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    void touch(Entry& e) const {
      const std::uint64_t now = tick.load(std::memory_order_relaxed);
      if (e.last_used.load(std::memory_order_relaxed) != now) e.last_used.store(now, std::memory_order_relaxed);
    }
    const std::size_t capacity;
    mutable std::mutex mu;  // serialises writers: inserts, evictions, pins
    LeftRight<Tables> tables;
    std::unordered_map<Entry*, std::unique_ptr<Entry>> owned;  // guarded by mu
    alignas(64) std::atomic<std::uint64_t> tick{0};             // advanced by every insert; read by readers
  };

 public:
  explicit AddrMap(std::size_t capacity = kDefaultAddrMapCapacity) : s_(std::make_shared<Shared>(capacity)) {}

  // Keeps an entry in the table while held: a live connection holds one for each mapped address it uses.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& o) noexcept : s_(std::move(o.s_)), e_(std::exchange(o.e_, nullptr)) {}
    Pin& operator=(Pin&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        e_ = std::exchange(o.e_, nullptr);
      }
      return *this;
    }
    ~Pin() { release(); }
    const V& addr() const { return e_->addr; }
    const K& key() const { return e_->key; }

   private:
    friend class AddrMap;
    Pin(std::shared_ptr<typename AddrMap::Shared> s, Entry* e) : s_(std::move(s)), e_(e) {}
    void release() {
      if (!e_) return;
      std::lock_guard lock(s_->mu);
      --e_->pins;
      e_->last_used.store(s_->tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
      e_ = nullptr;
    }
    std::shared_ptr<typename AddrMap::Shared> s_;
    Entry* e_ = nullptr;  // stays valid: a pinned entry is never evicted
  };

  // The mapped address of the key, made and recorded when it has none. Fails only when the table is at its cap
  // and every entry is pinned, or when the random source fails.
  std::expected<V, AddrMapError> get(const K& key) const {
    if (auto hit = find(key)) return *hit;
    std::lock_guard lock(s_->mu);
    auto e = insert_locked(key);
    if (!e) return std::unexpected(e.error());
    return (*e)->addr;
  }

  // The key the address was given to, or nothing when this table never gave it out (or evicted it).
  std::optional<K> lookup(const V& addr) const {
    return s_->tables.read([&](const Tables& t) -> std::optional<K> {
      auto it = t.lookup.find(addr);
      if (it == t.lookup.end()) return std::nullopt;
      s_->touch(*it->second);
      return it->second->key;
    });
  }

  // The key's mapped address if it has one; never creates.
  std::optional<V> find(const K& key) const {
    return s_->tables.read([&](const Tables& t) -> std::optional<V> {
      auto it = t.addrs.find(key);
      if (it == t.addrs.end()) return std::nullopt;
      s_->touch(*it->second);
      return it->second->addr;
    });
  }

  // get, and a pin that keeps the entry until it is dropped.
  std::expected<Pin, AddrMapError> pin(const K& key) const {
    std::lock_guard lock(s_->mu);
    auto e = insert_locked(key);
    if (!e) return std::unexpected(e.error());
    ++(*e)->pins;
    return Pin(s_, *e);
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->owned.size();
  }
  std::size_t capacity() const { return s_->capacity; }

 private:
  // requires: s_->mu is held.
  std::expected<Entry*, AddrMapError> insert_locked(const K& key) const {
    Shared& s = *s_;
    const Tables& view = s.tables.writer_view();
    if (auto it = view.addrs.find(key); it != view.addrs.end()) {
      s.touch(*it->second);
      return it->second;
    }
    Entry* victim = nullptr;
    if (s.owned.size() >= s.capacity) {
      for (const auto& [p, owned] : s.owned)
        if (p->pins == 0 && (!victim || p->last_used.load(std::memory_order_relaxed) <
                                            victim->last_used.load(std::memory_order_relaxed)))
          victim = p;
      if (!victim) return std::unexpected(AddrMapError(AddrMapErrorKind::Full));
    }
    std::optional<V> addr;
    while (!addr) {
      auto g = V::generate();
      if (!g) return std::unexpected(AddrMapError(AddrMapErrorKind::Random, g.error()));
      if (!view.lookup.contains(*g)) addr = *g;  // never give one address to two keys
    }
    const std::uint64_t now = s.tick.fetch_add(1, std::memory_order_relaxed) + 1;
    auto entry = std::make_unique<Entry>(key, *addr, now);
    Entry* e = entry.get();
    s.tables.write([&](Tables& t) {
      if (victim) {
        t.addrs.erase(victim->key);
        t.lookup.erase(victim->addr);
      }
      t.addrs.emplace(key, e);
      t.lookup.emplace(*addr, e);
    });
    // No reader can still hold the victim: it left both copies and write waited out the readers of each.
    if (victim) s.owned.erase(victim);
    s.owned.emplace(e, std::move(entry));
    return e;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::net
