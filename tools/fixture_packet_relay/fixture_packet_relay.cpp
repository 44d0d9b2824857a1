// The test packet relay: one HTTP/1.1 request per connection, answered as the script says.
#include "fixture_packet_relay.hpp"

#include "listener.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace fixture_packet_relay {

namespace rc = pemu::relay::client;
using tcp = asio::ip::tcp;

namespace {

// Larger PUT bodies are refused (a relay payload is at most 1,072 bytes).
constexpr std::size_t kMaxPut = 4096;

// Statuses outside this list, which a script can set, get an empty reason.
std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// The last path segment of a target: the key's text.
std::string key_of(std::string_view target) {
  // The query goes first so that a slash inside it is not taken for the last one:
  // "/packet/abc?x=/y" gives "abc".
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  const auto slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

// Reads and discards until the client closes or the read fails, which is how `serve` learns that a
// hung request has ended.
asio::awaitable<void> hold_open(rc::ByteStream& s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto reading = s.read_some(buf);
    auto r = co_await std::move(reading);
    if (!r || *r == 0) co_return;
  }
}

}  // namespace

// `accept_loop` starts one `serve` per connection, and `serve` replies through `answer`. The first
// two hold a shared pointer to this object, so it lives as long as they do. Test threads reach the
// same script, counters and payloads under `mu`, and wait on `cv` for counters to rise.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::unique_ptr<base::async::Runtime> rt;
  // Empty means plain HTTP. Set before the accept loop starts and not changed later, so it is read
  // without the lock.
  std::optional<rc::TlsServerConfig> tls_config;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;                                             // guarded by mu
  Counters counters;                                         // guarded by mu
  std::map<std::string, std::vector<std::uint8_t>> stored;  // guarded by mu

  asio::awaitable<void> accept_loop(std::unique_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> serve(tcp::socket sock);
  asio::awaitable<void> answer(rc::ByteStream& s, int status, std::vector<std::uint8_t> body,
                               std::chrono::milliseconds pause);
};

asio::awaitable<void> Server::Impl::accept_loop(std::unique_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto accepting = acceptor->async_accept(asio::use_awaitable);
    tcp::socket sock = co_await std::move(accepting);
    // Each connection gets a coroutine of its own, so a hung or paused one does not stop others
    // from being accepted.
    rt->spawn(serve(std::move(sock)));
  }
}

// The caller must keep `s` alive until this finishes, while `body` is the coroutine's own copy. A
// failed write ends it quietly.
asio::awaitable<void> Server::Impl::answer(rc::ByteStream& s, int status, std::vector<std::uint8_t> body,
                                           std::chrono::milliseconds pause) {
  rc::http1::ResponseHead resp;
  resp.status = status;
  resp.reason = reason_of(status);
  // The full size is announced even when the body goes out in two parts, so during the pause the
  // client knows that more is due.
  resp.headers.add("Content-Length", std::to_string(body.size()));
  resp.headers.add("Connection", "close");
  auto text = resp.encode();
  if (!text) co_return;
  std::vector<std::uint8_t> out(text->begin(), text->end());
  // With a pause, 5 bytes are sent as 2 and then 3, and a single byte follows a head sent alone.
  // An empty body has no second part, so it is not paused.
  const std::size_t half = pause.count() > 0 ? body.size() / 2 : body.size();
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(half));
  auto writing = s.write_all(out);
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return;
  if (half < body.size()) {
    auto sleeping = base::async::steady_clock().sleep(pause);
    co_await std::move(sleeping);
    auto writing_rest = s.write_all(std::span(body).subspan(half));
    auto wrote_rest = co_await std::move(writing_rest);
    if (!wrote_rest) co_return;
  }
  auto closing = s.shutdown();
  (void)co_await std::move(closing);
}

asio::awaitable<void> Server::Impl::serve(tcp::socket sock) {
  auto self = shared_from_this();
  auto accepting = fixture_relay::accept_stream(std::move(sock), tls_config);
  std::unique_ptr<rc::ByteStream> stream = co_await std::move(accepting);
  if (!stream) co_return;
  // Receives bytes read beyond the head; for a PUT they are the start of the body.
  std::vector<std::uint8_t> rest;
  auto reading = rc::http1::read_request_head(*stream, rest);
  auto req = co_await std::move(reading);
  if (!req) co_return;
  // A copy, so that one request follows one script throughout even if `set_script` runs meanwhile,
  // and the lock is not held across a `co_await`.
  Script s;
  {
    std::lock_guard l(mu);
    s = script;
  }
  // Checked before the method, so any request hangs. `hung` rises once the head has been read and
  // `hung_closed` once the client is gone, so a test can wait for each in turn.
  if (s.hang) {
    {
      std::lock_guard l(mu);
      ++counters.hung;
    }
    cv.notify_all();
    auto holding = hold_open(*stream);
    co_await std::move(holding);
    {
      std::lock_guard l(mu);
      ++counters.hung_closed;
    }
    cv.notify_all();
    co_return;
  }
  const std::string key = key_of(req->target);
  if (req->method == "PUT") {
    std::size_t len = 0;
    // A missing or non-numeric length counts as 0 and gives an empty body.
    if (auto cl = req->headers.get("Content-Length")) len = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
    int status = 204;
    // Refused on the announced length alone, without reading the rest of the body.
    if (len > kMaxPut) {
      status = 413;
    } else {
      std::vector<std::uint8_t> body = std::move(rest);
      std::vector<std::uint8_t> buf(4096);
      while (body.size() < len) {
        auto more = stream->read_some(buf);
        auto n = co_await std::move(more);
        // The client left before sending the announced length: nothing is stored, answered or
        // counted.
        if (!n || *n == 0) co_return;
        body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      // Drops bytes that arrived beyond the announced length.
      body.resize(len);
      // A scripted status replaces the storing as well, even if it is a success status.
      if (s.put_status != 0) {
        status = s.put_status;
      } else {
        // Stored before the answer goes out, so a client that has seen the 204 can fetch the
        // payload at once.
        std::lock_guard l(mu);
        stored[key] = std::move(body);
        ++counters.stored;
      }
    }
    auto answering = answer(*stream, status, {}, {});
    co_await std::move(answering);
    {
      std::lock_guard l(mu);
      // Counted after the answer was attempted, so `wait_for_puts` does not return before that.
      // Refused and scripted PUTs count here too, unlike in `stored`.
      ++counters.puts;
    }
    cv.notify_all();
    co_return;
  }
  if (req->method != "GET") {
    auto answering = answer(*stream, 405, {}, {});
    co_await std::move(answering);
    co_return;
  }
  // The first setting that applies wins: a scripted status (with an empty body), an oversized
  // body, a scripted body, then the stored payload. If none applies, the answer is 404.
  int status = 404;
  std::vector<std::uint8_t> body;
  if (s.get_status != 0) {
    status = s.get_status;
  } else if (s.oversized > 0) {
    status = 200;
    body.assign(s.oversized, 0x5a);
  } else if (s.get_body) {
    status = 200;
    body = *s.get_body;
  } else {
    std::lock_guard l(mu);
    if (auto it = stored.find(key); it != stored.end()) {
      status = 200;
      body = it->second;
    }
  }
  {
    std::lock_guard l(mu);
    // Counted before the answer is sent, so a client that has its reply already finds it in
    // `counters`.
    ++counters.gets;
  }
  auto answering = answer(*stream, status, std::move(body), s.body_pause);
  co_await std::move(answering);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
  auto impl = std::make_shared<Impl>();
  // No lock is needed yet, since no connection is served before the accept loop is spawned below.
  impl->script = std::move(options.script);
  auto l = fixture_relay::start_listening("fixture-packet", options.listen_ip, options.port, options.tls);
  if (!l) return std::unexpected(l.error());
  impl->rt = std::move(l->rt);
  impl->port = l->port;
  impl->tls_config = std::move(l->tls_config);
  // Comes last because `serve` uses `rt` and `tls_config`, which must be in place by then.
  impl->rt->spawn(impl->accept_loop(std::move(l->acceptor)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Dropping `impl_` alone might not end the server, since its running coroutines share ownership of
// the Impl; the runtime is therefore shut down explicitly.
Server::~Server() { impl_->rt->shutdown(); }

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::url(const std::string& host) const {
  return std::string(impl_->tls_config ? "https://" : "http://") + host + ":" + std::to_string(impl_->port) +
         "/packet";
}

// Applies to requests whose head is read from now on; those already past that point keep their
// copy.
void Server::set_script(Script script) {
  std::lock_guard l(impl_->mu);
  impl_->script = std::move(script);
}

Counters Server::counters() const {
  std::lock_guard l(impl_->mu);
  return impl_->counters;
}

// `z32` must equal the last path segment of the PUT exactly as it was sent. The bytes are returned
// as a copy.
std::optional<std::vector<std::uint8_t>> Server::payload(const std::string& z32) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->stored.find(z32);
  if (it == impl_->stored.end()) return std::nullopt;
  return it->second;
}

// Blocks without a time limit until the total since the start reaches `n`, and returns at once if
// it already has. To wait for one more PUT, pass the current count plus one.
void Server::wait_for_puts(std::uint64_t n) const {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->counters.puts >= n; });
}

void Server::wait_for_hung(std::uint64_t n) const {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->counters.hung >= n; });
}

}  // namespace fixture_packet_relay

namespace fixture_packet_relay {

void Server::wait_for_hung_closed(std::uint64_t n) const {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->counters.hung_closed >= n; });
}

}  // namespace fixture_packet_relay
