// The in-memory address lookup.
#include "pemu/address_lookup/memory_lookup.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace pemu::address_lookup {

// Keeps endpoint data in a map keyed by public key, under one shared_mutex that all handles on the
// table use. add_endpoint_info creates or extends an entry under the exclusive lock. resolve
// copies an entry out under the shared lock and wraps it in a OneItem, which yields it once and
// then reports the end.
struct MemoryLookup::Table {
  struct Entry {
    pemu_base::EndpointData data;
    std::chrono::system_clock::time_point updated;
  };
  mutable std::shared_mutex mu;
  std::map<pemu_base::PublicKey, Entry> endpoints;
};

namespace {

class OneItem final : public LookupSource {
 public:
  explicit OneItem(Item item) : item_(std::move(item)) {}
  asio::awaitable<std::optional<std::expected<Item, Error>>> next() override {
    if (!item_) co_return std::nullopt;
    Item out = std::move(*item_);
    // Moving the value out leaves the optional engaged, so without the reset a second next() would
    // return a moved-from item instead of the end.
    item_.reset();
    co_return std::expected<Item, Error>(std::move(out));
  }

 private:
  std::optional<Item> item_;
};

}  // namespace

MemoryLookup::MemoryLookup(WallClock clock) : t_(std::make_shared<Table>()), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void MemoryLookup::add_endpoint_info(const pemu_base::EndpointAddr& addr) const {
  const auto now = clock_();
  const auto info = pemu_base::EndpointInfo::from_endpoint_addr(addr);
  std::unique_lock g(t_->mu);
  auto it = t_->endpoints.find(addr.id());
  if (it == t_->endpoints.end()) {
    t_->endpoints.emplace(addr.id(), Table::Entry{info.data, now});
    return;
  }
  it->second.data.add_addrs(info.data.addrs());
  it->second.data.set_user_data(std::nullopt);
  it->second.updated = now;
}

std::string MemoryLookup::debug() const {
  std::shared_lock g(t_->mu);
  return "MemoryLookup { endpoints: " + std::to_string(t_->endpoints.size()) + ", provenance: \"memory_lookup\" }";
}

std::unique_ptr<LookupSource> MemoryLookup::resolve(const pemu_base::PublicKey& id) {
  std::shared_lock g(t_->mu);
  auto it = t_->endpoints.find(id);
  if (it == t_->endpoints.end()) return nullptr;
  const auto since = it->second.updated.time_since_epoch();
  std::optional<std::uint64_t> micros;
  // The result is unsigned, so a clock set before 1970 gives no timestamp; a cast of -1 µs would
  // read as 18446744073709551615.
  if (since.count() >= 0)
    micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  Item item{pemu_base::EndpointInfo{id, it->second.data}, kProvenance, micros};
  return std::make_unique<OneItem>(std::move(item));
}

}  // namespace pemu::address_lookup
