// The connecting and accepting sides of a sync exchange.
#include "pemu_docs/net/net.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "pemu_docs/net/framed.hpp"

namespace pemu::docs::net {

namespace {

using base::AnyError;
using Duration = base::async::Duration;

std::shared_ptr<spdlog::logger> logger_of(const SyncOptions& o) {
  return o.log ? o.log : base::log::logger("pemu_docs::net");
}
base::async::Clock& clock_of(const SyncOptions& o) { return o.clock ? *o.clock : base::async::steady_clock(); }
Deadline deadline_of(const SyncOptions& o) { return Deadline{&clock_of(o), o.idle_timeout, o.min_frame_rate}; }

// A duration as a log field value, in milliseconds.
std::string ms(Duration d) {
  return fmt::format("{:.3}ms", std::chrono::duration<double, std::milli>(d).count());
}

// A message built by one side when the conversation broke the protocol.
AnyError protocol(std::string_view text) { return AnyError(std::string(text)); }

// An oversized frame leaves the peer's half unreadable as frames.
bool unframed(const AnyError* e) {
  auto* c = e ? e->find<codec::SyncCodecError>() : nullptr;
  return c && c->kind() == codec::SyncCodecError::ReceiveTooLarge;
}

// A wait on the peer that ran out its idle deadline.
bool timed_out(const AnyError* e) { return e && e->find<DeadlineError>(); }

// The closing steps: finish our half, wait until the peer has taken it or stopped it, read its half to the end
// with nothing more allowed. After an oversized frame the peer's half is stopped instead of read. A peer that
// stopped our half after a conversation that went well did not take what we sent: that is a failure too.
// A peer gets one idle deadline per exchange: once a wait on it has run out (`stalled`), the closing steps wait
// on nothing; our half is finished and the peer's stopped, and the connection's close does the rest.
asio::awaitable<std::expected<void, AnyError>> close_stream(quic::SendStream& send, quic::RecvStream& recv,
                                                            const Deadline& deadline, bool conversation_ok,
                                                            bool stop_recv, bool peer_closes, bool stalled) {
  if (stalled) {
    (void)send.finish();
    (void)recv.stop(0);
    co_return std::expected<void, AnyError>{};
  }
  if (auto f = send.finish(); !f) co_return std::unexpected(AnyError(std::move(f.error())));
  auto stopped = co_await deadline.bound("waiting for the peer to take the stream", send.stopped());
  if (!stopped) co_return std::unexpected(AnyError(std::move(stopped.error())));
  if (!*stopped) {
    // The accepting side closes the connection (code 0, no reason) once it has read our half to its end, and
    // that close may overtake its acknowledgement of our finish. Its own half, finished before that, is still
    // read below, so nothing it sent after its last message goes unnoticed.
    const quic::ConnectionError* e = stopped->error().connection_error();
    if (!(peer_closes && e && *e == quic::ConnectionError::application_closed(0, {})))
      co_return std::unexpected(AnyError(std::move(stopped->error())));
  } else if (**stopped && conversation_ok) {
    co_return std::unexpected(AnyError("peer stopped reading the stream with code " + std::to_string(***stopped)));
  }
  if (stop_recv) {
    (void)recv.stop(kStopUnframed);
    co_return std::expected<void, AnyError>{};
  }
  auto rest = co_await deadline.bound("reading the stream to its end", recv.read_to_end(0));
  if (!rest) co_return std::unexpected(AnyError(std::move(rest.error())));
  if (!*rest) co_return std::unexpected(AnyError(std::move(rest->error())));
  co_return std::expected<void, AnyError>{};
}

}  // namespace

asio::awaitable<std::expected<sync::SyncOutcome, ConnectError>> run_alice(quic::SendStream& send,
                                                                          quic::RecvStream& recv,
                                                                          const actor::SyncHandle& sync,
                                                                          NamespaceId namespace_id,
                                                                          pemu_base::PublicKey peer,
                                                                          const SyncOptions& options) {
  const auto log = logger_of(options);
  const codec::SyncCodec codec(options.receive_cap);
  FramedWriter writer(send, codec, deadline_of(options));
  FramedReader reader(recv, codec, deadline_of(options));
  const sync::PeerId peer_id = peer.as_bytes();

  auto init = co_await sync.sync_initial_message(namespace_id);
  if (!init) co_return std::unexpected(ConnectError::sync(std::move(init.error())));
  log->trace("send init message");
  codec::Message first = codec::Init{namespace_id, std::move(*init)};
  if (auto w = co_await writer.send(std::move(first)); !w)
    co_return std::unexpected(ConnectError::sync(std::move(w.error())));

  sync::SyncOutcome outcome;
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return std::unexpected(ConnectError::sync(std::move(next.error())));
    if (!*next) break;
    if (std::holds_alternative<codec::Init>(**next))
      co_return std::unexpected(ConnectError::sync(protocol("unexpected init message")));
    if (auto* abort = std::get_if<codec::Abort>(&**next))
      co_return std::unexpected(ConnectError::remote_abort(abort->reason));
    log->trace("recv process message");
    auto step = co_await sync.sync_process_message(namespace_id, std::move(std::get<codec::Sync>(**next).message),
                                                   peer_id, std::move(outcome));
    if (!step) co_return std::unexpected(ConnectError::sync(std::move(step.error())));
    outcome = std::move(step->second);
    if (!step->first) break;
    log->trace("send process message");
    codec::Message reply = codec::Sync{std::move(*step->first)};
    if (auto w = co_await writer.send(std::move(reply)); !w)
      co_return std::unexpected(ConnectError::sync(std::move(w.error())));
  }
  log->trace("done");
  co_return outcome;
}

asio::awaitable<std::expected<SyncFinished, ConnectError>> connect_and_sync(const Dialer& dialer,
                                                                            actor::SyncHandle sync,
                                                                            NamespaceId namespace_id,
                                                                            pemu_base::EndpointAddr peer,
                                                                            Counters counters,
                                                                            SyncOptions options) {
  const auto log = logger_of(options);
  auto& clock = clock_of(options);
  const Deadline deadline = deadline_of(options);
  const auto start = clock.now();
  log->trace("connect");

  auto conn = co_await deadline.bound("connect", dialer.connect(peer, quic::alpn_bytes(kAlpn)));
  if (!conn) co_return std::unexpected(ConnectError::connect(AnyError(std::move(conn.error()))));
  if (!*conn) co_return std::unexpected(ConnectError::connect(std::move(conn->error())));
  auto bi = co_await deadline.bound("open", (*conn)->open_bi());
  if (!bi) co_return std::unexpected(ConnectError::connect(AnyError(std::move(bi.error()))));
  if (!*bi) co_return std::unexpected(ConnectError::connect(AnyError(std::move(bi->error()))));
  quic::SendStream send = std::move((*bi)->send);
  quic::RecvStream recv = std::move((*bi)->recv);
  const Duration t_connect = clock.now() - start;
  log->debug("connected t_connect={}", ms(t_connect));

  auto r = co_await run_alice(send, recv, sync, namespace_id, peer.id(), options);

  // After a failed conversation the closing steps still run, but the caller sees the conversation's error.
  const bool stalled = !r && timed_out(r.error().cause());
  auto closed = co_await close_stream(send, recv, deadline, r.has_value(), !r && unframed(r.error().cause()),
                                     /*peer_closes=*/true, stalled);
  if (!closed && r) co_return std::unexpected(ConnectError::close(std::move(closed.error())));
  if (!closed) log->debug("closing after the failure failed too err={}", closed.error().to_string());
  if (counters) actor::Metrics::inc(r ? counters->sync_via_connect_success : counters->sync_via_connect_failure);
  const Duration t_process = clock.now() - start - t_connect;
  if (r)
    log->debug("done, ok t_connect={} t_process={} sent={} recv={}", ms(t_connect), ms(t_process), r->entries_sent,
               r->entries_received);
  else
    log->debug("done, failed t_connect={} t_process={} err={}", ms(t_connect), ms(t_process), r.error().debug());

  // The accepting side may still be reading our end: the connection stays until it lets go (it closes the
  // connection when it is done), or for one more idle deadline, unless the exchange has spent its deadline on the
  // peer already or the closing steps failed.
  send = {};
  recv = {};
  if (closed && !stalled) (void)co_await deadline.bound("waiting for the peer to close", (*conn)->closed());

  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return SyncFinished{namespace_id, peer.id(), std::move(*r), Timings{t_connect, t_process}};
}

asio::awaitable<std::expected<NamespaceId, AcceptError>> BobState::run(quic::SendStream& send,
                                                                       quic::RecvStream& recv,
                                                                       const actor::SyncHandle& sync,
                                                                       const AcceptCallback& accept_cb,
                                                                       const SyncOptions& options) {
  const auto log = logger_of(options);
  std::string no_span;
  std::string& span = span_ ? *span_ : no_span;
  const codec::SyncCodec codec(options.receive_cap);
  FramedWriter writer(send, codec, deadline_of(options));
  FramedReader reader(recv, codec, deadline_of(options));
  const sync::PeerId peer_id = peer_.as_bytes();
  auto fail = [&](AnyError e) { return std::unexpected(AcceptError::sync(peer_, namespace_, std::move(e))); };

  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return fail(std::move(next.error()));
    if (!*next) break;
    codec::Message& message = **next;
    std::optional<ranger::Message> answer;
    if (auto* init = std::get_if<codec::Init>(&message)) {
      if (namespace_) co_return fail(protocol("double init message"));
      span = "accept{peer=" + std::string(peer_.fmt_short().view()) + " namespace=" + init->namespace_id.fmt_short() +
             "}: ";
      log->trace("{}recv init message", span);
      const AcceptOutcome decision = co_await accept_cb(init->namespace_id, peer_);
      if (decision.rejected) {
        log->debug("{}reject request reason={}", span, codec::debug(*decision.rejected));
        codec::Message abort = codec::Abort{*decision.rejected};
        if (auto w = co_await writer.send(std::move(abort)); !w) co_return fail(std::move(w.error()));
        co_return std::unexpected(AcceptError::abort(peer_, init->namespace_id, *decision.rejected));
      }
      log->trace("{}allow request", span);
      sync::SyncOutcome progress = std::move(*progress_);
      progress_.reset();
      auto step = co_await sync.sync_process_message(init->namespace_id, std::move(init->message), peer_id,
                                                     std::move(progress));
      if (!step) co_return fail(std::move(step.error()));
      namespace_ = init->namespace_id;
      progress_ = std::move(step->second);
      answer = std::move(step->first);
    } else if (auto* msg = std::get_if<codec::Sync>(&message)) {
      if (!namespace_) co_return fail(protocol("unexpected sync message before init"));
      log->trace("{}recv process message", span);
      sync::SyncOutcome progress = std::move(*progress_);
      progress_.reset();
      auto step = co_await sync.sync_process_message(*namespace_, std::move(msg->message), peer_id,
                                                     std::move(progress));
      if (!step) co_return fail(std::move(step.error()));
      progress_ = std::move(step->second);
      answer = std::move(step->first);
    } else {
      co_return fail(protocol("unexpected sync abort message"));
    }
    if (!answer) break;
    log->trace("{}send process message", span);
    codec::Message reply = codec::Sync{std::move(*answer)};
    if (auto w = co_await writer.send(std::move(reply)); !w) co_return fail(std::move(w.error()));
  }
  log->trace("{}done", span);
  if (!namespace_) co_return fail(protocol("Stream closed before init message"));
  co_return *namespace_;
}

asio::awaitable<std::expected<SyncFinished, AcceptError>> handle_connection(actor::SyncHandle sync, Connection conn,
                                                                            AcceptCallback accept_cb,
                                                                            Counters counters,
                                                                            SyncOptions options) {
  const auto log = logger_of(options);
  auto& clock = clock_of(options);
  const Deadline deadline = deadline_of(options);
  const auto start = clock.now();
  const pemu_base::PublicKey peer = conn.remote_id();

  auto bi = co_await deadline.bound("accepting the stream", conn.accept_bi());
  if (!bi) co_return std::unexpected(AcceptError::open(peer, AnyError(std::move(bi.error()))));
  if (!*bi) co_return std::unexpected(AcceptError::open(peer, AnyError(std::move(bi->error()))));
  quic::SendStream send = std::move((*bi)->send);
  quic::RecvStream recv = std::move((*bi)->recv);
  const Duration t_connect = clock.now() - start;

  // The "accept" span: its fields prefix every event of the exchange.
  std::string span = "accept{peer=" + std::string(peer.fmt_short().view()) + " namespace=}: ";
  log->debug("{}connection established t_connect={}", span, ms(t_connect));

  BobState state(peer);
  state.span_ = &span;
  auto r = co_await state.run(send, recv, sync, accept_cb, options);
  state.span_ = nullptr;

  if (counters) actor::Metrics::inc(r ? counters->sync_via_accept_success : counters->sync_via_accept_failure);
  // As on the connecting side: one idle deadline per exchange, and a failed conversation's error comes first.
  const bool stalled = !r && timed_out(r.error().cause());
  auto closed = co_await close_stream(send, recv, deadline, r.has_value(), !r && unframed(r.error().cause()),
                                     /*peer_closes=*/false, stalled);
  if (!closed && r)
    co_return std::unexpected(AcceptError::close(peer, state.namespace_id(), std::move(closed.error())));
  if (!closed) log->debug("{}closing after the failure failed too err={}", span, closed.error().to_string());
  const Duration t_process = clock.now() - start - t_connect;
  if (!r) {
    log->debug("{}done, failed t_connect={} t_process={} err={}", span, ms(t_connect), ms(t_process),
               r.error().debug());
    co_return std::unexpected(std::move(r.error()));
  }
  auto outcome = std::move(state).into_outcome();
  log->debug("{}done, ok t_connect={} t_process={} sent={} recv={}", span, ms(t_connect), ms(t_process),
             outcome->entries_sent, outcome->entries_received);
  co_return SyncFinished{*r, peer, std::move(*outcome), Timings{t_connect, t_process}};
}

}  // namespace pemu::docs::net
