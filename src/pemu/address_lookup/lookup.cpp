// The address lookup registry and its merged lookup stream.
#include "pemu/address_lookup/lookup.hpp"

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "base/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace pemu::address_lookup {

// Keeps the registered lookup services, fans published data out to them, and merges their answers
// to one id into a single stream. A publish filters the data, hands it to the services and stores
// the filtered form for services added later. A resolve collects one source per willing service;
// the first next() starts a pump task for each, and these feed one channel that next() reads until
// every source has reported its end. Without a current run time the sources are polled in turn
// instead. Registry copies share one state block, and streams count into its metrics.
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
  // Holds the data after filtering, so a service added later gets what the others got, even if the
  // filter has changed since.
  std::optional<pemu_base::EndpointData> last_data;
  mutable std::shared_mutex filter_mu;
  pemu_base::AddrFilter filter;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
};

AddressLookupServices::AddressLookupServices() : s_(std::make_shared<Shared>()) {}

AddressLookupServices AddressLookupServices::with_metrics(std::shared_ptr<Metrics> metrics) {
  AddressLookupServices r;
  // Written without a lock, which works because no copy of r exists yet.
  r.s_->metrics = std::move(metrics);
  return r;
}

void AddressLookupServices::add_boxed(std::shared_ptr<AddressLookup> service) {
  {
    std::shared_lock g(s_->data_mu);
    if (s_->last_data) service->publish(*s_->last_data);
  }
  // The data lock is released before this one is taken. publish takes them in the order services,
  // then data, so holding data while waiting here could deadlock.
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
  s_->metrics->add_call();
  std::shared_lock g(s_->services_mu);
  if (s_->services.empty()) {
    // No service at all is passed on as nullopt, which the stream reports as NoServiceConfigured.
    // If services exist but each returned null, the vector is merely empty and the end is
    // NoResults.
    return AddressLookupStream(std::nullopt, s_->metrics);
  }
  std::vector<std::unique_ptr<LookupSource>> sources;
  for (const auto& s : s_->services)
    if (auto src = s->resolve(id)) sources.push_back(std::move(src));
  return AddressLookupStream(std::move(sources), s_->metrics);
}

void AddressLookupServices::clear() {
  std::vector<std::shared_ptr<AddressLookup>> gone;
  {
    std::unique_lock g(s_->services_mu);
    // The services are swapped out under the lock and released when gone goes out of scope, after
    // unlocking, so that no service's destructor runs with the lock held.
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

const std::shared_ptr<Metrics>& AddressLookupServices::metrics() const { return s_->metrics; }
std::uint64_t AddressLookupServices::resolve_calls() const { return s_->metrics->resolve_calls(); }
std::uint64_t AddressLookupServices::resolve_failures() const { return s_->metrics->resolve_failures(); }

namespace {

// Values a source's task hands to its stream; few per source, so a small queue never holds a source back long.
constexpr std::size_t kSourceQueue = 16;

// Runs one source to its end, passing each value on, then its end.
asio::awaitable<void> pump_source(std::unique_ptr<LookupSource> src,
                                  base::async::Sender<AddressLookupStream::SourceValue> tx) {
  // The end is sent as a value too, since the stream counts ends to know when it is done. A failed
  // send means nobody reads any more, so the source is dropped.
  for (;;) {
    auto asking = src->next();
    auto v = co_await std::move(asking);
    const bool ended = !v.has_value();
    auto sending = tx.send(std::move(v));
    auto sent = co_await std::move(sending);
    if (!sent || ended) co_return;
  }
}

}  // namespace

AddressLookupStream::AddressLookupStream(std::optional<std::vector<std::unique_ptr<LookupSource>>> sources,
                                         std::shared_ptr<Metrics> metrics)
    : sources_(std::move(sources)), metrics_(std::move(metrics)) {}
// The moves and the destructor are defined in this file because the header only forward-declares
// TaskSet and Receiver, which the unique_ptr members need complete.
AddressLookupStream::AddressLookupStream(AddressLookupStream&&) noexcept = default;
AddressLookupStream& AddressLookupStream::operator=(AddressLookupStream&&) noexcept = default;
// The task set goes first: its tasks hold their senders of rx_.
AddressLookupStream::~AddressLookupStream() { tasks_.reset(); }

// The next value of any source: from the sources' tasks on a run time; polled in turn elsewhere.
asio::awaitable<std::optional<AddressLookupStream::SourceValue>> AddressLookupStream::next_source_value() {
  auto& sources = *sources_;
  if (!started_) {
    started_ = true;
    // Counted before the vector is cleared below; next() takes one off for each source that ends.
    open_sources_ = sources.size();
    if (auto rt = base::async::RuntimeHandle::current(); rt && !sources.empty()) {
      auto [tx, rx] = base::async::make_channel<SourceValue>(kSourceQueue);
      rx_ = std::make_unique<base::async::Receiver<SourceValue>>(std::move(rx));
      tasks_ = std::make_unique<base::async::TaskSet>(*rt);
      for (auto& src : sources) tasks_->spawn(pump_source(std::move(src), tx));
      // Removes the moved-from pointers only. sources_ itself stays engaged, so next() does not
      // mistake this for a lookup without services.
      sources.clear();
    }
  }
  // Also covers a lookup with no sources, where the polling below would index an empty vector.
  if (open_sources_ == 0) co_return std::nullopt;
  if (rx_) {
    auto receiving = rx_->recv();
    auto v = co_await std::move(receiving);
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }
  // Erasing an ended source leaves turn_ on its successor. With three sources and turn_ at 2, the
  // end of the last one leaves size 2, and the next call wraps to 0.
  if (turn_ >= sources.size()) turn_ = 0;
  auto asking = sources[turn_]->next();
  auto v = co_await std::move(asking);
  if (!v)
    sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(turn_));
  else
    ++turn_;
  // Two levels of optional: an empty inner value says that this source ended, an empty outer one
  // that they all have.
  co_return SourceValue(std::move(v));
}

asio::awaitable<std::optional<AddressLookupStream::Value>> AddressLookupStream::next() {
  static const auto log = base::log::logger("pemu::address_lookup");
  if (finished_) co_return std::nullopt;
  if (!sources_) {
    finished_ = true;
    metrics_->add_failure();
    co_return Value(AddressLookupFailed::no_service_configured());
  }
  for (;;) {
    auto waiting = next_source_value();
    auto v = co_await std::move(waiting);
    if (!v) break;  // every source has ended
    if (!v->has_value()) {
      --open_sources_;
      continue;
    }
    auto& value = **v;
    if (value.has_value()) {
      yielded_item_ = true;
      metrics_->add_result(value->provenance);
      co_return Value(std::move(*value));
    }
    Error e = std::move(value.error());
    log->debug("address lookup error: {}", base::join_chain(e.message(), e.cause()));
    metrics_->add_error(e.provenance());
    // The error is both kept and returned: the caller sees it now, and again inside the final
    // failure if no item ever comes.
    errors_.push_back(e);
    co_return Value(std::move(e));
  }
  finished_ = true;
  tasks_.reset();
  // One item is enough to end quietly, whatever errors came with it. A lone failing service
  // instead gives its Error, then AddressLookupFailed, then nullopt.
  if (yielded_item_) co_return std::nullopt;
  metrics_->add_failure();
  co_return Value(AddressLookupFailed::no_results(std::move(errors_)));
}

}  // namespace pemu::address_lookup
