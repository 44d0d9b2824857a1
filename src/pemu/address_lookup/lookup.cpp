// The address lookup registry and its merged lookup stream.
#include "pemu/address_lookup/lookup.hpp"

#include "base/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace pemu::address_lookup {

std::string AddressLookupFailed::message() const {
  if (kind_ == Kind::NoServiceConfigured) return "No address lookup configured";
  std::string out = "All address lookup services failed or produced no results";
  for (const Error& e : errors_) out += "\n    " + base::join_chain(e.message(), e.cause());
  return out;
}

// Three locks, each guarding one part; publish takes `services` (shared) before `last_data`.
struct AddressLookupServices::Shared {
  mutable std::shared_mutex services_mu;
  std::vector<std::shared_ptr<AddressLookup>> services;
  mutable std::shared_mutex data_mu;
  std::optional<pemu_base::EndpointData> last_data;
  mutable std::shared_mutex filter_mu;
  pemu_base::AddrFilter filter;
  mutable std::atomic<std::uint64_t> resolve_calls{0};
  std::shared_ptr<std::atomic<std::uint64_t>> resolve_failures = std::make_shared<std::atomic<std::uint64_t>>(0);
};

AddressLookupServices::AddressLookupServices() : s_(std::make_shared<Shared>()) {}

void AddressLookupServices::add(std::shared_ptr<AddressLookup> service) {
  {
    std::shared_lock g(s_->data_mu);
    if (s_->last_data) service->publish(*s_->last_data);
  }
  std::unique_lock g(s_->services_mu);
  s_->services.push_back(std::move(service));
}

void AddressLookupServices::set_addr_filter(pemu_base::AddrFilter filter) {
  std::unique_lock g(s_->filter_mu);
  s_->filter = std::move(filter);
}

void AddressLookupServices::publish(const pemu_base::EndpointData& data) {
  pemu_base::EndpointData filtered;
  {
    std::shared_lock g(s_->filter_mu);
    filtered = data.apply_filter(s_->filter).get();
  }
  std::shared_lock g(s_->services_mu);
  for (const auto& s : s_->services) s->publish(filtered);
  std::unique_lock d(s_->data_mu);
  s_->last_data = std::move(filtered);
}

AddressLookupStream AddressLookupServices::resolve(const pemu_base::PublicKey& id) const {
  s_->resolve_calls.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock g(s_->services_mu);
  if (s_->services.empty()) {
    return AddressLookupStream(std::nullopt, s_->resolve_failures);
  }
  std::vector<std::unique_ptr<LookupSource>> sources;
  for (const auto& s : s_->services)
    if (auto src = s->resolve(id)) sources.push_back(std::move(src));
  return AddressLookupStream(std::move(sources), s_->resolve_failures);
}

void AddressLookupServices::clear() {
  std::vector<std::shared_ptr<AddressLookup>> gone;
  {
    std::unique_lock g(s_->services_mu);
    gone.swap(s_->services);
  }
}

std::size_t AddressLookupServices::size() const {
  std::shared_lock g(s_->services_mu);
  return s_->services.size();
}

std::optional<pemu_base::EndpointData> AddressLookupServices::last_data() const {
  std::shared_lock g(s_->data_mu);
  return s_->last_data;
}

std::uint64_t AddressLookupServices::resolve_calls() const { return s_->resolve_calls.load(); }
std::uint64_t AddressLookupServices::resolve_failures() const { return s_->resolve_failures->load(); }

// The sources are taken in turn, one value each; a source that ends leaves the set. (Every service of this
// program answers at once when polled; a service that waits would hold the others back until it answers.)
asio::awaitable<std::optional<AddressLookupStream::Value>> AddressLookupStream::next() {
  static const auto log = base::log::logger("pemu::address_lookup");
  if (finished_) co_return std::nullopt;
  if (!sources_) {
    finished_ = true;
    count_failure();
    co_return Value(AddressLookupFailed::no_service_configured());
  }
  auto& sources = *sources_;
  while (!sources.empty()) {
    if (turn_ >= sources.size()) turn_ = 0;
    auto v = co_await sources[turn_]->next();
    if (!v) {
      sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(turn_));
      continue;
    }
    ++turn_;
    if (v->has_value()) {
      yielded_item_ = true;
      co_return Value(std::move(**v));
    }
    Error e = std::move(v->error());
    log->debug("address lookup error: {}", base::join_chain(e.message(), e.cause()));
    errors_.push_back(e);
    co_return Value(std::move(e));
  }
  finished_ = true;
  if (yielded_item_) co_return std::nullopt;
  count_failure();
  co_return Value(AddressLookupFailed::no_results(std::move(errors_)));
}

}  // namespace pemu::address_lookup
