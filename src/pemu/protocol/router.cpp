// The router's accept loop, connection tasks and ordered shutdown.
#include "pemu/protocol/router.hpp"

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_set.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"

#include <mutex>

namespace pemu {

// Connections flow from the endpoint through feed and a one-slot channel into accept_loop, which
// spawns a handle_connection task for each attempt it takes under the cap. That task looks up the
// handler by ALPN, then runs its on_accepting and accept. The handler map is const from spawn on,
// so the tasks share it without a lock. Router::shutdown cancels the token in State and joins the
// loop's task; the teardown itself is the tail of accept_loop, which also runs when the endpoint
// stops giving attempts.
std::string_view describe(AcceptErrorKind kind) { return kind == AcceptErrorKind::NotAllowed ? "Not allowed." : ""; }

namespace {

using Handlers = std::map<quic::Bytes, std::shared_ptr<const ProtocolHandler>>;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu::protocol");
  return l;
}

// Its return drops tx, which makes the loop's receive come up empty and so starts the teardown.
asio::awaitable<void> feed(Endpoint ep, base::async::Sender<Incoming> tx) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto sending = tx.send(std::move(*in));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;  // the loop is gone; the attempt is refused as it is dropped
  }
}

asio::awaitable<void> handle_connection(Incoming in, std::shared_ptr<const Handlers> handlers) {
  auto accepting = std::move(in).accept();
  if (!accepting) {
    log()->warn("Ignoring connection: accepting failed: {}", accepting.error().to_string());
    co_return;
  }
  auto alpn = co_await accepting->alpn();
  if (!alpn) {
    log()->warn("Ignoring connection: invalid handshake: {}", alpn.error().to_string());
    co_return;
  }
  auto it = handlers->find(*alpn);
  // A miss is possible although spawn sets the endpoint's ALPNs from the same registrations:
  // set_alpns can be called on the endpoint again later.
  if (it == handlers->end()) {
    log()->warn("Ignoring connection: unsupported ALPN protocol");
    auto closing = std::move(*accepting).close_unhandled();
    co_await std::move(closing);
    co_return;
  }
  const ProtocolHandler& handler = *it->second;
  auto on_accepting = handler.on_accepting(std::move(*accepting));
  auto conn = co_await std::move(on_accepting);
  if (!conn) {
    log()->warn("Accepting incoming connection ended with error: {}", conn.error().to_string());
    co_return;
  }
  auto serve = handler.accept(std::move(*conn));
  auto served = co_await std::move(serve);
  if (!served) log()->warn("Handling incoming connection ended with error: {}", served.error().to_string());
}

asio::awaitable<void> bounded_shutdown(std::shared_ptr<const ProtocolHandler> handler, std::chrono::milliseconds bound) {
  auto op = handler->shutdown();
  auto bounded = base::async::timeout(base::async::steady_clock(), bound, std::move(op));
  auto done = co_await std::move(bounded);
  if (!done) {
    log()->warn("handler shutdown timed out after {} ms, aborting: {}", bound.count(), handler->debug());
    co_return;
  }
  log()->debug("handler shut down: {}", handler->debug());
}

// An error whose failed() is false gets no line; the final drain in accept_loop makes the same
// distinction for the tasks it aborted.
void log_end(const base::async::JoinResult<void>& r) {
  if (r) {
    log()->trace("Task finished");
  } else if (r.error().failed()) {
    log()->error("Task panicked: {}", r.error().to_string());
  }
}

asio::awaitable<void> accept_loop(Endpoint ep, std::shared_ptr<const Handlers> handlers, base::async::CancellationToken token,
                                  RouterOptions options, base::async::RuntimeHandle rt) {
  base::async::CancelOnDrop guard(token);
  // Kept apart from the acceptor so that the cap counts connection tasks only, and so that feed
  // can be stopped while connections are still being served.
  base::async::JoinSet<void> conns(rt);
  base::async::JoinSet<void> acceptor(rt);
  auto [tx, rx] = base::async::channel<Incoming>(1);
  acceptor.spawn(feed(ep, std::move(tx)));
  for (;;) {
    // The join branch is armed only while a task exists: join_next on an empty set gives nothing
    // at once, which the drain loops below rely on to end, and would win here again and again.
    auto ev = co_await base::async::select(base::async::cancelled(token),
                                           base::async::when(!conns.empty(), base::async::join_next(conns)),
                                           base::async::recv(rx));
    if (ev.index() == 0) break;
    if (ev.index() == 1) {
      log_end(std::get<1>(ev).result);
      continue;
    }
    auto& in = std::get<2>(ev);
    if (!in) break;  // the endpoint was closed elsewhere
    // With a cap of 1 and one task running, 1 >= 1 refuses the next attempt. Unfinished handshakes
    // count too, since the task is spawned before they complete.
    if (conns.running() >= options.max_connection_tasks) {
      log()->warn("Refusing connection: {} connection tasks are running", conns.running());
      std::move(*in).refuse();
      continue;
    }
    conns.spawn(handle_connection(std::move(*in), handlers));
  }

  // Nothing new is taken from here on.
  acceptor.abort_all();
  co_await acceptor.shutdown();
  rx.close();
  log()->debug("Shutting down protocol handlers");
  {
    base::async::JoinSet<void> stops(rt);
    // The bounds run side by side: two stuck handlers at 5 s each hold the router for about 5 s,
    // not 10. A handler registered under two ALPNs is called once for each.
    for (const auto& [alpn, handler] : *handlers) stops.spawn(bounded_shutdown(handler, options.handler_shutdown_timeout));
    for (;;) {
      auto n = co_await stops.join_next();
      if (!n) break;
    }
  }
  log()->debug("Cancelling connection tasks");
  conns.abort_all();
  log()->debug("Closing endpoint");
  co_await ep.close();
  log()->debug("Shutting down remaining tasks");
  // Waits until the aborted tasks are really gone, so that none outlives the router's shutdown.
  for (;;) {
    auto n = co_await conns.join_next();
    if (!n) break;
    if (!n->result && n->result.error().failed()) log()->error("Task panicked: {}", n->result.error().to_string());
  }
}

}  // namespace

asio::awaitable<std::expected<Connection, AcceptError>> ProtocolHandler::on_accepting(Accepting accepting) const {
  auto fin = std::move(accepting).finish();
  auto conn = co_await std::move(fin);
  if (!conn) co_return std::unexpected(AcceptError(AcceptError::Connecting, base::AnyError(conn.error())));
  co_return std::move(*conn);
}

struct Router::State {
  explicit State(Endpoint ep) : endpoint(std::move(ep)) {}
  ~State() {
    if (task) task->abort();
  }
  Endpoint endpoint;
  base::async::CancellationToken token;
  std::mutex mu;
  std::optional<base::async::JoinHandle<void>> task;  // guarded by mu
};

// The list takes its copy first because the map insertion moves alpn away. A repeated ALPN is
// listed twice, while the map keeps one handler for it.
RouterBuilder RouterBuilder::accept(quic::Bytes alpn, std::shared_ptr<const ProtocolHandler> handler) && {
  alpns_.push_back(alpn);
  handlers_.insert_or_assign(std::move(alpn), std::move(handler));
  return std::move(*this);
}

RouterBuilder RouterBuilder::options(RouterOptions o) && {
  options_ = o;
  return std::move(*this);
}

Router RouterBuilder::spawn(base::async::RuntimeHandle rt) && {
  endpoint_.set_alpns(alpns_);
  auto handlers = std::make_shared<const Handlers>(std::move(handlers_));
  auto state = std::make_shared<Router::State>(endpoint_);
  // The loop gets the endpoint and the token but not the State; holding the State would keep
  // ~State from running, and so from aborting the loop, when the last Router copy goes.
  auto loop = accept_loop(endpoint_, std::move(handlers), state->token, options_, rt);
  state->task.emplace(rt.spawn(std::move(loop)));
  return Router(std::move(state));
}

const Endpoint& Router::endpoint() const { return s_->endpoint; }
bool Router::is_shutdown() const { return s_->token.is_cancelled(); }

asio::awaitable<std::expected<void, base::async::JoinError>> Router::shutdown() const {
  if (is_shutdown()) co_return std::expected<void, base::async::JoinError>{};
  s_->token.cancel();
  std::optional<base::async::JoinHandle<void>> task;
  {
    std::lock_guard g(s_->mu);
    // Taking the handle out under the lock lets the join be awaited with the mutex free. Of two
    // callers that both got past the first check, one joins the loop and the other finds no task
    // and returns success without waiting.
    task.swap(s_->task);
  }
  if (!task) co_return std::expected<void, base::async::JoinError>{};
  auto r = co_await task->join();
  co_return r;
}

}  // namespace pemu
