// Address lookup services and the endpoint's registry of them: publishing the endpoint's own data to every
// service, and resolving an endpoint id through all of them as one stream of items, errors and a final failure.
#pragma once

#include "base/error.hpp"
#include "pemu_base/endpoint_data.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace base::async {
class TaskSet;
template <class T>
class Receiver;
}  // namespace base::async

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

// Why a builder could not become a service when the endpoint bound.
class AddressLookupBuilderError {
 public:
  enum class Kind { EndpointClosed, User };
  // Shows its cause alone ("Endpoint is closed").
  static AddressLookupBuilderError endpoint_closed(base::AnyError endpoint_error) {
    return AddressLookupBuilderError(Kind::EndpointClosed, {}, std::move(endpoint_error));
  }
  // "Service '<provenance>' error", caused by `source`.
  static AddressLookupBuilderError user(std::string_view provenance, base::AnyError source) {
    return AddressLookupBuilderError(Kind::User, provenance, std::move(source));
  }
  Kind kind() const { return kind_; }
  std::string_view provenance() const { return provenance_; }
  std::string message() const { return kind_ == Kind::User ? "Service '" + std::string(provenance_) + "' error" : ""; }
  const base::AnyError* cause() const { return source_.get(); }
  std::string to_string() const { return base::join_chain(message(), cause()); }

 private:
  AddressLookupBuilderError(Kind k, std::string_view p, base::AnyError source)
      : kind_(k), provenance_(p), source_(std::make_shared<base::AnyError>(std::move(source))) {}
  Kind kind_;
  std::string_view provenance_;
  std::shared_ptr<const base::AnyError> source_;
};

// The registry's counters: items and errors seen by lookup streams per service provenance, lookups started and
// lookups that ended in AddressLookupFailed. Shared by the registry's copies and its streams; only grow.
class Metrics {
 public:
  void add_result(std::string_view provenance) { add(results_, provenance); }
  void add_error(std::string_view provenance) { add(errors_, provenance); }
  std::uint64_t resolve_results(std::string_view provenance) const { return get(results_, provenance); }
  std::uint64_t resolve_errors(std::string_view provenance) const { return get(errors_, provenance); }
  std::uint64_t resolve_calls() const { return calls_.load(std::memory_order_relaxed); }
  std::uint64_t resolve_failures() const { return failures_.load(std::memory_order_relaxed); }
  void add_call() { calls_.fetch_add(1, std::memory_order_relaxed); }
  void add_failure() { failures_.fetch_add(1, std::memory_order_relaxed); }

 private:
  using Family = std::map<std::string, std::uint64_t, std::less<>>;
  void add(Family& f, std::string_view key) {
    std::lock_guard l(mu_);
    auto it = f.find(key);
    if (it == f.end()) it = f.emplace(std::string(key), 0).first;
    ++it->second;
  }
  std::uint64_t get(const Family& f, std::string_view key) const {
    std::lock_guard l(mu_);
    auto it = f.find(key);
    return it == f.end() ? 0 : it->second;
  }
  mutable std::mutex mu_;
  Family results_;  // guarded by mu_
  Family errors_;   // guarded by mu_
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> failures_{0};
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
// AddressLookupFailed; nullopt once it has ended. The sources run side by side, each in a task of its own started
// at the first next(), and their values pass on in the order they become ready, so that a service that waits
// holds no other back. Dropping the stream stops those tasks (and so their services' work).
class AddressLookupStream {
 public:
  using Value = std::variant<Item, Error, AddressLookupFailed>;
  AddressLookupStream(AddressLookupStream&&) noexcept;
  AddressLookupStream& operator=(AddressLookupStream&&) noexcept;
  ~AddressLookupStream();
  // One caller at a time; the stream must outlive the wait.
  asio::awaitable<std::optional<Value>> next();

  using SourceValue = std::optional<std::expected<Item, Error>>;  // nullopt: that source has ended

 private:
  friend class AddressLookupServices;
  AddressLookupStream(std::optional<std::vector<std::unique_ptr<LookupSource>>> sources,
                      std::shared_ptr<Metrics> metrics);
  asio::awaitable<std::optional<SourceValue>> next_source_value();
  // nullopt: no service was registered when the lookup began.
  std::optional<std::vector<std::unique_ptr<LookupSource>>> sources_;
  std::unique_ptr<base::async::TaskSet> tasks_;
  std::unique_ptr<base::async::Receiver<SourceValue>> rx_;
  std::size_t open_sources_ = 0;
  std::size_t turn_ = 0;  // sequential polling, off a run time
  std::vector<Error> errors_;
  bool started_ = false;
  bool yielded_item_ = false;
  bool finished_ = false;
  std::shared_ptr<Metrics> metrics_;
};

// The endpoint's registry. Copies are cheap and share the services, the last published data and the filter.
class AddressLookupServices {
 public:
  AddressLookupServices();
  // A registry counting into `metrics` (the endpoint's group).
  static AddressLookupServices with_metrics(std::shared_ptr<Metrics> metrics);

  // Registers a service; it first receives the last published data, if any.
  void add_boxed(std::shared_ptr<AddressLookup> service);
  void add(std::shared_ptr<AddressLookup> service) { add_boxed(std::move(service)); }
  // Applies from the next publish; what the services have is not republished.
  void set_addr_filter(pemu_base::AddrFilter filter);
  // Hands the (filtered) data to every service, in registration order, and keeps it.
  void publish(const pemu_base::EndpointData& data);
  AddressLookupStream resolve(const pemu_base::PublicKey& id) const;
  // Drops every service; the last data and the filter stay.
  void clear();

  std::size_t size() const;
  std::optional<pemu_base::EndpointData> last_data() const;
  const std::shared_ptr<Metrics>& metrics() const;
  std::uint64_t resolve_calls() const;
  std::uint64_t resolve_failures() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::address_lookup
