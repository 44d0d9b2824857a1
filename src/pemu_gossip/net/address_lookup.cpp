// The gossip address lookup and its sweep task.
#include "pemu_gossip/net/address_lookup.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace pemu_gossip::net {

using pemu::address_lookup::Item;
using pemu::address_lookup::LookupSource;

// Remembers the addresses learned for each endpoint in a table bounded in endpoints and in
// addresses per endpoint, and answers lookups from it. add() merges addresses and stamps the entry
// with the wall clock, resolve() copies an entry out as a source of one item, and a sweep removes
// entries past their lifetime. Writers take mu exclusively and readers share it. The sweep task
// holds the table only weakly, so it does not keep it alive.
struct GossipAddressLookup::Table {
  struct Entry {
    std::deque<pemu_base::TransportAddr> addrs;  // oldest first
    std::chrono::system_clock::time_point updated;
  };
  WallClock wall;
  GossipAddressLookupOptions options;
  mutable std::shared_mutex mu;
  std::map<pemu_base::PublicKey, Entry> endpoints;  // guarded by mu
};

namespace {

class OneItem final : public LookupSource {
 public:
  explicit OneItem(Item item) : item_(std::move(item)) {}
  asio::awaitable<std::optional<std::expected<Item, pemu::address_lookup::Error>>> next() override {
    if (!item_) co_return std::nullopt;
    Item out = std::move(*item_);
    // A moved-from optional still counts as set; without the reset a second call would yield an
    // emptied item instead of the end.
    item_.reset();
    co_return std::expected<Item, pemu::address_lookup::Error>(std::move(out));
  }

 private:
  std::optional<Item> item_;
};

void sweep_table(GossipAddressLookup::Table& t) {
  const auto now = t.wall();
  std::unique_lock g(t.mu);
  std::erase_if(t.endpoints, [&](const auto& kv) {
    const auto updated = kv.second.updated;
    // The wall clock can be set back, so an entry stamped later than now has no usable age and
    // goes too. With a lifetime of 60 s, an age of exactly 60 s stays and 61 s goes.
    return updated > now || now - updated > t.options.entry_lifetime;
  });
}

asio::awaitable<void> sweep_loop(std::weak_ptr<GossipAddressLookup::Table> weak, base::async::Clock& clock,
                                 base::async::Duration period) {
  base::async::Interval ticks(clock, period);
  for (;;) {
    co_await ticks.tick();
    // The strong reference lasts for one sweep and is released before the next wait. Once the
    // table is gone, the next tick ends the task.
    auto t = weak.lock();
    if (!t) co_return;
    sweep_table(*t);
  }
}

}  // namespace

GossipAddressLookup::GossipAddressLookup(WallClock wall, GossipAddressLookupOptions options)
    : t_(std::make_shared<Table>()) {
  t_->wall = wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); });
  t_->options = options;
  // Both limits are at least one. With zero endpoints allowed, add() would look for the oldest
  // entry of an empty map and erase its end.
  t_->options.max_addrs_per_endpoint = std::max<std::size_t>(1, options.max_addrs_per_endpoint);
  t_->options.max_endpoints = std::max<std::size_t>(1, options.max_endpoints);
}

GossipAddressLookup GossipAddressLookup::spawn(base::async::RuntimeHandle rt, base::async::Clock& clock, WallClock wall,
                                               GossipAddressLookupOptions options) {
  GossipAddressLookup l(std::move(wall), options);
  auto handle = rt.spawn(sweep_loop(l.t_, clock, options.sweep_interval));
  // The handle aborts the task when its last shared owner goes, without waiting for a tick.
  l.task_ = std::make_shared<base::async::AbortOnDropHandle<void>>(std::move(handle).abort_on_drop());
  return l;
}

void GossipAddressLookup::add(const pemu_base::EndpointAddr& addr) const {
  const auto now = t_->wall();
  std::unique_lock g(t_->mu);
  auto it = t_->endpoints.find(addr.id());
  if (it == t_->endpoints.end()) {
    // Only a new id can evict, and it removes the entry updated longest ago; a known id is renewed
    // in place.
    if (t_->endpoints.size() >= t_->options.max_endpoints) {
      auto oldest = std::min_element(t_->endpoints.begin(), t_->endpoints.end(), [](const auto& a, const auto& b) {
        return a.second.updated < b.second.updated;
      });
      t_->endpoints.erase(oldest);
    }
    it = t_->endpoints.emplace(addr.id(), Table::Entry{}).first;
  }
  auto& e = it->second;
  for (const auto& a : addr.addrs()) {
    // An address seen again moves to the back, so the cap drops those not seen for longest. With a
    // cap of 2, A B becomes B A when A returns, and A C once C is added.
    if (auto pos = std::find(e.addrs.begin(), e.addrs.end(), a); pos != e.addrs.end()) e.addrs.erase(pos);
    e.addrs.push_back(a);
  }
  while (e.addrs.size() > t_->options.max_addrs_per_endpoint) e.addrs.pop_front();
  e.updated = now;
}

void GossipAddressLookup::sweep() const { sweep_table(*t_); }

std::size_t GossipAddressLookup::len() const {
  std::shared_lock g(t_->mu);
  return t_->endpoints.size();
}

std::string GossipAddressLookup::debug() const {
  return "GossipAddressLookup { endpoints: " + std::to_string(len()) + " }";
}

std::unique_ptr<LookupSource> GossipAddressLookup::resolve(const pemu_base::PublicKey& id) {
  std::shared_lock g(t_->mu);
  auto it = t_->endpoints.find(id);
  if (it == t_->endpoints.end()) return nullptr;
  std::vector<pemu_base::TransportAddr> addrs(it->second.addrs.begin(), it->second.addrs.end());
  // The table orders addresses by recency; the answer is a sorted copy, made under the lock and
  // independent of later changes.
  std::sort(addrs.begin(), addrs.end());
  const auto since = it->second.updated.time_since_epoch();
  std::optional<std::uint64_t> micros;
  // The stamp is unsigned, so a time before the epoch is left out instead of wrapping to a huge
  // value.
  if (since.count() >= 0)
    micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  Item item{pemu_base::EndpointInfo{id, pemu_base::EndpointData(std::move(addrs))}, kProvenance, micros};
  return std::make_unique<OneItem>(std::move(item));
}

}  // namespace pemu_gossip::net
