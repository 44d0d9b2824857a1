// In-process endpoints: binding ids, dialling, incoming attempts and their answers, closing.
#include "pemu/quic/memory/state.hpp"

#include "base/endian.hpp"

#include <algorithm>

namespace pemu::quic::memory {

// Binds endpoints to ids and turns a dial into a Link that both ends share. connect() looks up the
// target, builds and counts the link, and queues an IncomingImpl there, whose accept() picks the
// protocol and completes the handshake; the other answers close the link or queue it again. One
// lock guards the id map, and each endpoint has its own for its queue, links and open count.
// Closing a link may lock an endpoint, so links are copied and attempts moved out under a lock and
// closed after it is released.
std::string_view describe(BindErrorKind kind) {
  switch (kind) {
    case BindErrorKind::IdInUse: return "an open endpoint already has this id";
  }
  return "bind error";
}

namespace detail {

namespace {

// Shared by all networks of the process; a link takes two values, one for each side.
std::atomic<std::uint64_t> next_stable_id{1};

const std::uint8_t kNoAlpnReason[] = "no application protocol";
// The length leaves out the literal's terminating zero, which would otherwise become part of the
// reason.
constexpr std::span<const std::uint8_t> kNoAlpn(kNoAlpnReason, sizeof kNoAlpnReason - 1);

// A host of the in-process network: fd00:6d65:6d00::<n> (a private prefix of its own), port 1.
SocketAddr host_addr(std::uint64_t n) {
  SocketAddr a;
  a.ip[0] = 0xfd;
  a.ip[2] = 0x6d;
  a.ip[3] = 0x65;
  a.ip[4] = 0x6d;
  // The number fills the last eight bytes with the high byte first: n = 258 ends in 01 02.
  base::endian::store_be<std::uint64_t>(a.ip.data() + 8, n);
  a.port = 1;
  return a;
}

// Counts a side of a link among its endpoint's open connections; false when the endpoint is closed.
bool count_link(EndpointState& ep, const std::shared_ptr<Link>& l) {
  std::lock_guard g(ep.mu);
  // Check and insertion share the lock under which stop_accepting() sets `closed` and copies the
  // list, so a link is either in that copy or turned away here.
  if (ep.closed) return false;
  // Dropping expired entries on each insertion keeps the list from growing with connections long
  // gone.
  std::erase_if(ep.links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  ep.links.push_back(l);
  ++ep.open;
  return true;
}

// Takes back a count_link() whose side was not yet marked as counted when the link closed;
// close_link() does it for marked sides.
void uncount_link(EndpointState& ep) {
  std::lock_guard g(ep.mu);
  if (--ep.open == 0) ep.idle_waiters.wake_all();
}

void push_incoming(EndpointState& ep, std::unique_ptr<IncomingBackend> in);

// A dial waiting for the acceptor's answer. consumed_ records that an answer was given; without
// one, destruction refuses the dial, so the dialler is not left waiting.
class IncomingImpl final : public IncomingBackend {
 public:
  IncomingImpl(std::shared_ptr<Link> l, std::shared_ptr<EndpointState> ep, std::vector<Bytes> offered, bool validated)
      : l_(std::move(l)), ep_(std::move(ep)), offered_(std::move(offered)), validated_(validated) {}

  // Refusing closes the link, which may lock an endpoint, so these objects must not be destroyed
  // while ep.mu is held.
  ~IncomingImpl() override {
    if (!consumed_) refuse();
  }

  SocketAddr remote_address() const override { return l_->addrs[0]; }
  bool remote_address_validated() const override { return validated_; }

  std::expected<std::shared_ptr<ConnectionBackend>, ConnectionError> accept() override {
    consumed_ = true;
    Link& l = *l_;
    std::optional<Bytes> chosen;
    {
      std::lock_guard g(ep_->mu);
      // The outer loop runs over the acceptor's list, so its order decides: offered x, y against
      // accepted y, x gives y.
      for (const Bytes& a : ep_->alpns)
        if (std::find(offered_.begin(), offered_.end(), a) != offered_.end()) {
          chosen = a;
          break;
        }
    }
    if (!chosen) {
      // The dialler sees a close that came from its peer, while the acceptor sees a transport
      // error of its own, both with the same code.
      close_link(l, ConnectionError::connection_closed(kNoApplicationProtocol, kNoAlpn),
                 ConnectionError::transport_error(kNoApplicationProtocol, "no application protocol"));
      std::lock_guard g(l.mu);
      // Read back from the link and not built again: if the dialler had closed first, close_link()
      // kept that earlier error.
      return std::unexpected(*l.sides[1].error);
    }
    // Counted before the link's lock is taken, so the two locks are not nested; a close that falls
    // in between is settled below.
    if (!count_link(*ep_, l_)) {
      close_link(l, ConnectionError::connection_closed(kConnectionRefused, {}),
                 ConnectionError(ConnectionError::LocallyClosed));
      std::lock_guard g(l.mu);
      return std::unexpected(*l.sides[1].error);
    }
    bool closed;
    {
      std::lock_guard g(l.mu);
      closed = l.closed();  // the dialler gave up meanwhile
      if (!closed) {
        l.alpn = std::move(*chosen);
        l.handshake_done = true;
        // Set in the same locked section as the check for a close. Either close_link() finds the
        // mark and lowers the count, or `closed` is true and the line below the block does it.
        l.sides[1].counted = true;
        l.handshake_waiters.wake_all();
      }
    }
    if (closed) uncount_link(*ep_);
    // A connection closed during its handshake still yields a Connecting, whose handshake reports the error.
    return make_connection(l_, 1);
  }

  // Queues the same link again, marked as validated, and the dialler notices nothing. An attempt
  // already validated returns false with consumed_ untouched, so it can still be answered.
  bool retry() override {
    if (validated_) return false;
    consumed_ = true;
    push_incoming(*ep_, std::make_unique<IncomingImpl>(l_, ep_, std::move(offered_), true));
    return true;
  }

  void refuse() override {
    consumed_ = true;
    close_link(*l_, ConnectionError::connection_closed(kConnectionRefused, {}),
               ConnectionError(ConnectionError::LocallyClosed));
  }

  // The dialler gets the timeout at once, without waiting for any time to pass.
  void ignore() override {
    consumed_ = true;
    close_link(*l_, ConnectionError(ConnectionError::TimedOut), ConnectionError(ConnectionError::LocallyClosed));
  }

 private:
  std::shared_ptr<Link> l_;
  std::shared_ptr<EndpointState> ep_;  // the accepting endpoint
  std::vector<Bytes> offered_;
  bool validated_;
  bool consumed_ = false;
};

void push_incoming(EndpointState& ep, std::unique_ptr<IncomingBackend> in) {
  {
    std::lock_guard g(ep.mu);
    // Tested under the lock that stop_accepting() holds while it empties the queue, so no attempt
    // lands in a queue after that.
    if (!ep.closed) {
      ep.incoming.push_back(std::move(in));
      ep.accept_waiters.wake_one();
      return;
    }
  }
  in.reset();  // refused, outside the endpoint's lock
}

class EndpointImpl final : public EndpointBackend {
 public:
  explicit EndpointImpl(std::shared_ptr<EndpointState> s) : s_(std::move(s)) {}

  // The last handle stops accepting; established connections live on until they are closed or dropped.
  ~EndpointImpl() override { stop_accepting(); }

  RemoteId id() const override { return s_->id; }

  // The twin has no transport settings: `transport` changes nothing here.
  std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect(const RemoteId& remote,
                                                                          std::vector<Bytes> alpns,
                                                                          const TransportSettings*) override {
    NetworkState& net = *s_->net;
    std::shared_ptr<EndpointState> target;
    {
      std::lock_guard g(net.mu);
      // An unknown id or an endpoint already gone leaves `target` null. The dial then fails as a
      // timeout on the connection and not as an error of this call.
      if (auto it = net.endpoints.find(remote); it != net.endpoints.end()) target = it->second.lock();
    }
    auto l = std::make_shared<Link>();
    l->net = s_->net;
    l->ids[0] = s_->id;
    l->ids[1] = remote;
    l->addrs[0] = s_->addr;
    l->config[0] = s_->config;
    l->eps[0] = s_;
    if (target) {
      l->addrs[1] = target->addr;
      l->config[1] = target->config;
      l->eps[1] = target;
    }
    l->stable_ids[0] = next_stable_id.fetch_add(1);
    l->stable_ids[1] = next_stable_id.fetch_add(1);
    // What a side may send is set by what its peer accepts: if the acceptor allows 4 bidirectional
    // streams, sides[0] may open 4.
    for (int s = 0; s < 2; ++s) {
      const EndpointConfig& peer = l->config[1 - s];
      l->sides[s].open_limit[kBidi] = peer.max_concurrent_bidi_streams;
      l->sides[s].open_limit[kUni] = peer.max_concurrent_uni_streams;
      l->sides[s].conn_max = peer.receive_window;
    }
    l->sides[0].counted = true;  // before count_link makes the link known to a close of this endpoint
    if (!count_link(*s_, l)) return std::unexpected(ConnectError(ConnectError::EndpointStopping));
    auto conn = make_connection(l, 0);
    if (target)
      push_incoming(*target, std::make_unique<IncomingImpl>(l, target, std::move(alpns), false));
    else
      close_link(*l, ConnectionError(ConnectionError::TimedOut), ConnectionError(ConnectionError::LocallyClosed));
    // Returned even when the link is already closed; its handshake() then reports the error.
    return conn;
  }

  // Gives the oldest waiting attempt, or null once the endpoint is closed.
  asio::awaitable<std::unique_ptr<IncomingBackend>> accept() override {
    EndpointState& s = *s_;
    for (;;) {
      {
        std::lock_guard g(s.mu);
        if (!s.incoming.empty()) {
          auto in = std::move(s.incoming.front());
          s.incoming.pop_front();
          co_return in;
        }
        if (s.closed) co_return nullptr;
      }
      auto ready = [&] { return !s.incoming.empty() || s.closed; };
      co_await s.accept_waiters.park(s.mu, ready);
    }
  }

  // The list is read when an attempt is accepted, so a change also applies to attempts already
  // queued.
  void set_alpns(std::vector<Bytes> alpns) override {
    std::lock_guard g(s_->mu);
    s_->alpns = std::move(alpns);
  }

  void close(VarInt code, std::span<const std::uint8_t> reason) override {
    // Every link counted before `closed` was set is in this list; none is counted after.
    std::vector<std::weak_ptr<Link>> links = stop_accepting();
    for (auto& w : links) {
      auto l = w.lock();
      if (!l) continue;
      ConnectionError mine(ConnectionError::LocallyClosed);
      ConnectionError theirs = ConnectionError::application_closed(code, reason);
      // Tells which role this endpoint has in the link, since close_link() wants the dialler's
      // error first.
      if (l->eps[0].lock() == s_)
        close_link(*l, std::move(mine), std::move(theirs));
      else
        close_link(*l, std::move(theirs), std::move(mine));
    }
  }

  // Waits until the count is zero. A dial counts from connect() on, so one still in its handshake
  // keeps the dialling endpoint busy.
  asio::awaitable<void> wait_idle() override {
    EndpointState& s = *s_;
    for (;;) {
      {
        std::lock_guard g(s.mu);
        if (s.open == 0) co_return;
      }
      auto ready = [&] { return s.open == 0; };
      co_await s.idle_waiters.park(s.mu, ready);
    }
  }

  std::size_t open_connections() const override {
    std::lock_guard g(s_->mu);
    return s_->open;
  }

 private:
  // Refuses the waiting attempts, ends accept and dialling, and frees the id; gives the links known then.
  std::vector<std::weak_ptr<Link>> stop_accepting() {
    // Declared outside the locked block, so the attempts are destroyed, and thereby refused, after
    // the lock is released.
    std::deque<std::unique_ptr<IncomingBackend>> refused;
    std::vector<std::weak_ptr<Link>> links;
    {
      std::lock_guard g(s_->mu);
      s_->closed = true;
      links = s_->links;
      refused.swap(s_->incoming);
      s_->accept_waiters.wake_all();
    }
    {
      NetworkState& net = *s_->net;
      std::lock_guard g(net.mu);
      auto it = net.endpoints.find(s_->id);
      // close() and later the destructor both come here. By the second time the id may belong to a
      // new endpoint, whose entry must stay.
      if (it != net.endpoints.end() && it->second.lock() == s_) net.endpoints.erase(it);
    }
    refused.clear();
    return links;
  }

  std::shared_ptr<EndpointState> s_;
};

}  // namespace

}  // namespace detail

Network::Network(base::async::Clock& clock) : s_(std::make_shared<detail::NetworkState>(clock)) {}

std::expected<Endpoint, BindError> Network::bind(const RemoteId& id, std::vector<Bytes> alpns,
                                                 EndpointConfig config) const {
  auto st = std::make_shared<detail::EndpointState>();
  st->id = id;
  st->config = config;
  st->net = s_;
  st->alpns = std::move(alpns);
  {
    std::lock_guard g(s_->mu);
    // An entry whose endpoint is gone counts as free and is overwritten below. A host number is
    // used up only when the bind succeeds, so a rebound id gets a new address.
    if (auto it = s_->endpoints.find(id); it != s_->endpoints.end() && !it->second.expired())
      return std::unexpected(BindError(BindError::IdInUse));
    st->addr = detail::host_addr(s_->next_host++);
    s_->endpoints[id] = st;
  }
  return Endpoint(std::make_shared<detail::EndpointImpl>(std::move(st)));
}

void Network::set_delay(base::async::Duration delay) const {
  // Relaxed order is enough, as no other data is published through this value.
  s_->delay.store(delay.count(), std::memory_order_relaxed);
}

std::uint64_t Network::stream_bytes() const { return s_->stream_bytes.load(std::memory_order_relaxed); }

// Takes the links from `a`'s list and picks those with `b` at the other end, whichever side
// dialled. Does nothing when `a` is not bound.
void Network::cut(const RemoteId& a, const RemoteId& b) const {
  std::shared_ptr<detail::EndpointState> ep;
  {
    std::lock_guard g(s_->mu);
    if (auto it = s_->endpoints.find(a); it != s_->endpoints.end()) ep = it->second.lock();
  }
  if (!ep) return;
  std::vector<std::weak_ptr<detail::Link>> links;
  {
    std::lock_guard g(ep->mu);
    links = ep->links;
  }
  for (auto& w : links) {
    auto l = w.lock();
    if (!l) continue;
    if ((l->ids[0] == a && l->ids[1] == b) || (l->ids[0] == b && l->ids[1] == a))
      detail::close_link(*l, ConnectionError(ConnectionError::TimedOut), ConnectionError(ConnectionError::TimedOut));
  }
}

}  // namespace pemu::quic::memory
