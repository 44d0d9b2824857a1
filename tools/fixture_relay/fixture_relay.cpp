// The test relay: one run time; a task accepts, and each connection runs as a task that reads (the HTTP head,
// the handshake, then the client's frames) and a second task that writes everything the relay sends to that
// client after its confirmation, in order, from a queue.
#include "fixture_relay.hpp"
#include "listener.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/random.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"
#include "pemu_relay/client/upgrade.hpp"
#include "pemu_relay/client/ws_conn.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/messages.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace fixture_relay {

namespace rc = pemu::relay::client;
namespace hs = pemu::relay::handshake;
using pemu::relay::EndpointIdBytes;
using pemu::relay::ProtocolVersion;
using tcp = asio::ip::tcp;

// These builders use the same to_bytes call as the relay's own pongs and datagrams, so a frame
// made here is encoded like one the relay sends by itself.
std::vector<std::uint8_t> ping_frame(std::array<std::uint8_t, 8> payload) {
  return pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::Ping{payload}));
}
std::vector<std::uint8_t> health_frame(std::string problem) {
  return pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::Health{std::move(problem)}));
}
std::vector<std::uint8_t> restarting_frame(std::chrono::milliseconds reconnect_in, std::chrono::milliseconds try_for) {
  return pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::Restarting{reconnect_in, try_for}));
}
std::vector<std::uint8_t> status_frame(std::uint8_t code) {
  return pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::Status::from_code(code)));
}

// One line of name=value pairs with single spaces between them and no line break at the end.
std::string Counters::to_line() const {
  std::ostringstream s;
  s << "tcp_accepted=" << tcp_accepted << " tls_handshakes=" << tls_handshakes << " upgrades=" << upgrades
    << " upgrades_refused=" << upgrades_refused << " key_material_auths=" << key_material_auths
    << " challenges=" << challenges << " challenge_auths=" << challenge_auths << " denied=" << denied
    << " datagrams_forwarded=" << datagrams_forwarded << " endpoint_gone_sent=" << endpoint_gone_sent
    << " relay_pings=" << relay_pings << " relay_pongs=" << relay_pongs << " http_pings=" << http_pings
    << " http_generate_204=" << http_generate_204 << " clients=" << clients
    << " datagrams_dropped=" << datagrams_dropped;
  return s.str();
}

namespace {

// One message for a client's writer.
struct Out {
  // Binary is what the relay's own messages use; a scripted push may set Text.
  rc::ws::Opcode kind = rc::ws::Opcode::Binary;
  std::vector<std::uint8_t> payload;
  // Tells write_loop to flush at once and, if the script says so, to drop the connection
  // afterwards.
  bool is_pong = false;  // a relay Pong frame
};

// A bound for each client, so a reader that has stopped costs the relay at most this many waiting
// messages; forward and leave drop what no longer fits.
constexpr std::size_t kOutQueue = 1024;

// A confirmed client.
struct Client {
  // The id, version and sender are set before the client enters the map and stay as they are;
  // after that just the correspondents change.
  EndpointIdBytes id{};
  ProtocolVersion version = ProtocolVersion::V3;
  base::async::Sender<Out> tx;
  // Those it has exchanged datagrams with. forward enters both sides, and leave uses the set to
  // tell them that this client has gone.
  std::set<EndpointIdBytes> correspondents;  // guarded by the relay's mutex
};

// A scripted status outside this list gets an empty reason.
std::string reason_of(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Narrows the view from both ends before it copies; a text of blanks alone becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Reads and drops whatever arrives until the peer goes: a relay that stopped answering.
asio::awaitable<void> hold_open(rc::ByteStream& s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) co_return;
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::unique_ptr<base::async::Runtime> rt;
  std::optional<rc::TlsServerConfig> tls_config;
  std::vector<std::uint8_t> ca_der;
  std::uint16_t port = 0;
  // Shared by the connections' readers, which pass it to the parser for each client frame.
  pemu::relay::KeyCache keys{pemu::relay::KeyCache::kDefaultCapacity};

  mutable std::mutex mu;  // may be held while queueing to a client (the queue's lock is taken inside it, never around it)
  Script script;                                              // guarded by mu
  Counters counters;                                          // guarded by mu
  std::vector<SeenUpgrade> seen;                              // guarded by mu
  std::map<EndpointIdBytes, std::shared_ptr<Client>> clients;  // guarded by mu

  // Runs `f` with mu held, so `f` must not take mu itself: std::mutex cannot be locked twice by
  // one thread.
  template <class F>
  void count(F f) {
    std::lock_guard l(mu);
    f(counters);
  }

  // Owns the acceptor, so that it goes while the run time is still there.
  asio::awaitable<void> accept_loop(std::unique_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> serve(tcp::socket sock);
  asio::awaitable<void> serve_http(rc::ByteStream& stream, const rc::http1::RequestHead& req, const Script& script);
  asio::awaitable<void> serve_relay(std::unique_ptr<rc::ByteStream> stream, rc::http1::RequestHead req,
                                    std::vector<std::uint8_t> rest, Script script);
  asio::awaitable<void> write_loop(std::shared_ptr<rc::ws::WsConnection> ws, base::async::Receiver<Out> rx,
                                   base::async::CancellationToken stop, Script script);
  void forward(const std::shared_ptr<Client>& from, pemu::relay::ClientDatagrams d);
  void leave(const std::shared_ptr<Client>& c);
};

asio::awaitable<void> Server::Impl::accept_loop(std::unique_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto accepting = acceptor->async_accept(asio::use_awaitable);
    tcp::socket sock = co_await std::move(accepting);
    // Counted before TLS or HTTP, so a connection that stalls or fails its handshake is included.
    count([](Counters& c) { ++c.tcp_accepted; });
    rt->spawn(serve(std::move(sock)));
  }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket sock) {
  auto self = shared_from_this();
  // The connection works from this copy to its end; set_script reaches connections that have not
  // come this far.
  Script s;
  {
    std::lock_guard l(mu);
    s = script;
  }
  std::unique_ptr<rc::ByteStream> stream = std::make_unique<rc::TcpStream>(std::move(sock));
  // Before the TLS handshake: the client's TCP connection succeeds, and then nothing answers it.
  if (s.stall == Script::Stall::AfterAccept) {
    co_await hold_open(*stream);
    co_return;
  }
  if (tls_config) {
    auto accepted = rc::TlsStream::accept(std::move(stream), *tls_config);
    auto tls = co_await std::move(accepted);
    // A failed handshake drops the connection without an answer, so tls_handshakes counts
    // completed ones.
    if (!tls) co_return;
    count([](Counters& c) { ++c.tls_handshakes; });
    stream = std::move(*tls);
  }
  // Receives what was read beyond the request head. serve_relay hands it on to the WebSocket, as a
  // client's first frames may already be in it.
  std::vector<std::uint8_t> rest;
  auto reading = rc::http1::read_request_head(*stream, rest);
  auto req = co_await std::move(reading);
  if (!req) co_return;
  if (s.stall == Script::Stall::AfterRequest) {
    co_await hold_open(*stream);
    co_return;
  }
  // An exact match: "/relay?x=1" goes to serve_http and gets 404.
  if (req->target == "/relay") {
    auto relaying = serve_relay(std::move(stream), std::move(*req), std::move(rest), std::move(s));
    co_await std::move(relaying);
    co_return;
  }
  auto answering = serve_http(*stream, *req, s);
  co_await std::move(answering);
}

asio::awaitable<void> Server::Impl::serve_http(rc::ByteStream& stream, const rc::http1::RequestHead& req,
                                               const Script& s) {
  rc::http1::ResponseHead resp;
  // Stands for a target that neither branch below knows.
  resp.status = 404;
  std::size_t body = 0;
  if (req.target == "/ping") {
    count([](Counters& c) { ++c.http_pings; });
    resp.status = s.ping_status;
    if (s.ping_location) resp.headers.add("Location", *s.ping_location);
    body = s.ping_body;
  } else if (req.target == "/generate_204") {
    count([](Counters& c) { ++c.http_generate_204; });
    resp.status = s.generate_204_status;
    // A challenge "abc" is answered with "response abc" when scripted Right and with a fixed other
    // text when Wrong. For another setting, or without a challenge, the header is left out.
    if (auto challenge = req.headers.get("X-Pemu-Challenge")) {
      if (s.generate_204_echo == Script::Echo::Right) resp.headers.add("X-Pemu-Response", "response " + std::string(*challenge));
      if (s.generate_204_echo == Script::Echo::Wrong) resp.headers.add("X-Pemu-Response", "response wrong");
    }
  }
  resp.reason = reason_of(resp.status);
  // Announces the same number that the loop below sends, so the client can tell where the body
  // ends.
  resp.headers.add("Content-Length", std::to_string(body));
  resp.headers.add("Connection", "close");
  auto text = resp.encode();
  if (!text) co_return;
  auto writing = stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  (void)co_await std::move(writing);
  const std::vector<std::uint8_t> chunk(1000, 'x');
  // A body of 2500 bytes goes out as 1000, 1000 and 500; a body of 0 skips the loop. A client that
  // hangs up midway ends it at the failed write.
  for (std::size_t sent = 0; sent < body;) {
    const std::size_t n = std::min(chunk.size(), body - sent);
    auto writing_body = stream.write_all(std::span(chunk.data(), n));
    auto wrote = co_await std::move(writing_body);
    if (!wrote) co_return;
    sent += n;
  }
  auto closing = stream.shutdown();
  (void)co_await std::move(closing);
}

asio::awaitable<void> Server::Impl::serve_relay(std::unique_ptr<rc::ByteStream> stream, rc::http1::RequestHead req,
                                                std::vector<std::uint8_t> rest, Script s) {
  SeenUpgrade seen_now;
  seen_now.target = req.target;
  for (const auto& f : req.headers.fields) seen_now.headers.emplace_back(f.name, f.value);

  // The newest version both sides speak.
  std::optional<ProtocolVersion> selected;
  // Walks the comma-separated offer, drops tokens that are unknown or not in the script's
  // versions, and keeps the highest. The client's order does not matter.
  if (auto offered = req.headers.get("sec-websocket-protocol")) {
    std::string_view rest_list = *offered;
    while (!rest_list.empty()) {
      const auto comma = rest_list.find(',');
      // Without a comma, find gives npos and substr takes all that is left; the next line then
      // empties the list and ends the loop.
      const std::string tok = trim(rest_list.substr(0, comma));
      rest_list = comma == std::string_view::npos ? std::string_view{} : rest_list.substr(comma + 1);
      auto v = pemu::relay::from_token(tok);
      if (!v || std::find(s.versions.begin(), s.versions.end(), *v) == s.versions.end()) continue;
      if (!selected || *v > *selected) selected = v;
    }
  }
  // Recorded before the request is judged, so a test sees refused upgrades as well. An empty value
  // means that no version was shared.
  seen_now.selected = selected;
  {
    std::lock_guard l(mu);
    seen.push_back(seen_now);
  }

  auto key = rc::ws::check_upgrade_request(req);
  // A scripted status comes before the relay's own checks. After it, a bad WebSocket request gives
  // 400 and a missing common version 426.
  int refuse = 0;
  if (s.upgrade_status) refuse = *s.upgrade_status;
  else if (!key) refuse = 400;
  else if (!selected) refuse = 426;
  // A scripted 101 is no refusal: it lets the upgrade go on even when no version was shared.
  if (refuse != 0 && refuse != 101) {
    count([](Counters& c) { ++c.upgrades_refused; });
    rc::http1::ResponseHead resp;
    resp.status = refuse;
    resp.reason = reason_of(refuse);
    resp.headers.add("Content-Length", "0");
    resp.headers.add("Connection", "close");
    if (auto text = resp.encode()) {
      auto writing = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      (void)co_await std::move(writing);
    }
    auto closing = stream->shutdown();
    (void)co_await std::move(closing);
    co_return;
  }
  // Reached when 101 was scripted for a request without a usable key. No accept value can be made
  // from it, so the connection ends without an answer.
  if (!key) co_return;

  std::optional<std::string> protocol_header;
  if (selected) protocol_header = std::string(pemu::relay::token(*selected));
  // Changes what the client is told, not how the relay behaves: `version` below still follows the
  // real selection.
  if (s.version_header) protocol_header = *s.version_header;
  // V3 stands in when a scripted 101 overrode a failed selection. The value decides below whether
  // the client's signature must cover the relay's URL.
  const ProtocolVersion version = selected.value_or(ProtocolVersion::V3);
  auto resp = rc::ws::switching_protocols(*key, protocol_header ? std::optional<std::string_view>(*protocol_header)
                                                                : std::nullopt);
  auto text = resp.encode();
  if (!text) co_return;
  {
    auto writing = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    if (!co_await std::move(writing)) co_return;
  }
  count([](Counters& c) { ++c.upgrades; });
  // The client has its 101 but gets neither a challenge nor a confirmation.
  if (s.stall == Script::Stall::AfterUpgrade) {
    co_await hold_open(*stream);
    co_return;
  }

  // The key-material proof, checked against this TLS session before the stream moves into the WebSocket.
  std::optional<EndpointIdBytes> proven;
  // Needs the header, the script's consent and a TLS session; over plain HTTP there is nothing to
  // export. A proof that fails at one of these steps is not a denial: `proven` stays empty and the
  // client gets a challenge.
  if (auto header = req.headers.get(hs::kClientAuthHeader); header && s.accept_key_material && stream->tls()) {
    if (auto auth = hs::KeyMaterialClientAuth::from_header_value(*header)) {
      std::array<std::uint8_t, hs::kKeyingMaterialLen> exported{};
      const std::string_view label = hs::kKeyingMaterialLabel;
      // Both ends of a TLS session derive the same bytes from it, here with the client's public
      // key mixed in as context. A proof taken from another session therefore does not verify.
      if (stream->tls()->export_keying_material(label, auth->public_key, exported) && auth->verify(exported))
        proven = auth->public_key;
    }
  }

  // Empty if the client sent no Host header. It becomes part of the URL that a V3 signature is
  // checked against.
  const std::string host(req.headers.get("host").value_or(""));
  // `rest` goes in with the stream, so frames that arrived together with the request are read
  // first. Shared, because the reader and the writer task both use the connection.
  auto ws = std::make_shared<rc::ws::WsConnection>(std::move(stream), rc::ws::Role::Server, rc::ws::WsConfig{},
                                                   std::move(rest));
  // Queues and flushes one frame straight to the socket. Used up to the confirmation; after that
  // the writer task sends what is in the client's queue.
  auto send_now = [&ws](std::vector<std::uint8_t> frame) -> asio::awaitable<bool> {
    if (!ws->queue(rc::ws::Opcode::Binary, frame)) co_return false;
    auto flushing = ws->flush();
    co_return static_cast<bool>(co_await std::move(flushing));
  };

  // Comes after the 101 and before the key-material result is used, so a client with a valid proof
  // is denied too.
  if (s.deny) {
    count([](Counters& c) { ++c.denied; });
    auto sending = send_now(hs::ServerDeniesAuth{*s.deny}.to_frame());
    (void)co_await std::move(sending);
    auto closing = ws->close();
    (void)co_await std::move(closing);
    co_return;
  }

  if (proven) {
    count([](Counters& c) { ++c.key_material_auths; });
  } else {
    hs::Challenge challenge{};
    // New random bytes for each connection, so an earlier answer does not fit. If none can be had,
    // the connection ends and no weaker challenge is sent.
    if (!base::random::fill(challenge)) co_return;
    count([](Counters& c) { ++c.challenges; });
    {
      auto sending = send_now(hs::ServerChallenge{challenge}.to_frame());
      if (!co_await std::move(sending)) co_return;
    }
    std::optional<hs::ClientAuth> answer;
    // Waits for the first binary message. Pings are answered on the way, text is ignored, and a
    // close or a failed read ends the connection without a denial.
    for (;;) {
      auto reading = ws->read_message();
      auto m = co_await std::move(reading);
      if (!m || !*m) co_return;
      if ((*m)->kind == rc::ws::Opcode::Ping || (*m)->kind == rc::ws::Opcode::Close) {
        // Reading a ping or a close leaves its answer in the WebSocket's queue; without this flush
        // it would stay there.
        auto flushing = ws->flush();
        (void)co_await std::move(flushing);
        if ((*m)->kind == rc::ws::Opcode::Close) co_return;
        continue;
      }
      if ((*m)->kind != rc::ws::Opcode::Binary) continue;
      const pemu::relay::FrameType expected[] = {pemu::relay::FrameType::ClientAuth};
      // A binary message of another type, or one that cannot be read, leaves `answer` empty. There
      // is no second try: the loop ends and the check below denies the client.
      auto frame = hs::read_frame((*m)->payload, expected);
      if (frame) {
        if (auto a = hs::ClientAuth::from_body(frame->second)) answer = *a;
      }
      break;
    }
    std::optional<std::string> bound;
    if (version == ProtocolVersion::V3) {
      if (s.bound_url) {
        bound = s.bound_url;
      } else if (auto u = pemu_base::RelayUrl::parse((tls_config ? "https://" : "http://") + host + "/")) {
        bound = u->signature_canonical();
      }
    }
    // Three cases end in the same denial: no readable answer, a V3 client whose Host gives no
    // valid URL, and a signature that does not verify.
    if (!answer || (version == ProtocolVersion::V3 && !bound) ||
        !answer->verify(challenge, bound ? std::optional<std::string_view>(*bound) : std::nullopt)) {
      count([](Counters& c) { ++c.denied; });
      auto sending = send_now(hs::ServerDeniesAuth{"client authentication failed"}.to_frame());
      (void)co_await std::move(sending);
      auto closing = ws->close();
      (void)co_await std::move(closing);
      co_return;
    }
    count([](Counters& c) { ++c.challenge_auths; });
    // From here on both ways of authenticating look the same: `proven` holds the client's key,
    // which is also its id.
    proven = answer->public_key;
  }

  // The client is entered (with its queue, the scripted pushes first) before it is confirmed: once it holds its
  // confirmation, its peers may send to it at once, and what they send must find it. Whatever arrives for it
  // meanwhile waits in the queue; the writer starts after the confirmation has gone out.
  auto [tx, rx] = base::async::channel<Out>(kOutQueue);
  auto me = std::make_shared<Client>();
  me->id = *proven;
  me->version = version;
  // A copy: other clients' tasks send through the one in `me`, and this reader queues its pongs
  // through `tx`.
  me->tx = tx;
  // The queue is still empty here, so pushes keep their order and come before forwarded datagrams.
  // Beyond kOutQueue entries they are dropped.
  for (auto& p : s.pushes) {
    Out o;
    o.kind = p.kind == Push::Kind::Text ? rc::ws::Opcode::Text : rc::ws::Opcode::Binary;
    o.payload = std::move(p.payload);
    (void)tx.try_send(std::move(o));
  }
  {
    std::lock_guard l(mu);
    // A second connection with the same id takes the entry over, and datagrams go to the newer
    // one. The count is read from the map's size, since a takeover adds no client.
    clients[me->id] = me;
    counters.clients = clients.size();
  }
  {
    // The confirmation is the frame type alone, without a body.
    std::vector<std::uint8_t> confirm;
    pemu::relay::write_frame_type(confirm, pemu::relay::FrameType::ServerConfirmsAuth);
    auto sending = send_now(std::move(confirm));
    if (!co_await std::move(sending)) {
      // The client was already entered, so a failed confirmation has to take it out again and tell
      // those who have sent to it.
      leave(me);
      co_return;
    }
  }
  base::async::CancellationToken stop;
  // The writer runs on this task's strand: it gets its turn when the reader waits for the socket, and then sends
  // everything the reader forwarded meanwhile with one flush.
  auto writer_done = std::make_shared<base::async::Notify>();
  // Both of these are shared with the completion handler below, which can still run when this
  // coroutine's frame is already gone.
  auto writer_running = std::make_shared<bool>(true);
  {
    auto ex = co_await asio::this_coro::executor;
    // The handler runs whether write_loop returns or throws. It clears the flag before it
    // notifies, so a woken reader sees that the writer has ended.
    asio::co_spawn(ex, write_loop(ws, std::move(rx), stop, s),
                   [writer_done, writer_running](std::exception_ptr) {
                     *writer_running = false;
                     writer_done->notify_waiters();
                   });
  }
  // However the reader ends (also when its task is aborted), the writer is told to stop and its socket closed.
  struct StopWriter {
    // Copies, so the destructor depends on no other local. Cancelling wakes a writer that waits
    // for its queue; closing the stream ends one that is in the middle of a write.
    base::async::CancellationToken stop;
    std::shared_ptr<rc::ws::WsConnection> ws;
    ~StopWriter() {
      stop.cancel();
      ws->stream().close();
    }
  } stop_writer_on_exit{stop, ws};

  for (;;) {
    auto reading = ws->read_message();
    auto m = co_await std::move(reading);
    if (!m || !*m) break;
    const auto kind = (*m)->kind;
    if (kind == rc::ws::Opcode::Ping || kind == rc::ws::Opcode::Close) {
      // The pong or the close answer the WebSocket queued goes out now; flushes take turns with the writer's.
      auto flushing = ws->flush();
      (void)co_await std::move(flushing);
      if (kind == rc::ws::Opcode::Close) break;
      continue;
    }
    if (kind != rc::ws::Opcode::Binary) continue;
    // Moves the payload out of the message, which must not be used afterwards. A frame that does
    // not parse is skipped and the connection goes on.
    auto msg = pemu::relay::client_to_relay_from_bytes(pemu::relay::SharedBytes(std::move((*m)->payload)), keys);
    if (!msg) continue;
    if (auto* d = std::get_if<pemu::relay::ClientDatagrams>(&*msg)) {
      forward(me, std::move(*d));
    } else if (auto* p = std::get_if<pemu::relay::Ping>(&*msg)) {
      count([](Counters& c) { ++c.relay_pings; });
      Out o;
      o.payload = pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::Pong{p->payload}));
      o.is_pong = true;
      // Goes through the queue and not straight to the socket, so the pong keeps its place behind
      // the datagrams queued before it.
      auto sending = tx.send(std::move(o));
      (void)co_await std::move(sending);
    } else {
      count([](Counters& c) { ++c.relay_pongs; });
    }
  }
  // Out of the map first, so that peers no longer find this client while its writer is being
  // stopped.
  leave(me);
  stop.cancel();
  ws->stream().close();
  // Does not return while the writer runs. The flag decides and not the notification: a writer
  // that ended earlier has already notified, and waiting for another wake-up would last forever.
  for (;;) {
    auto woken = writer_done->notified();
    if (!*writer_running) break;
    co_await std::move(woken);
  }
}

asio::awaitable<void> Server::Impl::write_loop(std::shared_ptr<rc::ws::WsConnection> ws,
                                               base::async::Receiver<Out> rx, base::async::CancellationToken stop,
                                               Script s) {
  bool ponged = false;
  for (;;) {
    // Waits for the next message or the stop, whichever comes first; index 0 is the message.
    auto waiting = base::async::select(base::async::recv(rx), base::async::cancelled(stop));
    auto ev = co_await std::move(waiting);
    if (ev.index() != 0) co_return;
    auto& item = std::get<0>(ev);
    // An empty item means that the channel has ended and nothing more will come.
    if (!item) co_return;
    // Applies to each message, so with 10 ms five queued messages take at least 50 ms.
    if (s.frame_delay.count() > 0) {
      auto sleeping = base::async::steady_clock().sleep(s.frame_delay);
      co_await std::move(sleeping);
    }
    if (!ws->queue(item->kind, item->payload)) co_return;
    // Flushes once the queue has run empty: three waiting datagrams are queued one after another
    // and leave with one flush. A pong does not wait for that, since the close below may follow it
    // directly.
    if (rx.is_empty() || item->is_pong) {
      auto flushing = ws->flush();
      if (!co_await std::move(flushing)) co_return;
    }
    // After the flush, so the client gets its pong before it loses the connection. Closing the
    // stream also makes the reader's pending read fail, which takes the client out of the map.
    if (item->is_pong && s.drop_after_first_pong && !ponged) {
      ponged = true;
      ws->stream().close();
      co_return;
    }
  }
}

// Called by the sender's reader. It does not wait for the receiver, so one slow client cannot hold
// up another's connection.
void Server::Impl::forward(const std::shared_ptr<Client>& from, pemu::relay::ClientDatagrams d) {
  std::shared_ptr<Client> to;
  {
    std::lock_guard l(mu);
    auto it = clients.find(d.dst_endpoint_id);
    // A datagram for an unknown id vanishes without an answer, and neither datagram counter moves.
    if (it == clients.end()) return;
    to = it->second;
    // A client that sends to itself is not entered, or leave would have to deal with its own id.
    // Otherwise both sides are noted, so whichever goes first, the other is told.
    if (to != from) {
      from->correspondents.insert(to->id);
      to->correspondents.insert(from->id);
    }
  }
  Out o;
  // The destination id is replaced by the sender's, which tells the receiver whom the datagrams
  // came from. Encoded without the lock, which is taken again for queueing; `to` keeps the
  // receiver alive in between.
  o.payload = pemu::relay::to_bytes(
      pemu::relay::RelayToClientMsg(pemu::relay::RelayDatagrams{from->id, std::move(d.datagrams)}));
  // A receiver whose queue is full loses the datagram, as a relay drops what it cannot deliver. Counted under the
  // lock in the same step as queued: a test that has received it reads a count that includes it.
  std::lock_guard l(mu);
  if (to->tx.try_send(std::move(o))) ++counters.datagrams_forwarded;
  else ++counters.datagrams_dropped;
}

void Server::Impl::leave(const std::shared_ptr<Client>& c) {
  std::vector<std::shared_ptr<Client>> tell;
  {
    std::lock_guard l(mu);
    auto it = clients.find(c->id);
    // Compares the pointer and not just the id: if a newer connection has taken the id over, its
    // entry must stay.
    if (it != clients.end() && it->second == c) clients.erase(it);
    counters.clients = clients.size();
    for (const auto& id : c->correspondents) {
      auto o = clients.find(id);
      if (o != clients.end()) {
        // Erases from the peer's set, not from the one being walked. When the peer leaves later,
        // it no longer looks for this client.
        o->second->correspondents.erase(c->id);
        tell.push_back(o->second);
      }
    }
  }
  // Works on the collected list, so the messages are encoded without the lock. A peer whose queue
  // is full misses the message, and it is not counted.
  for (const auto& t : tell) {
    Out o;
    o.payload = pemu::relay::to_bytes(pemu::relay::RelayToClientMsg(pemu::relay::EndpointGone{c->id}));
    std::lock_guard l(mu);  // counted in the same step as queued, as in forward
    if (t->tx.try_send(std::move(o))) ++counters.endpoint_gone_sent;
  }
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->script = std::move(options.script);
  auto l = fixture_relay::start_listening("fixture-relay", options.listen_ip, options.port, options.tls);
  if (!l) return std::unexpected(l.error());
  impl->rt = std::move(l->rt);
  impl->port = l->port;
  impl->tls_config = std::move(l->tls_config);
  impl->ca_der = std::move(l->ca_der);
  // Started last: its connections use the script, run time and TLS settings stored above. A failed
  // listen has returned by then, with no task started.
  impl->rt->spawn(impl->accept_loop(std::move(l->acceptor)));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Every task holds the relay's state: stop them all before letting go of it.
  impl_->rt->shutdown();
}

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls_config.has_value(); }
const std::vector<std::uint8_t>& Server::ca_der() const { return impl_->ca_der; }

std::string Server::relay_url(const std::string& host) const {
  return std::string(tls() ? "https://" : "http://") + host + ":" + std::to_string(port()) + "/";
}

void Server::set_script(Script script) {
  // Connections already being served keep the script they copied; this one is for those that
  // follow.
  std::lock_guard l(impl_->mu);
  impl_->script = std::move(script);
}

Counters Server::counters() const {
  // A copy taken under the lock, so its numbers belong to one moment, and later traffic does not
  // change what the caller holds.
  std::lock_guard l(impl_->mu);
  return impl_->counters;
}

std::vector<SeenUpgrade> Server::seen_upgrades() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

}  // namespace fixture_relay
