// Address lookup services and the endpoint's registry of them: publishing the endpoint's own data to every
// service, and resolving an endpoint id through all of them as one stream of items, errors and a final failure.
#pragma once

#include "base/error.hpp"
#include "pemu_base/endpoint_data.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pemu::address_lookup {

// One answer of a service.
struct Item {
  pemu_base::EndpointInfo endpoint_info;
  std::string_view provenance;               // the service's name, e.g. "memory_lookup"
  std::optional<std::uint64_t> last_updated;  // microseconds since the Unix epoch
};

// One failure of one service: "Service '<provenance>' failed", caused by `source`.
class Error {
 public:
  Error(std::string_view provenance, base::AnyError source)
      : provenance_(provenance), source_(std::make_shared<base::AnyError>(std::move(source))) {}
  std::string_view provenance() const { return provenance_; }
  std::string message() const { return "Service '" + std::string(provenance_) + "' failed"; }
  const base::AnyError* cause() const { return source_.get(); }

 private:
  std::string_view provenance_;
  std::shared_ptr<const base::AnyError> source_;
};

// The end of a lookup that found nothing.
class AddressLookupFailed {
 public:
  enum class Kind { NoServiceConfigured, NoResults };
  static AddressLookupFailed no_service_configured() { return AddressLookupFailed(Kind::NoServiceConfigured, {}); }
  static AddressLookupFailed no_results(std::vector<Error> errors) {
    return AddressLookupFailed(Kind::NoResults, std::move(errors));
  }
  Kind kind() const { return kind_; }
  const std::vector<Error>& errors() const { return errors_; }
  // "No address lookup configured"; "All address lookup services failed or produced no results", then one line
  // per collected error ("\n    " and the error with its causes).
  std::string message() const;
  const base::AnyError* cause() const { return nullptr; }

 private:
  AddressLookupFailed(Kind kind, std::vector<Error> errors) : kind_(kind), errors_(std::move(errors)) {}
  Kind kind_;
  std::vector<Error> errors_;
};

// What one service's lookup yields: items and errors, then the end (nullopt).
class LookupSource {
 public:
  virtual ~LookupSource() = default;
  virtual asio::awaitable<std::optional<std::expected<Item, Error>>> next() = 0;
};

// A service. Called from many tasks at once; publish and resolve must not wait for anything (resolve only makes
// the source; its work happens when the source is polled).
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual std::string debug() const = 0;
  virtual void publish(const pemu_base::EndpointData& data) { (void)data; }
  // Null: this service does not look endpoints up, or knows nothing of this one.
  virtual std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey& id) {
    (void)id;
    return nullptr;
  }
};

// One merged lookup: every value is an Item, an Error of one service (the lookup goes on), or the final
// AddressLookupFailed; nullopt once it has ended.
class AddressLookupStream {
 public:
  using Value = std::variant<Item, Error, AddressLookupFailed>;
  AddressLookupStream(AddressLookupStream&&) noexcept = default;
  AddressLookupStream& operator=(AddressLookupStream&&) noexcept = default;
  asio::awaitable<std::optional<Value>> next();

 private:
  friend class AddressLookupServices;
  AddressLookupStream(std::optional<std::vector<std::unique_ptr<LookupSource>>> sources,
                      std::shared_ptr<std::atomic<std::uint64_t>> failures)
      : sources_(std::move(sources)), failures_(std::move(failures)) {}
  void count_failure() const {
    if (failures_) failures_->fetch_add(1, std::memory_order_relaxed);
  }
  // nullopt: no service was registered when the lookup began.
  std::optional<std::vector<std::unique_ptr<LookupSource>>> sources_;
  std::size_t turn_ = 0;
  std::vector<Error> errors_;
  bool yielded_item_ = false;
  bool finished_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> failures_;
};

// The endpoint's registry. Copies are cheap and share the services, the last published data and the filter.
class AddressLookupServices {
 public:
  AddressLookupServices();

  // Registers a service; it first receives the last published data, if any.
  void add(std::shared_ptr<AddressLookup> service);
  void set_addr_filter(pemu_base::AddrFilter filter);
  // Hands the (filtered) data to every service, in registration order, and keeps it.
  void publish(const pemu_base::EndpointData& data);
  AddressLookupStream resolve(const pemu_base::PublicKey& id) const;
  // Drops every service; the last data and the filter stay.
  void clear();

  std::size_t size() const;
  std::optional<pemu_base::EndpointData> last_data() const;
  std::uint64_t resolve_calls() const;
  std::uint64_t resolve_failures() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::address_lookup
