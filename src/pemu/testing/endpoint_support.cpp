// Endpoint test support.
#include "pemu/testing/endpoint_support.hpp"

#include "base/async/cancel.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pemu::test_support {

// The seed fills all 32 bytes, so equal seeds give equal keys and a test can work out an
// endpoint's key from the seed it was bound with.
pemu_base::SecretKey key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  b.fill(seed);
  return pemu_base::SecretKey::from_bytes(b);
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Opening an IPv6 socket can succeed on a host whose loopback has no ::1, so only a bind settles
  // it. The port is left at 0 for the kernel to choose, so a port in use cannot spoil the answer.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

EndpointFixture::EndpointFixture() : rt(base::async::testing::make_runtime(2)) {}
EndpointFixture::~EndpointFixture() = default;

Endpoint EndpointFixture::bind(std::uint8_t seed, std::function<Builder(Builder)> customise, const std::string& addr) {
  auto b = Builder::empty().clear_ip_transports().secret_key(key(seed)).bind_addr(addr);
  EXPECT_TRUE(b.has_value());
  Builder built = Minimal{}.apply(std::move(*b));
  // Runs after Minimal, so the test's changes are applied on top of that preset.
  if (customise) built = customise(std::move(built));
  auto ep = std::move(built).bind(rt->handle());
  EXPECT_TRUE(ep.has_value()) << ep.error().to_string();
  return std::move(*ep);
}

void EndpointFixture::close(const Endpoint& ep) { rt->block_on(ep.close()); }

// Gives the outcome fixed at construction on every call; the counters are mutable because the hook
// methods are const.
asio::awaitable<BeforeConnectOutcome> CountingHook::before_connect(const pemu_base::EndpointAddr&,
                                                                   std::span<const std::uint8_t>) const {
  before_calls.fetch_add(1);
  co_return before_;
}

asio::awaitable<AfterHandshakeOutcome> CountingHook::after_handshake(const Connection&) const {
  after_calls.fetch_add(1);
  co_return after_;
}

// Stays in the body until the peer closes, even after the echo is done, so serving counts
// connections still open and not just echoes under way.
asio::awaitable<std::expected<void, AcceptError>> EchoHandler::accept(Connection conn) const {
  accepted.fetch_add(1);
  serving.fetch_add(1);
  // Lowers serving on every way out: the early error returns, an exception, or the coroutine being
  // destroyed while it waits.
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{serving};
  auto s = co_await conn.accept_bi();
  if (!s) co_return std::unexpected(AcceptError(AcceptError::Connection, base::AnyError(s.error())));
  std::uint8_t b = 0;
  auto r = co_await s->recv.read_exact(std::span(&b, 1));
  if (!r) co_return std::unexpected(AcceptError(AcceptError::User, base::AnyError(r.error())));
  auto w = co_await s->send.write_all(std::span(&b, 1));
  if (!w) co_return std::unexpected(AcceptError(AcceptError::User, base::AnyError(w.error())));
  (void)s->send.finish();
  (void)co_await conn.closed();
  co_return std::expected<void, AcceptError>{};
}

asio::awaitable<void> EchoHandler::shutdown() const {
  // Stored before shutdowns goes up, so a test that has seen the count rise can read the snapshot.
  // With two accepts still running it holds 2; the initial -1 means shutdown has not been called.
  serving_at_shutdown.store(serving.load());
  shutdowns.fetch_add(1);
  co_return;
}

namespace {

// Holds its own token and gives it to nobody, so nothing outside can end the wait by cancelling
// it.
class NeverSource final : public address_lookup::LookupSource {
 public:
  asio::awaitable<std::optional<std::expected<address_lookup::Item, address_lookup::Error>>> next() override {
    co_await never_.cancelled();  // never cancelled: ends only when the wait is
    co_return std::nullopt;
  }

 private:
  base::async::CancellationToken never_;
};

}  // namespace

std::unique_ptr<address_lookup::LookupSource> SilentLookup::resolve(const pemu_base::PublicKey&) {
  return std::make_unique<NeverSource>();
}

std::optional<quic::ConnectionError> peer_close(base::async::Runtime& rt, const Endpoint& from,
                                                const pemu_base::EndpointAddr& to, std::string_view alpn) {
  // The coroutine takes its arguments by value, so its frame owns them and it reads nothing
  // through the caller's references.
  return rt.block_on([](Endpoint from, pemu_base::EndpointAddr to,
                        quic::Bytes alpn) -> asio::awaitable<std::optional<quic::ConnectionError>> {
    auto op = from.connect(std::move(to), std::move(alpn));
    auto c = co_await std::move(op);
    if (!c) {
      const base::AnyError any(c.error());
      // The connect error may carry the QUIC error inside it, so it is searched for. A connect
      // that failed for another reason marks the test as failed and gives nullopt.
      if (auto* e = any.find<quic::ConnectionError>()) co_return *e;
      ADD_FAILURE() << "no connection error in " << any.to_string();
      co_return std::nullopt;
    }
    co_return co_await c->closed();
  }(from, to, quic::alpn_bytes(alpn)));
}

// Counterpart of EchoHandler::accept, which reads exactly one byte and writes it back. Errors come
// back as text, so callers need not tell apart which step failed.
asio::awaitable<std::expected<std::uint8_t, std::string>> echo_once(Endpoint from, pemu_base::EndpointAddr to,
                                                                    std::string alpn, std::uint8_t byte) {
  auto op = from.connect(std::move(to), quic::alpn_bytes(alpn));
  auto c = co_await std::move(op);
  if (!c) co_return std::unexpected(c.error().to_string());
  auto s = co_await c->open_bi();
  if (!s) co_return std::unexpected(s.error().to_string());
  auto w = co_await s->send.write_all(std::span(&byte, 1));
  if (!w) co_return std::unexpected(w.error().to_string());
  (void)s->send.finish();
  std::uint8_t back = 0;
  auto r = co_await s->recv.read_exact(std::span(&back, 1));
  if (!r) co_return std::unexpected(r.error().to_string());
  // Closing comes after the echoed byte has been read, since the close ends the whole connection;
  // it is also what lets EchoHandler's wait for closed() finish.
  c->close(0, {});
  co_return back;
}

}  // namespace pemu::test_support
