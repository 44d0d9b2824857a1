// The scripted relay of the relay client's tests.
#include "pemu_relay/testing/relay_rig.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "base/random.hpp"
#include "pemu_relay/client/upgrade.hpp"
#include "pemu_relay/client/ws_conn.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/messages.hpp"

namespace pemu::relay::testing {

using asio::ip::tcp;
namespace c = pemu::relay::client;

// Plays a scripted relay server on a loopback port, and also offers a socket pair and a file
// reader. The Rig constructor spawns an accept loop, which spawns one serve coroutine per
// connection. That coroutine goes through the optional proxy answer, TLS and stall, then the HTTP
// upgrade, the authentication and an echo loop, and ends the connection by returning. The
// coroutines hold the State by shared_ptr, so it can outlive the Rig, and they note progress in a
// RigRecord under a mutex, which record() copies out for the test.
std::pair<tcp::socket, tcp::socket> tcp_pair(const asio::any_io_executor& ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Rig::State {
  base::async::RuntimeHandle rt;
  // Read by the serve coroutines without the lock, so it must not change once the Rig is built.
  RigScript script;
  tcp::acceptor acceptor;
  std::mutex mu;
  RigRecord rec;  // guarded by mu

  State(base::async::RuntimeHandle r, RigScript s)
      : rt(std::move(r)), script(std::move(s)), acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // Runs f on the record with mu held. The mutex is not recursive, so f must not call note again.
  template <class F>
  void note(F f) {
    std::lock_guard l(mu);
    f(rec);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      std::error_code ec;
      tcp::socket sock = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // The shutdown in ~Rig makes the pending accept fail; returning here gives up the loop's
      // share of the State.
      if (ec) co_return;
      s->note([](RigRecord& r) { ++r.connections; });
      // Spawned and not awaited, so a stalled connection does not keep the next one from being
      // accepted.
      s->rt.spawn(serve(s, std::move(sock)));
    }
  }

  // Sends one binary message. Failures are ignored, so serve learns of a broken connection from
  // its next read.
  static asio::awaitable<void> send(c::ws::WsConnection& ws, std::span<const std::uint8_t> frame) {
    (void)ws.queue(c::ws::Opcode::Binary, frame);
    auto f = co_await ws.flush();
    (void)f;
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> s, tcp::socket sock) {
    // The reference stays valid across suspensions because the coroutine owns s.
    const RigScript& sc = s->script;
    std::unique_ptr<c::ByteStream> stream = std::make_unique<c::TcpStream>(std::move(sock));
    if (sc.proxy_status) {
      // The proxy's part, in plain HTTP; the client sends nothing more before the answer.
      std::vector<std::uint8_t> none;
      auto creq = co_await c::http1::read_request_head(*stream, none);
      if (!creq || creq->method != "CONNECT") co_return;
      s->note([&](RigRecord& r) { r.proxy_request = *creq; });
      c::http1::ResponseHead pa;
      pa.status = *sc.proxy_status;
      pa.reason = "Scripted";
      const auto pt = pa.encode().value();
      auto pw = co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(pt.data()), pt.size()));
      // A status outside 200 to 299 is the scripted refusal: 200 goes on to the next stage, while
      // 407 ends the connection once the answer is written.
      if (!pw || pa.status < 200 || pa.status > 299) co_return;
    }
    if (sc.tls) {
      auto t = co_await c::TlsStream::accept(std::move(stream), *sc.tls);
      if (!t) co_return;
      // TLS now wraps the earlier stream behind the same pointer, so the later stages read and
      // write without knowing whether TLS is on.
      stream = std::move(*t);
    }
    if (sc.stall) {
      // A stalled relay reads and counts the client's bytes but does not answer, until the client
      // closes or a read fails.
      std::vector<std::uint8_t> sink(4096);
      for (;;) {
        auto n = co_await stream->read_some(sink);
        if (!n || *n == 0) co_return;
        s->note([&](RigRecord& r) { r.stalled_bytes += *n; });
      }
    }
    // Takes bytes that arrived behind the request head. They are handed to the WsConnection below,
    // as frames sent early would otherwise be lost.
    std::vector<std::uint8_t> rest;
    auto req = co_await c::http1::read_request_head(*stream, rest);
    if (!req) co_return;
    // Noted before the upgrade check, so a test can look at a request that is then turned down.
    s->note([&](RigRecord& r) { r.request = *req; });
    auto key = c::ws::check_upgrade_request(*req);
    if (!key) co_return;
    c::http1::ResponseHead answer;
    if (sc.upgrade_status != 101) {
      answer.status = sc.upgrade_status;
      answer.reason = "Scripted";
      answer.headers.add("Content-Length", "0");
    } else {
      // With wrong_accept the answer is made from a fixed key in place of the client's, so its
      // accept value does not match what the client expects.
      answer = c::ws::switching_protocols(sc.wrong_accept ? std::string("AAAAAAAAAAAAAAAAAAAAAA==") : *key, sc.protocol);
    }
    auto text = answer.encode().value();
    auto w = co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!w || sc.upgrade_status != 101) co_return;

    // The key-material header, checked against this side's export.
    bool header_ok = false;
    // Presence and verification are noted separately. Without TLS there is no keying material to
    // export, so header_ok stays false even for a well-formed header.
    const auto header = req->headers.get(handshake::kClientAuthHeader);
    if (header) {
      auto km = handshake::KeyMaterialClientAuth::from_header_value(*header);
      if (km && stream->tls()) {
        std::array<std::uint8_t, handshake::kKeyingMaterialLen> exported{};
        // The client's public key goes in as the export context, so the bytes match the client's
        // only if both sides used the same label and key on the same TLS session.
        if (stream->tls()->export_keying_material(handshake::kKeyingMaterialLabel, km->public_key, exported))
          header_ok = km->verify(exported);
      }
    }
    s->note([&](RigRecord& r) {
      r.header_present = header.has_value();
      r.header_verified = header_ok;
    });

    c::ws::WsConnection ws(std::move(stream), c::ws::Role::Server, c::ws::WsConfig{}, std::move(rest));
    bool confirm = false;
    // Deny comes first, whatever the header holds. A verified header skips the challenge only
    // under HeaderOrChallenge; a header that fails to verify falls through to the challenge and
    // does not end the connection.
    if (sc.auth == RigScript::Auth::Deny) {
      const auto deny = handshake::ServerDeniesAuth{sc.deny_reason}.to_frame();
      co_await send(ws, deny);
    } else if (sc.auth == RigScript::Auth::HeaderOrChallenge && header_ok) {
      confirm = true;
    } else {
      handshake::ServerChallenge ch;
      (void)base::random::fill(ch.challenge);
      s->note([](RigRecord& r) { r.challenge_sent = true; });
      const auto challenge = ch.to_frame();
      co_await send(ws, challenge);
      auto m = co_await ws.read_message();
      // The read may fail or give no message; either one ends the connection without a verdict.
      if (!m || !*m) co_return;
      static constexpr FrameType kAuth[] = {FrameType::ClientAuth};
      auto f = handshake::read_frame((*m)->payload, kAuth);
      if (!f) co_return;
      auto auth = handshake::ClientAuth::from_body(f->second);
      // Declared outside the if because bound is only a view and must not outlive the text it
      // points to. When both script options are set, the rig's own URL replaces bound_url.
      std::optional<std::string> own;
      if (sc.bound_to_own_url) own = "http://127.0.0.1:" + std::to_string(s->acceptor.local_endpoint().port()) + "/";
      std::optional<std::string_view> bound;
      if (sc.bound_url) bound = *sc.bound_url;
      if (own) bound = *own;
      // A ClientAuth body that does not parse counts as a failed verification and gets the same
      // denial.
      confirm = auth && auth->verify(ch.challenge, bound);
      s->note([&](RigRecord& r) { r.challenge_verified = confirm; });
      if (!confirm) {
        const auto deny = handshake::ServerDeniesAuth{"bad signature"}.to_frame();
        co_await send(ws, deny);
      }
    }
    if (!confirm) co_return;
    // The confirmation is the frame type byte alone, with no body.
    const std::uint8_t confirm_frame[] = {static_cast<std::uint8_t>(FrameType::ServerConfirmsAuth)};
    co_await send(ws, confirm_frame);
    s->note([](RigRecord& r) { r.confirmed = true; });
    if (sc.ping_after_confirm) {
      // Sent before the message loop starts; the client's pong is picked up there and sets
      // pong_seen.
      const std::uint8_t p[] = {1, 2, 3};
      (void)ws.queue(c::ws::Opcode::Ping, p);
      auto f = co_await ws.flush();
      (void)f;
    }

    // Lives outside the loop so that keys cached for one message can serve the next ones.
    KeyCache keys(16);
    for (;;) {
      auto m = co_await ws.read_message();
      if (!m || !*m) co_return;
      if ((*m)->kind == c::ws::Opcode::Pong) {
        s->note([](RigRecord& r) { r.pong_seen = true; });
        continue;
      }
      if ((*m)->kind == c::ws::Opcode::Close) {
        s->note([&](RigRecord& r) { r.close_code = (*m)->close_code; });
        auto f = co_await ws.flush();
        (void)f;
        co_return;
      }
      if ((*m)->kind != c::ws::Opcode::Binary) continue;
      auto msg = client_to_relay_from_bytes(SharedBytes(std::move((*m)->payload)), keys);
      // A message that cannot be decoded is skipped and the connection stays open, so a test sees
      // no echo for it and no close.
      if (!msg) continue;
      if (auto* d = std::get_if<ClientDatagrams>(&*msg)) {
        // Echoed as if the destination had sent it back.
        RelayToClientMsg back = RelayDatagrams{d->dst_endpoint_id, d->datagrams};
        const auto frame = to_bytes(back);
        co_await send(ws, frame);
        // Raised after the send has returned, whether or not the flush succeeded.
        s->note([](RigRecord& r) { ++r.datagrams_echoed; });
      } else if (auto* p = std::get_if<Ping>(&*msg)) {
        RelayToClientMsg pong = Pong{p->payload};
        const auto frame = to_bytes(pong);
        co_await send(ws, frame);
      }
    }
  }
};

// The State must already be owned by a shared_ptr when the loop is spawned, as the loop takes a
// share of its own.
Rig::Rig(base::async::RuntimeHandle rt, RigScript script) : s_(std::make_shared<State>(std::move(rt), std::move(script))) {
  s_->rt.spawn(State::accept_loop(s_));
}

// Stops only the accepting of connections: serve coroutines already running keep the State alive
// and go on until their own connection ends.
Rig::~Rig() {
  // Wakes the accept loop without touching the acceptor it uses.
  ::shutdown(s_->acceptor.native_handle(), SHUT_RDWR);
}

std::uint16_t Rig::port() const { return s_->acceptor.local_endpoint().port(); }

// Gives a copy taken under the lock, so it does not follow later progress; call it again for newer
// values.
RigRecord Rig::record() const {
  std::lock_guard l(s_->mu);
  return s_->rec;
}

}  // namespace pemu::relay::testing
