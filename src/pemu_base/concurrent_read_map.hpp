// ConcurrentReadMap: a hash map written by its owner and read by many threads without locks, and ReadOnlyMap,
// the readers' handle on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pemu_base/left_right.hpp"

namespace pemu_base {

template <class K, class V, class Hash = std::hash<K>>
class ReadOnlyMap;

// V must be copyable: every read hands out a copy, and each of the two copies of the table holds one.
template <class K, class V, class Hash = std::hash<K>>
class ConcurrentReadMap {
 public:
  ConcurrentReadMap() : s_(std::make_shared<Shared>()) {}

  // The value stored for the key; when there is none, make() is called once and its result stored.
  // make() runs under the writers' mutex and must not use this map.
  template <class F>
  V get_or_insert_with(const K& key, F&& make) {
    std::lock_guard lock(s_->mu);
    const auto& view = s_->tables.writer_view();
    if (auto it = view.find(key); it != view.end()) return it->second;
    V v = std::forward<F>(make)();
    s_->tables.write([&](Map& m) { m.insert_or_assign(key, v); });
    return v;
  }

  // Drops the key's value; true if there was one.
  bool remove(const K& key) {
    std::lock_guard lock(s_->mu);
    if (!s_->tables.writer_view().contains(key)) return false;
    s_->tables.write([&](Map& m) { m.erase(key); });
    return true;
  }

  std::optional<V> get(const K& key) const { return read(*s_, key); }
  std::size_t size() const {
    return s_->tables.read([](const Map& m) { return m.size(); });
  }

  ReadOnlyMap<K, V, Hash> reader() const { return ReadOnlyMap<K, V, Hash>(s_); }

 private:
  friend class ReadOnlyMap<K, V, Hash>;
  using Map = std::unordered_map<K, V, Hash>;
  struct Shared {
    std::mutex mu;  // serialises writers
    LeftRight<Map> tables;
  };
  static std::optional<V> read(const Shared& s, const K& key) {
    return s.tables.read([&](const Map& m) -> std::optional<V> {
      auto it = m.find(key);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  std::shared_ptr<Shared> s_;
};

// A cheap copyable handle that can only look up.
template <class K, class V, class Hash>
class ReadOnlyMap {
 public:
  std::optional<V> get(const K& key) const { return ConcurrentReadMap<K, V, Hash>::read(*s_, key); }

 private:
  friend class ConcurrentReadMap<K, V, Hash>;
  using Shared = typename ConcurrentReadMap<K, V, Hash>::Shared;
  explicit ReadOnlyMap(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu_base
