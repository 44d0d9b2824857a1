// The test proxy: a task accepts; each connection's task reads the CONNECT head, answers, and then copies bytes
// both ways between the client and the target until either side ends.
#include "fixture_proxy.hpp"
#include "listener.hpp"

#include "base/async/runtime.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace fixture_proxy {

namespace rc = pemu::relay::client;
using tcp = asio::ip::tcp;

namespace {

// Never writes, so the client sees a connection that stays open and silent. A failed read and a
// read of zero bytes (the peer's end) both finish it.
asio::awaitable<void> hold_open(rc::ByteStream& s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) co_return;
  }
}

// Copies `from` to `to` until `from` ends, then ends `to`'s sending direction.
asio::awaitable<void> pump(std::shared_ptr<rc::ByteStream> from, std::shared_ptr<rc::ByteStream> to) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto reading = from->read_some(buf);
    auto n = co_await std::move(reading);
    // An error and a plain end are treated alike, as is a failed write below: each leaves the loop
    // for the shutdown, so the other side learns that nothing more is coming.
    if (!n || *n == 0) break;
    auto writing = to->write_all(std::span(buf.data(), *n));
    if (!co_await std::move(writing)) break;
  }
  auto ending = to->shutdown();
  (void)co_await std::move(ending);
}

// host:port with a loopback host: "127.0.0.1:443", "localhost:443", "[::1]:443".
std::optional<tcp::endpoint> loopback_target(std::string_view target) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:443" splits at index 5 into
  // "[::1]" and "443".
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(target.substr(0, colon));
  unsigned long port = 0;
  try {
    // stoul throws when there are no digits and when the number does not fit; both make the target
    // invalid.
    port = std::stoul(std::string(target.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
  // Checked before the cast to 16 bits below, which would turn 65536 into 0.
  if (port == 0 || port > 65535) return std::nullopt;
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1", the form make_address reads.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // make_address takes numeric addresses and looks up no names, so this one name is mapped by
  // hand; another name fails to parse and is refused.
  if (host == "localhost") host = "127.0.0.1";
  std::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || !ip.is_loopback()) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "Connection established";
    case 400: return "Bad Request";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "";
  }
}

}  // namespace

// Shared between the Server and its tasks: accept_loop and serve hold a reference of their own
// while they run.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::unique_ptr<base::async::Runtime> rt;
  std::optional<rc::TlsServerConfig> tls_config;
  std::vector<std::uint8_t> ca_der;
  std::uint16_t port = 0;
  // Atomic, so tunnels() reads it without taking mu.
  std::atomic<std::uint64_t> tunnels{0};

  mutable std::mutex mu;
  Script script;                   // guarded by mu
  std::vector<SeenRequest> seen;   // guarded by mu

  // Takes an index, not a reference: other connections may append to `seen`, and move its
  // elements, while this one waits for its target. Entries are not removed, so the index stays
  // valid.
  void answered(std::size_t index, int status) {
    std::lock_guard l(mu);
    seen[index].answered = status;
  }

  // Owns the acceptor, so that it goes while the run time is still there.
  asio::awaitable<void> accept_loop(std::unique_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    for (;;) {
      auto accepting = acceptor->async_accept(asio::use_awaitable);
      tcp::socket sock = co_await std::move(accepting);
      // A task per connection, so a stalled client does not hold up the next accept.
      rt->spawn(serve(std::move(sock)));
    }
  }

  // `after` is a view: its bytes must outlive the write. serve passes its own copy of the script's
  // bytes and awaits the answer.
  asio::awaitable<void> answer(rc::ByteStream& s, int status, std::span<const std::uint8_t> after = {}) {
    rc::http1::ResponseHead resp;
    resp.status = status;
    resp.reason = reason_of(status);
    if (status == 407) resp.headers.add("Proxy-Authenticate", "Basic realm=\"fixture\"");
    // A 200 to CONNECT gets no length, since what follows it is tunnel data and not a body.
    if (status != 200) {
      resp.headers.add("Content-Length", "0");
      resp.headers.add("Connection", "close");
    }
    auto text = resp.encode();
    if (!text) co_return;
    std::vector<std::uint8_t> out(text->begin(), text->end());
    out.insert(out.end(), after.begin(), after.end());
    auto writing = s.write_all(out);
    (void)co_await std::move(writing);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    // One copy for the connection's whole life: a later set_script changes connections that have
    // not reached this point, not this one.
    Script s;
    {
      std::lock_guard l(mu);
      s = script;
    }
    auto accepting = fixture_relay::accept_stream(std::move(sock), tls_config);
    std::unique_ptr<rc::ByteStream> stream = co_await std::move(accepting);
    if (!stream) co_return;
    std::vector<std::uint8_t> rest;
    auto reading = rc::http1::read_request_head(*stream, rest);
    auto req = co_await std::move(reading);
    if (!req) co_return;
    std::size_t index = 0;
    {
      std::lock_guard l(mu);
      // Recorded with status 0 before anything is decided, so a stalled request shows up too and
      // keeps its 0.
      SeenRequest r{req->method, req->target, {}, 0};
      for (const auto& f : req->headers.fields) r.headers.emplace_back(f.name, f.value);
      seen.push_back(std::move(r));
      index = seen.size() - 1;
    }
    if (s.mode == Script::Mode::Stall) {
      co_await hold_open(*stream);
      co_return;
    }
    // The order settles which status wins: the method first (400), then credentials (407), then
    // refusal or a bad target (502). A refusing proxy therefore still answers 407 to wrong
    // credentials. An absent header compares unequal to the expected value.
    int status = 200;
    std::optional<tcp::endpoint> target;
    if (req->method != "CONNECT") {
      status = 400;
    } else if (s.require_authorization &&
               req->headers.get("Proxy-Authorization") != std::optional<std::string_view>(*s.require_authorization)) {
      status = 407;
    } else if (s.mode == Script::Mode::Refuse || !(target = loopback_target(req->target))) {
      status = 502;
    }
    std::shared_ptr<rc::ByteStream> upstream;
    // Status 200 means that `target` was assigned in the last condition above, so it can be
    // dereferenced here.
    if (status == 200) {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket out(ex);
      std::error_code ec;
      auto connecting = out.async_connect(*target, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(connecting);
      // The connection is made before the answer, so a target that cannot be reached gives 502 and
      // not a 200 with a dead tunnel.
      if (ec) status = 502;
      else upstream = std::make_shared<rc::TcpStream>(std::move(out));
    }
    // Noted before the answer is written: a client that has its answer finds the status in
    // requests().
    answered(index, status);
    auto answering = answer(*stream, status, status == 200 ? std::span<const std::uint8_t>(s.after_answer)
                                                           : std::span<const std::uint8_t>{});
    co_await std::move(answering);
    if (status != 200) {
      auto ending = stream->shutdown();
      (void)co_await std::move(ending);
      co_return;
    }
    ++tunnels;
    std::shared_ptr<rc::ByteStream> client(std::move(stream));
    // Bytes that arrived together with the CONNECT head go to the target before the pumps start,
    // or they would be lost or out of order.
    if (!rest.empty()) {
      auto writing = upstream->write_all(rest);
      if (!co_await std::move(writing)) co_return;
    }
    // The two directions run side by side, this one as a task and the other here. Each ends by
    // itself, so one half can close while the other still carries data; the join waits for both.
    auto back = rt->spawn(pump(upstream, client));
    auto forth = pump(client, upstream);
    co_await std::move(forth);
    auto joining = back.join();
    (void)co_await std::move(joining);
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->script = std::move(options.script);
  auto l = fixture_relay::start_listening("fixture-proxy", options.listen_ip, options.port, options.tls);
  if (!l) return std::unexpected(l.error());
  impl->rt = std::move(l->rt);
  impl->port = l->port;
  impl->tls_config = std::move(l->tls_config);
  impl->ca_der = std::move(l->ca_der);
  // Spawned last, because a connection's task reads the script, the TLS settings and the run time
  // set above.
  impl->rt->spawn(impl->accept_loop(std::move(l->acceptor)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The tasks hold references to Impl, which owns the run time, so they are stopped here and not
// left to the release of impl_.
Server::~Server() { impl_->rt->shutdown(); }

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls_config.has_value(); }
const std::vector<std::uint8_t>& Server::ca_der() const { return impl_->ca_der; }

std::string Server::url(const std::string& host, const std::string& userinfo) const {
  return std::string(tls() ? "https://" : "http://") + (userinfo.empty() ? "" : userinfo + "@") + host + ":" +
         std::to_string(port());
}

void Server::set_script(Script script) {
  std::lock_guard l(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<SeenRequest> Server::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::uint64_t Server::tunnels() const { return impl_->tunnels.load(); }

}  // namespace fixture_proxy
