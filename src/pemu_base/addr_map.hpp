// AddrMap: the two-way table between a real key (endpoint id, relay path, custom address) and the mapped
// address given to it. Lookups take no lock; the table is capped, and at the cap an entry that no live connection
// pins and that was not used since the clock hand last passed it makes room (second-chance eviction).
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
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "pemu_base/left_right.hpp"

namespace pemu_base {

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
  // One given address, owned by its slot of the ring.
  struct Entry {
    Entry(const K& k, const V& v, std::size_t slot) : key(k), addr(v), slot(slot) {}
    const K key;
    const V addr;
    const std::size_t slot;  // its index in `ring` and in `referenced`
    std::size_t pins = 0;    // guarded by Shared::mu
  };
  // Table values carry the other side inline, so a lookup reads one node; `slot` finds the entry's reference bit.
  struct ToAddr {
    V addr;
    std::size_t slot;
  };
  struct ToKey {
    K key;
    std::size_t slot;
  };
  // Invariant: both maps hold exactly the entries of `ring`, in opposite directions.
  struct Tables {
    std::unordered_map<K, ToAddr, KHash> addrs;
    std::unordered_map<V, ToKey, typename V::Hash> lookup;
  };
  struct Shared {
    explicit Shared(std::size_t cap)
        : capacity(cap == 0 ? 1 : cap), referenced(std::make_unique<std::atomic<bool>[]>(capacity)) {}
    // Set by every use (readers store only when it is clear), cleared by the passing clock hand. The bits sit
    // together, away from the entries: a reader writes a bit's line at most once per pass of the hand.
    void touch(std::size_t slot) const {
      if (!referenced[slot].load(std::memory_order_relaxed)) referenced[slot].store(true, std::memory_order_relaxed);
    }
    const std::size_t capacity;
    const std::unique_ptr<std::atomic<bool>[]> referenced;  // one per ring slot
    mutable std::mutex mu;  // serialises writers: inserts, evictions, pins
    LeftRight<Tables> tables;
    std::vector<std::unique_ptr<Entry>> ring;  // guarded by mu; owns every entry; at most `capacity`
    std::size_t hand = 0;                       // guarded by mu; the clock hand's slot in `ring`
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
      s_->touch(e_->slot);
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
      s_->touch(it->second.slot);
      return it->second.key;
    });
  }

  // The key's mapped address if it has one; never creates.
  std::optional<V> find(const K& key) const {
    return s_->tables.read([&](const Tables& t) -> std::optional<V> {
      auto it = t.addrs.find(key);
      if (it == t.addrs.end()) return std::nullopt;
      s_->touch(it->second.slot);
      return it->second.addr;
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
    return s_->ring.size();
  }
  std::size_t capacity() const { return s_->capacity; }

 private:
  // requires: s_->mu is held.
  std::expected<Entry*, AddrMapError> insert_locked(const K& key) const {
    Shared& s = *s_;
    const Tables& view = s.tables.writer_view();
    if (auto it = view.addrs.find(key); it != view.addrs.end()) {
      s.touch(it->second.slot);
      return s.ring[it->second.slot].get();
    }
    // At the cap, the hand moves on until it meets an unpinned entry without its reference bit, clearing the
    // bits it passes; two turns without one mean every entry is pinned.
    std::optional<std::size_t> slot;
    if (s.ring.size() >= s.capacity) {
      for (std::size_t step = 0; step < 2 * s.ring.size() && !slot; ++step) {
        if (s.ring[s.hand]->pins == 0) {
          if (!s.referenced[s.hand].load(std::memory_order_relaxed)) {
            slot = s.hand;
            break;
          }
          s.referenced[s.hand].store(false, std::memory_order_relaxed);
        }
        s.hand = (s.hand + 1) % s.ring.size();
      }
      if (!slot) return std::unexpected(AddrMapError(AddrMapErrorKind::Full));
    }
    std::optional<V> addr;
    while (!addr) {
      auto g = V::generate();
      if (!g) return std::unexpected(AddrMapError(AddrMapErrorKind::Random, g.error()));
      if (!view.lookup.contains(*g)) addr = *g;  // never give one address to two keys
    }
    const std::size_t at = slot ? *slot : s.ring.size();
    auto entry = std::make_unique<Entry>(key, *addr, at);
    Entry* e = entry.get();
    Entry* victim = slot ? s.ring[at].get() : nullptr;
    s.tables.write([&](Tables& t) {
      if (victim) {
        t.addrs.erase(victim->key);
        t.lookup.erase(victim->addr);
      }
      t.addrs.emplace(key, ToAddr{*addr, at});
      t.lookup.emplace(*addr, ToKey{key, at});
    });
    // No reader can still hold the victim: it left both copies and write waited out the readers of each. A
    // reader may have set the slot's bit for the victim meanwhile; the new entry starts referenced anyway.
    s.referenced[at].store(true, std::memory_order_relaxed);
    if (slot) {
      s.ring[at] = std::move(entry);
      s.hand = (at + 1) % s.ring.size();
    } else {
      s.ring.push_back(std::move(entry));
    }
    return e;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace pemu_base
