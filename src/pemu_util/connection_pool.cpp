// The pool actor and its connection actors. The pool actor owns the map of remotes and the idle queue and never
// waits on a connection actor: each connection actor is a task of its own with an unbounded inbox, so a slow
// dial to one remote holds up no request for another, and the actors' notices back to the pool cannot meet a
// pool that waits on them.
#include "pemu_util/connection_pool.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"

namespace pemu::util::connection_pool {

namespace async = base::async;
using pemu_base::PublicKey;

namespace {

const auto& log() {
  static const auto l = base::log::logger("pemu_util::connection_pool");
  return l;
}

std::string_view kind_name(PoolConnectErrorKind k) {
  switch (k) {
    case PoolConnectErrorKind::Shutdown: return "Shutdown";
    case PoolConnectErrorKind::Timeout: return "Timeout";
    case PoolConnectErrorKind::TooManyConnections: return "TooManyConnections";
    case PoolConnectErrorKind::ConnectError: return "ConnectError";
    case PoolConnectErrorKind::OnConnectError: return "OnConnectError";
  }
  return "?";
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// --- PoolConnectError ---

PoolConnectError PoolConnectError::connect_error(base::AnyError source, pemu_base::Meta meta) {
  PoolConnectError e(PoolConnectErrorKind::ConnectError, meta);
  e.source_ = std::make_shared<const base::AnyError>(std::move(source));
  return e;
}

PoolConnectError PoolConnectError::on_connect_error(base::AnyError source, pemu_base::Meta meta) {
  PoolConnectError e(PoolConnectErrorKind::OnConnectError, meta);
  e.source_ = std::make_shared<const base::AnyError>(std::move(source));
  return e;
}

std::string_view PoolConnectError::message() const {
  switch (kind_) {
    case PoolConnectErrorKind::Shutdown: return "Connection pool is shut down";
    case PoolConnectErrorKind::Timeout: return "Timeout during connect";
    case PoolConnectErrorKind::TooManyConnections: return "Too many connections";
    case PoolConnectErrorKind::ConnectError:
    case PoolConnectErrorKind::OnConnectError: return "";
  }
  return "";
}

std::string PoolConnectError::display() const {
  if (source_) return source_->message().empty() ? source_->to_string() : source_->message();
  return std::string(message());
}

std::string PoolConnectError::to_string() const { return base::join_chain(message(), cause()); }

std::string PoolConnectError::debug() const {
  std::string out = display();
  if (!source_) return out;
  // The source's own causes, one per line (the source itself is shown in the first line).
  if (const base::AnyError* next = source_->cause()) {
    out += "\n\nCaused by:";
    int i = 0;
    for (const base::AnyError* e = next; e; e = e->cause())
      if (!e->message().empty()) out += "\n    " + std::to_string(i++) + ": " + e->message();
  }
  return out;
}

std::string PoolConnectError::debug_alt() const {
  std::string out = std::string(kind_name(kind_)) + " {\n";
  if (source_) out += "    source: " + quoted_text(source_->to_string()) + ",\n";
  out += "    meta: " + meta.debug() + ",\n}";
  return out;
}

// --- holds ---

namespace detail {

// Idle: the holds fell from 1 to 0. Closed: the connection closed. Used: the pool handed out a reference itself.
enum class Event { Idle, Closed, Used };

// One per connection actor: the holds handed out and the actor's event channel, which the drop from 1 to 0 feeds.
struct Counter {
  explicit Counter(async::Sender<Event> ev) : events(std::move(ev)) {}
  std::atomic<std::size_t> count{0};
  async::Sender<Event> events;
};

void release(Counter& c) {
  if (c.count.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)c.events.try_send(Event::Idle);
}

// What a connected actor publishes so that the pool actor can hand out references itself, one hop shorter:
// the connection and its hold counter, and the requests forwarded to the actor and not yet answered by it. The
// pool answers a request itself only when none is pending, so answers keep the order the requests came in.
struct Serving {
  std::mutex mu;
  std::optional<Connection> conn;    // guarded by mu; set once connected
  std::shared_ptr<Counter> counter;  // guarded by mu
  std::atomic<std::uint64_t> pending{0};
};

// The running tasks of one pool, for shutdown and tests.
struct TaskCount {
  std::mutex mu;
  std::size_t n = 0;  // guarded by mu
  async::Notify ended;
  std::atomic<std::uint64_t> requests{0};  // requests the pool actor has routed
};

class TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<TaskCount> c) : c_(std::move(c)) {
    std::lock_guard l(c_->mu);
    ++c_->n;
  }
  TaskGuard(TaskGuard&&) noexcept = default;
  ~TaskGuard() {
    if (!c_) return;
    bool last;
    {
      std::lock_guard l(c_->mu);
      last = --c_->n == 0;
    }
    if (last) c_->ended.notify_waiters();
  }

 private:
  std::shared_ptr<TaskCount> c_;
};

using Reply = std::expected<ConnectionRef, PoolConnectError>;

struct RequestRef {
  PublicKey id;
  async::OneshotSender<Reply> reply;
};
// A connection actor's connection went idle. `generation` names the actor, so that a late notice of an actor
// the pool has already replaced does not touch its successor.
struct ConnectionIdle {
  PublicKey id;
  std::uint64_t generation;
};
// Drop `id`'s connection actor (any, or only the one of `generation`).
struct ConnectionShutdown {
  PublicKey id;
  std::optional<std::uint64_t> generation;
};
struct ListConnections {
  async::OneshotSender<std::vector<PublicKey>> reply;
};
struct StopPool {
  async::OneshotSender<bool> done;
};
using ActorMessage = std::variant<RequestRef, ConnectionIdle, ConnectionShutdown, ListConnections, StopPool>;

constexpr std::size_t kInboxCapacity = 100;

struct PoolShared {
  async::Sender<ActorMessage> tx;
  std::shared_ptr<TaskCount> tasks;
};

// Read-only after construction; shared by the pool actor and its connection actors.
struct Context {
  explicit Context(async::RuntimeHandle r) : rt(std::move(r)) {}
  Options options;
  async::Clock* clock;
  std::shared_ptr<const Dialer> dialer;
  quic::Bytes alpn;
  async::WeakSender<ActorMessage> pool;  // weak: the pool's users own it, not its own actors
  std::shared_ptr<TaskCount> tasks;
  async::RuntimeHandle rt;
  async::CancellationToken stop;  // cancelled when the pool stops: dials still running are abandoned

  // Queues `msg` for the pool, waiting for room; false once the pool has stopped.
  asio::awaitable<bool> tell(ActorMessage msg) const {
    async::Sender<ActorMessage> tx = pool.upgrade();
    if (!tx) co_return false;
    auto sent = co_await tx.send(std::move(msg));
    co_return sent.has_value();
  }
};

namespace {

asio::awaitable<std::expected<Connection, PoolConnectError>> dial(std::shared_ptr<const Context> ctx, PublicKey id) {
  pemu_base::EndpointAddr addr(id);
  quic::Bytes alpn = ctx->alpn;
  auto conn = co_await ctx->dialer->connect(std::move(addr), std::move(alpn));
  if (!conn) co_return std::unexpected(PoolConnectError::connect_error(std::move(conn.error())));
  if (ctx->options.on_connect) {
    auto hooked = co_await (*ctx->options.on_connect)(*ctx->dialer, *conn);
    if (!hooked) co_return std::unexpected(PoolConnectError::on_connect_error(std::move(hooked.error())));
  }
  co_return std::move(*conn);
}

asio::awaitable<std::expected<Connection, PoolConnectError>> bounded_dial(std::shared_ptr<const Context> ctx,
                                                                          PublicKey id) {
  auto dialling = dial(ctx, id);
  auto bounded = co_await async::timeout(*ctx->clock, ctx->options.connect_timeout, std::move(dialling));
  if (!bounded) co_return std::unexpected(PoolConnectError(PoolConnectErrorKind::Timeout));
  co_return std::move(*bounded);
}

asio::awaitable<void> watch_closed(Connection conn, async::Sender<Event> events) {
  auto closed = co_await conn.closed();
  (void)closed;
  (void)events.try_send(Event::Closed);
}

std::string id_text(const PublicKey& id) { return std::string(id.fmt_short().view()); }

const std::uint8_t kIdle[] = {'i', 'd', 'l', 'e'};
const std::uint8_t kDrop[] = {'d', 'r', 'o', 'p'};

asio::awaitable<void> run_connection_actor(std::shared_ptr<const Context> ctx, PublicKey id, std::uint64_t generation,
                                           async::Receiver<RequestRef> inbox, std::shared_ptr<Serving> serving,
                                           TaskGuard guard) {
  (void)guard;
  const std::string node = id_text(id);
  // The dial runs as a task of its own so that the pool's stop can abandon it.
  std::expected<Connection, PoolConnectError> outcome = std::unexpected(PoolConnectError(PoolConnectErrorKind::Shutdown));
  {
    async::JoinSet<std::expected<Connection, PoolConnectError>> dialling(ctx->rt);
    dialling.spawn(bounded_dial(ctx, id));
    auto ev = co_await async::select(async::join_next(dialling), async::cancelled(ctx->stop));
    if (ev.index() == 0 && std::get<0>(ev).result) outcome = std::move(*std::get<0>(ev).result);
  }
  if (!outcome) {
    log()->debug("Failed to connect {}, requesting shutdown node_id={}", outcome.error().debug(), node);
    ConnectionShutdown bye{id, generation};
    auto telling = ctx->tell(ActorMessage(std::move(bye)));
    if (!co_await std::move(telling)) co_return;
  }

  // (No structured bindings in coroutines: g++ 12 miscompiles them.)
  auto events = async::unbounded_channel<Event>();
  async::Sender<Event> events_tx = std::move(events.first);
  async::Receiver<Event> events_rx = std::move(events.second);
  auto counter = std::make_shared<Counter>(events_tx);
  async::JoinSet<void> watchers(ctx->rt);
  if (outcome) watchers.spawn(watch_closed(*outcome, events_tx));
  if (outcome) {
    std::lock_guard l(serving->mu);
    serving->conn = *outcome;
    serving->counter = counter;
  }
  events_tx.reset();
  std::optional<async::TimePoint> idle_deadline;
  bool close_seen = false;

  for (;;) {
    std::variant<std::optional<RequestRef>, std::optional<Event>> ev;
    {
      auto sel = async::select(async::recv(inbox), async::recv(events_rx));
      if (idle_deadline) {
        auto r = co_await async::timeout_at(*ctx->clock, *idle_deadline, std::move(sel));
        if (!r) {
          idle_deadline.reset();
          // The pool may have handed out a reference meanwhile: then the connection is in use again.
          if (counter->count.load(std::memory_order_acquire) != 0) continue;
          log()->trace("Idle timer expired, requesting shutdown node_id={}", node);
          ConnectionShutdown bye{id, generation};
          auto telling = ctx->tell(ActorMessage(std::move(bye)));
          (void)co_await std::move(telling);
          continue;
        }
        ev = std::move(*r);
      } else {
        ev = co_await std::move(sel);
      }
    }
    if (ev.index() == 0) {
      auto& req = std::get<0>(ev);
      if (!req) break;  // the pool removed this actor and every queued request is answered
      if (outcome) {
        const std::size_t holds = counter->count.fetch_add(1, std::memory_order_acq_rel) + 1;
        ConnectionRef ref(*outcome, OneConnection(counter));
        log()->info("Handing out ConnectionRef {} node_id={}", holds, node);
        idle_deadline.reset();
        (void)req->reply.send(Reply(std::move(ref)));  // a caller that is gone drops the reference at once
      } else {
        (void)req->reply.send(Reply(std::unexpected(outcome.error())));
      }
      serving->pending.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    auto& event = std::get<1>(ev);
    if (!event) continue;  // cannot happen while the counter holds its sender
    if (*event == Event::Used) {
      idle_deadline.reset();
      continue;
    }
    if (*event == Event::Closed) {
      if (close_seen) continue;
      close_seen = true;
      ConnectionShutdown bye{id, generation};
      auto telling = ctx->tell(ActorMessage(std::move(bye)));
      (void)co_await std::move(telling);
      continue;
    }
    if (counter->count.load(std::memory_order_acquire) != 0) continue;
    log()->trace("Idle node_id={}", node);
    ConnectionIdle idle{id, generation};
    auto telling = ctx->tell(ActorMessage(std::move(idle)));
    if (!co_await std::move(telling)) break;
    idle_deadline = ctx->clock->now() + ctx->options.idle_timeout;
  }

  {
    std::lock_guard l(serving->mu);
    serving->conn.reset();
  }
  if (outcome) {
    const bool held = counter->count.load(std::memory_order_acquire) != 0;
    outcome->close(0, held ? std::span<const std::uint8_t>(kDrop) : std::span<const std::uint8_t>(kIdle));
  }
  watchers.abort_all();
  log()->trace("Connection actor shutting down node_id={}", node);
}

struct Entry {
  async::Sender<RequestRef> inbox;
  std::uint64_t generation;
  std::shared_ptr<Serving> serving;
};

class Actor {
 public:
  Actor(std::shared_ptr<const Context> ctx, async::Receiver<ActorMessage> inbox)
      : ctx_(std::move(ctx)), inbox_(std::move(inbox)), conns_(ctx_->rt) {}

  asio::awaitable<void> run(TaskGuard guard) {
    (void)guard;
    std::vector<async::OneshotSender<bool>> stop_replies;
    for (;;) {
      auto ev = co_await async::select(async::recv(inbox_), async::when(conns_.size() != 0, async::join_next(conns_)));
      if (ev.index() == 1) continue;  // a connection actor ended; its entry was removed before
      auto& msg = std::get<0>(ev);
      if (!msg) break;  // every handle is gone
      if (auto* stop = std::get_if<StopPool>(&*msg)) {
        stop_replies.push_back(std::move(stop->done));
        break;
      }
      handle_msg(std::move(*msg));
    }
    ctx_->stop.cancel();
    // Stopping: refuse new messages; queued requests are dropped unanswered (their callers see Shutdown).
    inbox_.close();
    for (;;) {
      auto m = inbox_.try_recv();
      if (!m) break;
      if (auto* stop = std::get_if<StopPool>(&*m)) stop_replies.push_back(std::move(stop->done));
    }
    map_.clear();  // closes every connection actor's inbox: each answers what it holds, closes and ends
    idle_.clear();
    for (;;) {
      auto done = co_await conns_.join_next();
      if (!done) break;
    }
    for (auto& r : stop_replies) (void)r.send(true);
  }

 private:
  void handle_msg(ActorMessage msg) {
    std::visit([this](auto& m) { handle(m); }, msg);
  }

  void remove_idle(const PublicKey& id) {
    auto it = std::find(idle_.begin(), idle_.end(), id);
    if (it != idle_.end()) idle_.erase(it);
  }

  void handle(RequestRef& req) {
    ctx_->tasks->requests.fetch_add(1, std::memory_order_relaxed);
    remove_idle(req.id);
    auto it = map_.find(req.id);
    if (it == map_.end()) {
      if (map_.size() >= ctx_->options.max_connections) {
        if (idle_.empty()) {
          (void)req.reply.send(Reply(std::unexpected(PoolConnectError(PoolConnectErrorKind::TooManyConnections))));
          return;
        }
        PublicKey oldest = idle_.front();
        idle_.pop_front();
        log()->trace("removing oldest idle connection {}", oldest.to_string());
        map_.erase(oldest);
      }
      auto [tx, rx] = async::unbounded_channel<RequestRef>();
      const std::uint64_t generation = next_generation_++;
      auto serving = std::make_shared<Serving>();
      it = map_.emplace(req.id, Entry{std::move(tx), generation, serving}).first;
      conns_.spawn(run_connection_actor(ctx_, req.id, generation, std::move(rx), std::move(serving),
                                        TaskGuard(ctx_->tasks)));
    } else if (hand_out(it->second, req)) {
      return;
    }
    // Never waits: the inbox is unbounded and its actor runs on its own. A failed send drops the request, and
    // its caller sees Shutdown.
    it->second.serving->pending.fetch_add(1, std::memory_order_acq_rel);
    (void)it->second.inbox.try_send(std::move(req));
  }

  // Answers `req` with a reference when the remote's actor is connected and has no request of its own left.
  bool hand_out(Entry& e, RequestRef& req) {
    if (e.serving->pending.load(std::memory_order_acquire) != 0) return false;
    std::unique_lock l(e.serving->mu);
    if (!e.serving->conn) return false;
    const std::size_t holds = e.serving->counter->count.fetch_add(1, std::memory_order_acq_rel) + 1;
    ConnectionRef ref(*e.serving->conn, OneConnection(e.serving->counter));
    l.unlock();
    log()->info("Handing out ConnectionRef {} node_id={}", holds, id_text(req.id));
    (void)e.serving->counter->events.try_send(Event::Used);  // before any drop of this reference: disarms the timer
    (void)req.reply.send(Reply(std::move(ref)));  // a caller that is gone drops the reference at once
    return true;
  }

  void handle(ConnectionIdle& m) {
    auto it = map_.find(m.id);
    if (it == map_.end() || it->second.generation != m.generation) return;
    remove_idle(m.id);
    idle_.push_back(m.id);
    log()->trace("connection idle id={}", id_text(m.id));
  }

  void handle(ConnectionShutdown& m) {
    auto it = map_.find(m.id);
    if (it == map_.end() || (m.generation && it->second.generation != *m.generation)) return;
    map_.erase(it);
    remove_idle(m.id);
    log()->trace("removed connection id={}", id_text(m.id));
  }

  void handle(ListConnections& m) {
    std::vector<PublicKey> ids;
    for (const auto& [id, entry] : map_) ids.push_back(id);
    (void)m.reply.send(std::move(ids));
  }

  void handle(StopPool&) {}

  std::shared_ptr<const Context> ctx_;
  async::Receiver<ActorMessage> inbox_;
  std::map<PublicKey, Entry> map_;
  std::deque<PublicKey> idle_;  // oldest idle first; each id at most once
  async::JoinSet<void> conns_;
  std::uint64_t next_generation_ = 1;
};

asio::awaitable<void> run_actor(std::shared_ptr<Actor> actor, TaskGuard guard) { co_await actor->run(std::move(guard)); }

}  // namespace
}  // namespace detail

// --- ConnectionPool ---

ConnectionPool::ConnectionPool(std::shared_ptr<const Dialer> dialer, quic::Bytes alpn, Options options,
                               async::RuntimeHandle rt) {
  auto [tx, rx] = async::channel<detail::ActorMessage>(detail::kInboxCapacity);
  auto tasks = std::make_shared<detail::TaskCount>();
  auto ctx = std::make_shared<detail::Context>(rt);
  ctx->clock = options.clock ? options.clock : &async::steady_clock();
  ctx->options = std::move(options);
  ctx->dialer = std::move(dialer);
  ctx->alpn = std::move(alpn);
  ctx->pool = tx.downgrade();
  ctx->tasks = tasks;
  auto actor = std::make_shared<detail::Actor>(std::move(ctx), std::move(rx));
  s_ = std::make_shared<detail::PoolShared>(detail::PoolShared{std::move(tx), tasks});
  rt.spawn(detail::run_actor(std::move(actor), detail::TaskGuard(tasks)));
}

asio::awaitable<std::expected<ConnectionRef, PoolConnectError>> ConnectionPool::get_or_connect(PublicKey id) const {
  auto ends = async::oneshot<detail::Reply>();
  detail::ActorMessage msg(detail::RequestRef{id, std::move(ends.first)});
  async::Sender<detail::ActorMessage> tx = s_->tx;
  auto sent = co_await tx.send(std::move(msg));
  if (!sent) co_return std::unexpected(PoolConnectError(PoolConnectErrorKind::Shutdown));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(PoolConnectError(PoolConnectErrorKind::Shutdown));
  co_return std::move(*reply);
}

asio::awaitable<bool> ConnectionPool::close(PublicKey id) const {
  async::Sender<detail::ActorMessage> tx = s_->tx;
  detail::ActorMessage msg(detail::ConnectionShutdown{id, std::nullopt});
  auto sent = co_await tx.send(std::move(msg));
  co_return sent.has_value();
}

asio::awaitable<void> ConnectionPool::shutdown() const {
  {
    auto ends = async::oneshot<bool>();
    async::Sender<detail::ActorMessage> tx = s_->tx;
    detail::ActorMessage msg(detail::StopPool{std::move(ends.first)});
    auto sent = co_await tx.send(std::move(msg));
    if (sent) (void)co_await ends.second.recv();
  }
  co_await stopped();
}

asio::awaitable<std::vector<PublicKey>> ConnectionPool::listed() const {
  auto ends = async::oneshot<std::vector<PublicKey>>();
  async::Sender<detail::ActorMessage> tx = s_->tx;
  detail::ActorMessage msg(detail::ListConnections{std::move(ends.first)});
  auto sent = co_await tx.send(std::move(msg));
  if (!sent) co_return std::vector<PublicKey>{};
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::vector<PublicKey>{};
  co_return std::move(*reply);
}

std::size_t ConnectionPool::live_tasks() const {
  std::lock_guard l(s_->tasks->mu);
  return s_->tasks->n;
}

std::uint64_t ConnectionPool::requests_routed() const { return s_->tasks->requests.load(std::memory_order_relaxed); }

asio::awaitable<void> ConnectionPool::stopped() const {
  auto tasks = s_->tasks;
  for (;;) {
    auto ended = tasks->ended.notified();
    {
      std::lock_guard l(tasks->mu);
      if (tasks->n == 0) co_return;
    }
    co_await std::move(ended);
  }
}

}  // namespace pemu::util::connection_pool
