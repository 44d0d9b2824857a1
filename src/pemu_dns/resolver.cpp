// DnsResolver: guarded lookups (deadline, restart on reset), the combined form, resolve_host_all, reset.
#include "pemu_dns/resolver.hpp"

#include "base/async/cancel.hpp"
#include "base/async/notify.hpp"
#include "base/async/sync_mutex.hpp"
#include "base/url.hpp"
#include "pemu_dns/ares_resolver.hpp"
#include "pemu_dns/resolver_guarded.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <limits>
#include <random>

namespace pemu_dns {

// Runs DNS lookups under a deadline and starts them again when the resolver behind them is
// replaced. A DnsResolver holds a shared Inner with the current Resolver and a clock; each attempt
// registers a GuardRun with it, works on a snapshot of the Resolver, and learns from run_guarded()
// whether it finished, timed out or was reset. The combined lookup puts both address families into
// one such run, while HostAddrStream runs them as two tasks and hands out addresses as they
// arrive. The jitter helper here spreads a delay by about 20 percent either way: 300 ms gives 240
// to 359 ms.
Duration add_jitter(std::uint64_t delay_ms) {
  if (delay_ms == 0) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t j = delay_ms > std::numeric_limits<std::uint64_t>::max() / 40
                              ? std::numeric_limits<std::uint64_t>::max()
                              : delay_ms * 40;
  const std::uint64_t range = j / 100;
  const std::uint64_t half = j / 200;
  const std::uint64_t r = range == 0 ? 0 : rng() % range;
  const std::uint64_t base_ms = delay_ms > half ? delay_ms - half : 0;
  const std::uint64_t ms = base_ms > std::numeric_limits<std::uint64_t>::max() - r
                               ? std::numeric_limits<std::uint64_t>::max()
                               : base_ms + r;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

// IPv4 addresses come first, each family in the order its lookup gave.
IpAddrs LookupIter::all() const {
  IpAddrs out = v4;
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::string endpoint_record_name(const pemu_base::PublicKey& id, std::string_view origin) {
  std::string out = "_pemu.";
  out += id.to_z32();
  out += '.';
  out += origin;
  return out;
}


namespace detail {

namespace {

// The caller's cancellation, passed on to the lookups.
struct GuardOuterCancel {
  std::shared_ptr<GuardRun> run;
  void operator()(asio::cancellation_type type) {
    if (run->ended) return;
    run->cancelled = true;
    run->emit(type);
  }
};

}  // namespace

// Waits for up to two lookups and tells how they ended. At least one must be valid, because the
// coroutine is resumed only when the last running lookup ends. A stop does not resume it directly:
// it cancels the lookups, and their ends do. The lookups can therefore refer to the caller's
// locals, which stay alive until both are finished.
asio::awaitable<GuardEnd> run_guarded(Inner& in, std::shared_ptr<GuardRun> run, base::async::TimePoint deadline,
                                      asio::awaitable<void> op, asio::awaitable<void> second) {
  base::async::detail::check_no_sync_lock();
  Inner* inner = &in;
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler is kept in the run so that whichever lookup ends last can call it.
        run->resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        if (slot.is_connected()) slot.template emplace<GuardOuterCancel>(GuardOuterCancel{run});
        // The lookups start at once, inline up to their first wait; their ends are posted, never run in here.
        asio::awaitable<void> ops[GuardRun::kMaxLookups] = {std::move(op), std::move(second)};
        for (std::size_t i = 0; i < GuardRun::kMaxLookups; ++i) {
          // The caller leaves a slot empty for a family that already has its answer.
          if (!ops[i].valid()) continue;
          run->live[i] = true;
          ++run->running;
          asio::co_spawn(ex, std::move(ops[i]),
                         asio::bind_cancellation_slot(
                             run->signals[i].slot(), asio::bind_executor(ex, [run, inner, i](std::exception_ptr e) {
                               run->live[i] = false;
                               run->signals[i].slot().clear();
                               // The first exception is kept. The other lookup is not stopped by
                               // it and is still waited for.
                               if (e && !run->error) run->error = e;
                               if (--run->running > 0) return;
                               run->ended = true;
                               {
                                 // The executor is dropped under the lock because a reset may come
                                 // from another thread and looks for it there.
                                 std::lock_guard l(run->mu);
                                 run->ex.reset();
                               }
                               inner->unwatch(run);
                               if (run->timer) inner->clock->cancel_call(*run->timer);
                               // Moved out before the call, since resuming the coroutine can
                               // release what the run holds.
                               auto resume = std::move(run->resume);
                               resume();
                             })));
        }
        if (run->ended) return;
        {
          std::lock_guard l(run->mu);
          run->ex.emplace(ex);
        }
        // A reset between the snapshot and now found no executor to reach the lookups through.
        if (inner->reset_seen(*run)) run->stop(GuardRun::Why::Reset);
        // The timer holds the run weakly, so a pending deadline does not keep a finished run
        // alive.
        run->timer = inner->clock->call_at(deadline, [weak = std::weak_ptr<GuardRun>(run)] {
          if (auto r = weak.lock()) r->stop(GuardRun::Why::Deadline);
        });
      },
      asio::use_awaitable);
  co_await std::move(wait);
  // The order of these tests decides between causes that coincide: results come before the
  // caller's cancellation, that before a reset, and a reset before the deadline.
  if (!run->error) co_return GuardEnd::Done;  // the outcomes, even if a stop came meanwhile
  if (run->cancelled) std::rethrow_exception(run->error);
  if (run->reset) co_return GuardEnd::Reset;
  if (!run->timed_out) std::rethrow_exception(run->error);
  // Ended by the deadline: operation_aborted is the timeout; anything else a lookup threw is its own failure.
  try {
    std::rethrow_exception(run->error);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return GuardEnd::Deadline;
}

// Both families under one deadline and one watch for resets; a reset starts again the families still waiting.
asio::awaitable<DnsResult<LookupIter>> both_families(std::shared_ptr<Inner> in, std::string host, Duration timeout) {
  // These outlive the loop, so a family answered before a reset keeps its answer, be it addresses
  // or an error, and is not asked again.
  std::optional<DnsResult<IpAddrs>> r4, r6;
  for (;;) {
    auto run = std::make_shared<GuardRun>();
    // Registered before the lookups start, so a reset from here on is noticed. snap keeps the old
    // Resolver alive until this round's lookups have ended, even if it is replaced meanwhile.
    const std::shared_ptr<Resolver> snap = in->watch(run);
    // Taken anew in each round, so every restart gets the full timeout and the whole call can last
    // longer than timeout.
    const auto deadline = in->clock->now() + timeout;
    asio::awaitable<void> op4, op6;
    if (!r4) op4 = store_result<IpAddrs>(r4, call<IpAddrs>(*snap, Kind::A, host));
    if (!r6) op6 = store_result<IpAddrs>(r6, call<IpAddrs>(*snap, Kind::Aaaa, host));
    auto guard = run_guarded(*in, std::move(run), deadline, std::move(op4), std::move(op6));
    const GuardEnd end = co_await std::move(guard);
    // Only the family still waiting becomes a timeout. If IPv4 has answered and IPv6 has not, the
    // caller still gets the IPv4 addresses.
    if (end == GuardEnd::Deadline) {
      if (!r4) r4.emplace(std::unexpected(DnsError(DnsErrorKind::Timeout)));
      if (!r6) r6.emplace(std::unexpected(DnsError(DnsErrorKind::Timeout)));
    }
    if (r4 && r6) break;
  }
  // One successful family is enough, and the error of the other is then dropped. An empty address
  // list counts as success here.
  if (*r4 && *r6) co_return LookupIter{std::move(**r4), std::move(**r6)};
  if (*r4) co_return LookupIter{std::move(**r4), {}};
  if (*r6) co_return LookupIter{{}, std::move(**r6)};
  co_return std::unexpected(DnsError::resolve_both(std::move(r4->error()), std::move(r6->error())));
}

// The id and origin are taken by value because the coroutine may run after the caller's references
// are gone. A failed lookup and records that do not parse give different error kinds.
asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> endpoint_lookup(std::shared_ptr<Inner> in,
                                                                                     pemu_base::PublicKey id,
                                                                                     std::string origin) {
  const std::string name = endpoint_record_name(id, origin);
  auto op = guarded<std::vector<TxtRecordData>>(in, Kind::Txt, name, kLookupTimeout);
  auto records = co_await std::move(op);
  if (!records) co_return std::unexpected(LookupError(LookupErrorKind::LookupFailed, std::move(records.error())));
  auto info = endpoint_info_from_txt_lookup(name, *records);
  if (!info) co_return std::unexpected(LookupError(LookupErrorKind::ParseError, std::move(info.error())));
  co_return std::move(*info);
}

}  // namespace detail

using namespace detail;

// --- builder ---

DnsResolverBuilder& DnsResolverBuilder::nameservers(std::vector<NameserverConfig> servers) {
  s_.nameservers = std::move(servers);
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::fallback_nameservers(std::vector<NameserverConfig> servers) {
  s_.fallback_nameservers = std::move(servers);
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::use_system_config(bool on) {
  s_.use_system_config = on;
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::fallback_mode(std::optional<FallbackMode> mode) {
  s_.fallback_mode = mode;
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::clock(base::async::Clock& clock) {
  // Only the address is kept, and it is passed on to the resolver, so the clock must outlive both
  // the builder and the resolvers built from it.
  clock_ = &clock;
  return *this;
}

// The settings are left in place, so one builder can build several resolvers. Without a clock set,
// the steady clock is used.
DnsResolver DnsResolverBuilder::build() const {
  return DnsResolver::with_resolver(detail::make_ares_resolver(s_), clock_ ? *clock_ : base::async::steady_clock());
}

// --- resolver ---

DnsResolver DnsResolver::default_resolver() { return builder().build(); }

DnsResolver DnsResolver::with_resolver(std::shared_ptr<Resolver> impl, base::async::Clock& clock) {
  auto in = std::make_shared<Inner>();
  in->current = std::move(impl);
  in->clock = &clock;
  return DnsResolver(std::move(in));
}

asio::awaitable<DnsResult<IpAddrs>> DnsResolver::lookup_ipv4(std::string host, Duration timeout) const {
  return guarded<IpAddrs>(inner_, Kind::A, std::move(host), timeout);
}
asio::awaitable<DnsResult<IpAddrs>> DnsResolver::lookup_ipv6(std::string host, Duration timeout) const {
  return guarded<IpAddrs>(inner_, Kind::Aaaa, std::move(host), timeout);
}
asio::awaitable<DnsResult<std::vector<TxtRecordData>>> DnsResolver::lookup_txt(std::string host,
                                                                               Duration timeout) const {
  return guarded<std::vector<TxtRecordData>>(inner_, Kind::Txt, std::move(host), timeout);
}
asio::awaitable<DnsResult<LookupIter>> DnsResolver::lookup_ipv4_ipv6(std::string host, Duration timeout) const {
  return both_families(inner_, std::move(host), timeout);
}
// Not a coroutine itself: it hands copies to one, so neither this object nor id has to live until
// the result is awaited.
asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> DnsResolver::lookup_endpoint_by_id(
    const pemu_base::PublicKey& id, std::string origin) const {
  return endpoint_lookup(inner_, id, std::move(origin));
}

// The replacement is made from a snapshot and goes in only if that snapshot is still current. If
// two resets start from the same one, the second does not replace the first one's result, and only
// the swap that succeeded is counted.
void DnsResolver::reset() const {
  const std::shared_ptr<Resolver> snap = inner_->load();
  std::shared_ptr<Resolver> fresh = snap->reset();
  if (inner_->swap_if(snap, std::move(fresh))) inner_->resets.fetch_add(1);
}

void DnsResolver::clear_cache() const { inner_->load()->clear_cache(); }
std::uint64_t DnsResolver::resets() const { return inner_->resets.load(); }
std::string DnsResolver::debug() const { return "DnsResolver { inner: " + inner_->load()->debug() + " }"; }

// --- resolve_host_all ---

struct HostAddrStream::State {
  std::shared_ptr<Inner> in;
  std::string host;
  Duration timeout{};
  bool started = false;
  std::mutex mu;
  std::deque<pemu_base::IpAddr> queue;          // guarded by mu
  std::optional<DnsResult<IpAddrs>> result[2];  // guarded by mu; IPv4, IPv6
  std::optional<DnsError> immediate;            // an error known without a lookup
  bool yielded = false;
  bool finished = false;
  base::async::Notify changed;
  // Cancelled when the stream is destroyed or assigned over, to end lookups nobody waits for.
  base::async::CancellationToken token;
};

namespace {

// Looks up one family: 0 is IPv4, and 1 is IPv6, matching the index into result.
asio::awaitable<void> host_family(std::shared_ptr<HostAddrStream::State> s, int family) {
  auto op = guarded<IpAddrs>(s->in, family == 0 ? Kind::A : Kind::Aaaa, s->host, s->timeout);
  auto cancelled = s->token.cancelled();
  auto raced = race(std::move(op), std::move(cancelled));
  auto r = co_await std::move(raced);
  // The cancellation won the race, so the stream has been given up and nothing is stored.
  if (r.index() != 0) co_return;
  std::lock_guard l(s->mu);
  auto& res = std::get<0>(r);
  // Addresses and result are stored under one lock. If the result were visible first, next() could
  // find both families done and an empty queue, and end the stream too early.
  if (res) s->queue.insert(s->queue.end(), res->begin(), res->end());
  s->result[family] = std::move(res);
  s->changed.notify_waiters();
}

}  // namespace

HostAddrStream::HostAddrStream(HostAddrStream&&) noexcept = default;
HostAddrStream& HostAddrStream::operator=(HostAddrStream&& o) noexcept {
  if (this != &o) {
    // The stream being replaced may have lookups running, which must be stopped before its state
    // is let go. The self-assignment test keeps a stream from cancelling itself.
    if (s_) s_->token.cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}
HostAddrStream::~HostAddrStream() {
  // A moved-from stream has no state, hence the test.
  if (s_) s_->token.cancel();
}

asio::awaitable<std::optional<std::expected<pemu_base::IpAddr, DnsError>>> HostAddrStream::next() {
  // The copy keeps the state alive while this coroutine waits, even if the stream is moved or
  // destroyed. The stream must not be moved-from when next() is called.
  auto s = s_;
  if (!s->started) {
    s->started = true;
    // Lookups start with the first call, so a stream that is never read sends no queries. Literals
    // and a missing host skip them.
    if (!s->host.empty() && !s->immediate && s->queue.empty()) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, host_family(s, 0), asio::detached);
      asio::co_spawn(ex, host_family(s, 1), asio::detached);
    } else {
      s->finished = s->queue.empty() && !s->immediate;
    }
  }
  for (;;) {
    // Taken before the state is looked at. Taken afterwards, a family that finished in between
    // could notify with nobody listening, and the wait might not end.
    auto woken = s->changed.notified();
    {
      std::lock_guard l(s->mu);
      // Queued addresses go out before any end or error is considered, so the faster family's
      // addresses do not wait for the slower one.
      if (!s->queue.empty()) {
        auto a = s->queue.front();
        s->queue.pop_front();
        s->yielded = true;
        co_return a;
      }
      if (s->finished) co_return std::nullopt;
      if (s->immediate) {
        // Set before each ending, so an error is given once and the next call returns nullopt.
        s->finished = true;
        co_return std::unexpected(std::move(*s->immediate));
      }
      if (s->host.empty()) {  // a literal, all given
        s->finished = true;
        co_return std::nullopt;
      }
      if (s->result[0] && s->result[1]) {
        s->finished = true;
        auto& r4 = *s->result[0];
        auto& r6 = *s->result[1];
        // At least one family succeeded. If addresses were given out, the stream just ends and a
        // failure of the other family is not reported. If none were, as when IPv4 returned an
        // empty list and IPv6 failed, the error is NoResponse.
        if (r4 || r6) {
          if (s->yielded) co_return std::nullopt;
          co_return std::unexpected(DnsError(DnsErrorKind::NoResponse));
        }
        co_return std::unexpected(DnsError::resolve_both(std::move(r4.error()), std::move(r6.error())));
      }
    }
    // The lock has been released by the end of the block above, so a lookup task can take it and
    // store its result during the wait.
    co_await std::move(woken);
  }
}

// Prepares the state only and sends no query. Exactly one of immediate, queue and host is filled
// for a missing host, a literal and a name respectively.
HostAddrStream DnsResolver::resolve_host_all(const base::url::Url& url, Duration timeout) const {
  auto s = std::make_shared<HostAddrStream::State>();
  s->in = inner_;
  s->timeout = timeout;
  const auto& host = url.host();
  if (!host || host->kind == base::url::HostKind::Empty) {
    s->immediate = DnsError(DnsErrorKind::MissingHost);
  } else if (host->kind == base::url::HostKind::Ipv4) {
    // The first octet is in the top byte: 0xc0000201 becomes 192.0.2.1.
    const std::uint32_t v = host->ipv4;
    s->queue.push_back(pemu_base::IpAddr::v4_of({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}));
  } else if (host->kind == base::url::HostKind::Ipv6) {
    std::array<std::uint8_t, 16> b;
    // Eight 16-bit groups become sixteen bytes, high byte first: a first group of 0x2001 gives
    // b[0] = 0x20 and b[1] = 0x01.
    for (std::size_t i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<std::uint8_t>(host->ipv6[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(host->ipv6[i]);
    }
    s->queue.push_back(pemu_base::IpAddr::v6_of(b));
  } else {
    s->host = host->text;
  }
  return HostAddrStream(std::move(s));
}

}  // namespace pemu_dns

