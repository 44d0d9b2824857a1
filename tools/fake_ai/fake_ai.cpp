// The fake AI server: a task accepts; each connection's task reads one request (head and Content-Length body),
// records it, and answers by the script of its path, then closes.
#include "fake_ai.hpp"
#include "listener.hpp"

#include "base/async/runtime.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace fake_ai {

namespace rc = pemu::relay::client;
using tcp = asio::ip::tcp;

namespace {

// Serves scripted HTTP replies on a runtime owned by the server, over TLS or plain sockets. The
// accept loop spawns one coroutine per connection; it stores the request, copies the reply set for
// the path, and then holds, waits or writes as that reply says. Callers on other threads share the
// reply map and the request list with these coroutines under one mutex. Coroutines keep the shared
// state alive through their own pointer to it, so the destructor shuts the runtime down
// explicitly.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      // Every other control character as \u00XX, which is all JSON allows for them.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Reads and discards until the peer closes or the read fails, so the client sees an open
// connection that stays silent.
asio::awaitable<void> hold_open(rc::ByteStream& s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto reading = s.read_some(buf);
    auto r = co_await std::move(reading);
    if (!r || *r == 0) co_return;
  }
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Ignores case in the name and returns the first match when a header was sent more than once.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string models_body(const std::vector<std::string>& ids) {
  std::string out = R"({"object":"list","data":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":)" + json_string(ids[i]) + R"(,"object":"model"})";
  }
  return out + "]}";
}

std::string chat_body(const std::string& text) {
  return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         json_string(text) + R"(},"finish_reason":"stop"}]})";
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::unique_ptr<base::async::Runtime> rt;
  // Set in start() before the accept loop is spawned and only read afterwards, as are the port and
  // the certificate bytes, so none of them needs the mutex.
  std::optional<rc::TlsServerConfig> tls_config;
  std::vector<std::uint8_t> ca_der;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> accepted{0};

  mutable std::mutex mu;
  std::map<std::string, Reply> replies;  // guarded by mu
  std::vector<SeenRequest> seen;         // guarded by mu

  asio::awaitable<void> accept_loop(std::unique_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    for (;;) {
      auto accepting = acceptor->async_accept(asio::use_awaitable);
      tcp::socket sock = co_await std::move(accepting);
      // Counted before the stream is set up and the head is read, so connections() can exceed the
      // number of recorded requests.
      ++accepted;
      // Spawned rather than awaited: a connection that hangs or waits at a gate must not stop the
      // next accept.
      rt->spawn(serve(std::move(sock)));
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    auto accepting = fixture_relay::accept_stream(std::move(sock), tls_config);
    std::unique_ptr<rc::ByteStream> stream = co_await std::move(accepting);
    if (!stream) co_return;
    std::vector<std::uint8_t> rest;
    auto reading = rc::http1::read_request_head(*stream, rest);
    auto req = co_await std::move(reading);
    if (!req) co_return;

    SeenRequest seen_req{req->method, req->target, {}, {}};
    for (const auto& f : req->headers.fields) seen_req.headers.emplace_back(f.name, f.value);
    std::size_t length = 0;
    if (auto cl = req->headers.get("Content-Length")) length = std::stoul(std::string(*cl));
    // Reading the head may already have taken in the start of the body; those bytes are in rest
    // and count towards length.
    std::string body(rest.begin(), rest.end());
    std::vector<std::uint8_t> buf(16 * 1024);
    while (body.size() < length) {
      auto more = stream->read_some(buf);
      auto n = co_await std::move(more);
      // A peer that stops early leaves a short body, which is still recorded and answered.
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    seen_req.body = std::move(body);

    // The query is dropped for the lookup only: "/a?b=1" finds the reply for "/a", while the
    // recorded target keeps it. Without a '?', find gives npos and substr takes the whole target.
    std::string path = req->target.substr(0, req->target.find('?'));
    Reply reply{404, R"({"error":"not found"})"};
    {
      // Recording comes before any answer, so a client holding its response can already find its
      // request in requests(). The reply is copied so that the mutex is released before the first
      // co_await below.
      std::lock_guard l(mu);
      seen.push_back(std::move(seen_req));
      if (auto it = replies.find(path); it != replies.end()) reply = it->second;
    }
    if (reply.hang) {
      co_await hold_open(*stream);
      co_return;
    }
    if (reply.gate) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls the flag every 2 ms; awaiting the timer frees the thread for other connections
      // meanwhile.
      while (!reply.gate->open.load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        std::error_code ec;
        auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
      }
    }
    // The delay starts once the gate has opened, so the two waits add up.
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(reply.delay);
      std::error_code ec;
      auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
    }

    rc::http1::ResponseHead head;
    head.status = reply.status;
    head.reason = reason_of(reply.status);
    head.headers.add("Content-Type", reply.content_type);
    for (const auto& [n, v] : reply.headers) head.headers.add(n, v);
    head.headers.add("Connection", "close");
    // Exactly one framing header is sent, and it must agree with the branch below that writes the
    // body.
    if (reply.oversize > 0) head.headers.add("Transfer-Encoding", "chunked");
    else head.headers.add("Content-Length", std::to_string(reply.body.size()));
    auto text = head.encode();
    if (!text) co_return;
    std::string out = *text;
    if (reply.oversize == 0) {
      out += reply.body;
      // bytes_of only views the string, so out has to outlive the awaited write.
      auto writing = stream->write_all(bytes_of(out));
      (void)co_await std::move(writing);
    } else {
      // Frames data as a hex size line, the data and a line end: 65536 bytes go out after "10000".
      auto chunk = [](std::string_view data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + std::string(data) + "\r\n";
      };
      // An empty chunk would mean the end of the body, so an empty reply body is left out.
      if (!reply.body.empty()) out += chunk(reply.body);
      auto writing = stream->write_all(bytes_of(out));
      if (!co_await std::move(writing)) co_return;
      const std::string block(64 * 1024, 'x');
      // oversize counts filler sent after the reply body: 100000 gives one chunk of 65536 and one
      // of 34464.
      for (std::size_t sent = 0; sent < reply.oversize;) {
        const std::size_t n = std::min(block.size(), reply.oversize - sent);
        const std::string framed = chunk(std::string_view(block).substr(0, n));
        auto piece = stream->write_all(bytes_of(framed));
        // A client that gives up on the large body makes the write fail, which ends the connection
        // here.
        if (!co_await std::move(piece)) co_return;
        sent += n;
      }
      auto last = stream->write_all(bytes_of("0\r\n\r\n"));
      if (!co_await std::move(last)) co_return;
    }
    auto ending = stream->shutdown();
    (void)co_await std::move(ending);
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
  auto impl = std::make_shared<Impl>();
  auto l = fixture_relay::start_listening("fake-ai", options.listen_ip, options.port, options.tls);
  if (!l) return std::unexpected(l.error());
  impl->rt = std::move(l->rt);
  impl->port = l->port;
  impl->tls_config = std::move(l->tls_config);
  impl->ca_der = std::move(l->ca_der);
  // Spawned last, because the loop may run at once on the runtime and uses the fields set above.
  impl->rt->spawn(impl->accept_loop(std::move(l->acceptor)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Dropping impl_ alone would not end the accept loop, whose own pointer keeps Impl and its runtime
// alive.
Server::~Server() { impl_->rt->shutdown(); }

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls_config.has_value(); }
const std::vector<std::uint8_t>& Server::ca_der() const { return impl_->ca_der; }

std::string Server::base_url(const std::string& host) const {
  return std::string(tls() ? "https://" : "http://") + host + ":" + std::to_string(port());
}

// Replaces an earlier reply for the path. A request that has already copied its reply keeps the
// old one.
void Server::set_reply(const std::string& path, Reply reply) {
  std::lock_guard l(impl_->mu);
  impl_->replies.insert_or_assign(path, std::move(reply));
}

std::vector<SeenRequest> Server::requests() const {
  std::lock_guard l(impl_->mu);
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  return impl_->seen;
}

std::uint64_t Server::connections() const { return impl_->accepted.load(); }

}  // namespace fake_ai
