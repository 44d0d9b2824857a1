// The in-memory node and the raw request client.
#include "pemu/testing/memory_node.hpp"

#include "base/async/clock.hpp"
#include "base/async/task_set.hpp"
#include "base/async/timeout.hpp"
#include "pemu/testing/quic_transport.hpp"

#include <atomic>

namespace pemu::testing {

namespace async = base::async;

// Everything the node's coroutines touch. The node, its accept loop and the holders of a shared
// dialer each own it through a shared_ptr, so it can outlive the MemoryNode handle.
struct MemoryNode::State {
  State(quic::Endpoint ep, pemu_base::PublicKey id, async::RuntimeHandle rt)
      : endpoint(ep), dialer(ep), id(id), rt(rt), tasks(rt) {}
  quic::Endpoint endpoint;
  TransportDialer dialer;
  pemu_base::PublicKey id;
  async::RuntimeHandle rt;
  std::map<quic::Bytes, std::shared_ptr<const ProtocolHandler>> handlers;
  MemoryNodeOptions options;
  async::TaskSet tasks;
  std::optional<async::JoinHandle<>> loop;
  std::atomic<bool> shut{false};
};

namespace {

// Gives nullopt when the seed's bytes do not form a public key, which makes spawn() and client()
// return nullptr.
std::optional<pemu_base::PublicKey> id_of(std::uint8_t seed) {
  auto id = pemu_base::PublicKey::from_bytes(quic::testing::test_id(seed));
  if (!id) return std::nullopt;
  return *id;
}

// Takes the state by value so that it stays alive while the loop is suspended. The loop ends only
// when accept() yields nothing. A connection that fails or asks for an unknown ALPN is dropped and
// the loop goes on.
asio::awaitable<void> accept_loop(std::shared_ptr<MemoryNode::State> s) {
  for (;;) {
    auto next = co_await s->endpoint.accept();
    if (!next) break;
    // Collects finished tasks before the cap is checked and before another is added.
    while (s->tasks.try_join_next()) {
    }
    // At the default cap, a connection that arrives while 64 tasks are running is refused rather
    // than queued.
    if (s->tasks.running() >= s->options.max_connection_tasks) {
      std::move(*next).refuse();
      continue;
    }
    // The in-process network chooses the ALPN from the acceptor's list; a node with one handler per ALPN
    // learns which from the connection's handshake.
    auto connecting = std::move(*next).accept();
    if (!connecting) continue;
    auto alpn_op = connecting->alpn();
    auto alpn = co_await std::move(alpn_op);
    if (!alpn) continue;
    auto it = s->handlers.find(*alpn);
    if (it == s->handlers.end()) continue;
    auto handler = it->second;
    // The lambda captures nothing and takes its state as parameters, which are moved into the
    // coroutine frame. Captures would live in the lambda object, which is gone once this iteration
    // ends while the task still runs.
    auto serve = [](std::shared_ptr<const ProtocolHandler> h, quic::Connecting c) -> asio::awaitable<void> {
      auto established = co_await std::move(c).established();
      if (!established) co_return;
      auto conn = Connection::from_quic(std::move(*established));
      if (!conn) co_return;
      auto served = h->accept(std::move(*conn));
      (void)co_await std::move(served);
    };
    s->tasks.spawn(serve(std::move(handler), std::move(*connecting)));
  }
}

}  // namespace

std::unique_ptr<MemoryNode> MemoryNode::spawn(const quic::memory::Network& net, std::uint8_t seed,
                                              std::map<std::string, std::shared_ptr<const ProtocolHandler>> handlers,
                                              async::RuntimeHandle rt, MemoryNodeOptions options) {
  auto id = id_of(seed);
  if (!id) return nullptr;
  std::vector<quic::Bytes> alpns;
  std::map<quic::Bytes, std::shared_ptr<const ProtocolHandler>> by_alpn;
  // The same bytes go into the advertised list and the lookup map, so an ALPN chosen from that
  // list finds its handler in the accept loop.
  for (auto& [name, h] : handlers) {
    alpns.push_back(quic::alpn_bytes(name));
    by_alpn[quic::alpn_bytes(name)] = h;
  }
  auto ep = net.bind(quic::testing::test_id(seed), alpns, options.transport);
  if (!ep) return nullptr;
  auto s = std::make_shared<State>(*ep, *id, rt);
  s->handlers = std::move(by_alpn);
  s->options = options;
  // Started last, because the loop reads the handlers and options as soon as it runs.
  s->loop = rt.spawn(accept_loop(s));
  return std::unique_ptr<MemoryNode>(new MemoryNode(std::move(s)));
}

// Binds with no ALPNs and starts no loop, so `loop` stays empty. The destructor and shutdown()
// test for that.
std::unique_ptr<MemoryNode> MemoryNode::client(const quic::memory::Network& net, std::uint8_t seed,
                                               async::RuntimeHandle rt) {
  auto id = id_of(seed);
  if (!id) return nullptr;
  auto ep = net.bind(quic::testing::test_id(seed), {});
  if (!ep) return nullptr;
  return std::unique_ptr<MemoryNode>(new MemoryNode(std::make_shared<State>(*ep, *id, rt)));
}

// The abrupt end: it aborts the loop and the connection tasks without waiting and does not call
// the handlers' shutdown. Await shutdown() first for an orderly one.
MemoryNode::~MemoryNode() {
  if (s_->loop) s_->loop->abort();
  s_->endpoint.close(0, {});
  s_->tasks.abort_all();
}

const pemu_base::PublicKey& MemoryNode::id() const { return s_->id; }
const Dialer& MemoryNode::dialer() const { return s_->dialer; }
// The aliasing constructor gives a pointer to the dialer that shares ownership of the whole State.
std::shared_ptr<const Dialer> MemoryNode::shared_dialer() const { return std::shared_ptr<const Dialer>(s_, &s_->dialer); }
std::size_t MemoryNode::connection_tasks() const { return s_->tasks.running(); }

asio::awaitable<void> MemoryNode::shutdown() {
  // Keeps the state alive across the suspensions below, even if the node is destroyed meanwhile.
  // An asio::awaitable starts lazily, so the node itself must still exist when this is first
  // resumed.
  auto s = s_;
  // The exchange lets exactly one caller through. A second one returns at once even while the
  // first is still waiting.
  if (s->shut.exchange(true)) co_return;
  // Every handler at once, each within the bound.
  std::vector<async::JoinHandle<>> stops;
  for (auto& [alpn, h] : s->handlers) {
    auto stop = [](std::shared_ptr<const ProtocolHandler> h, std::chrono::milliseconds bound) -> asio::awaitable<void> {
      auto op = h->shutdown();
      auto timed = async::timeout(async::steady_clock(), async::Duration(bound), std::move(op));
      (void)co_await std::move(timed);
    };
    // All are spawned before any is joined, so the waits overlap: three handlers that each use up
    // a 5 s bound take about 5 s together, not 15.
    stops.push_back(s->rt.spawn(stop(h, s->options.handler_shutdown_timeout)));
  }
  for (auto& j : stops) (void)co_await j.join();
  // Closing the endpoint is what makes accept() yield nothing and the loop break. The loop is
  // joined before the wait for idle, so no new connection task can appear during that wait.
  s->endpoint.close(0, {});
  if (s->loop) (void)co_await s->loop->join();
  auto idle = s->tasks.wait_idle();
  auto timed = async::timeout(async::steady_clock(), async::Duration(s->options.handler_shutdown_timeout), std::move(idle));
  (void)co_await std::move(timed);
  co_await s->tasks.shutdown();
}

std::string RawAnswer::debug() const {
  std::string out = std::to_string(bytes.size()) + " bytes, ";
  switch (end) {
    case End::Finished:
      return out + "finished";
    case End::Reset:
      return out + "reset " + std::to_string(code);
    case End::ConnectionLost:
      return out + "connection lost";
  }
  return out;
}

// `conn` is held by value, which keeps this handle to the connection until the answer has been
// read.
asio::awaitable<RawAnswer> raw_request(Connection conn, std::vector<std::uint8_t> request, bool finish) {
  RawAnswer out;
  auto bi = co_await conn.open_bi();
  if (!bi) {
    out.end = RawAnswer::End::ConnectionLost;
    co_return out;
  }
  if (!request.empty()) {
    // A failed write is not reported, since the peer may answer or reset before it has read the
    // whole request. The read below decides how the exchange ended.
    auto w = co_await bi->send.write_all(request);
    (void)w;
  }
  if (finish) (void)bi->send.finish();
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await bi->recv.read(buf);
    if (!r) {
      // Only a reset carries a code; other read errors count as a lost connection. Bytes read
      // before the error stay in the answer.
      if (r.error().kind() == quic::ReadError::Reset) {
        out.end = RawAnswer::End::Reset;
        out.code = r.error().code;
      } else {
        out.end = RawAnswer::End::ConnectionLost;
      }
      co_return out;
    }
    // The outer result holds the error and the inner optional the byte count. An empty optional is
    // the clean end of the stream.
    if (!*r) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  out.end = RawAnswer::End::Finished;
  co_return out;
}

}  // namespace pemu::testing
