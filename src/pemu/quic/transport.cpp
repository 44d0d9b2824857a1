// The handles of the QUIC adapter: strong-handle counting and the stream operations built on read and write.
#include "pemu/quic/backend.hpp"

#include "base/async/timeout.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>

namespace pemu::quic {

namespace {

// Drops one strong count; the last one closes the connection with 0 and no reason.
void release_strong(std::shared_ptr<ConnectionBackend>& b) {
  // Default-made and moved-from handles hold no backend and so have no count to give back.
  if (!b) return;
  // The strong count is kept by the backend, apart from the shared_ptr's own count: other owners
  // may keep the object alive after the last handle has gone, yet the connection is closed here.
  // The pointer is reset only afterwards, since close still needs the object.
  if (b->release()) b->close(0, {});
  b.reset();
}

}  // namespace

// Writes all eight groups in hex without leading zeros and without shortening runs of zeros to
// "::", so the loopback address with port 443 becomes [0:0:0:0:0:0:0:1]:443.
std::string SocketAddr::to_string() const {
  std::string out = "[";
  for (int i = 0; i < 16; i += 2) {
    char buf[8];
    // Two bytes make one group, high byte first: 0x0d and 0xb8 give "db8". A group has at most
    // four digits, so buf has room to spare.
    std::snprintf(buf, sizeof buf, "%x", (ip[i] << 8) | ip[i + 1]);
    if (i) out += ':';
    out += buf;
  }
  return out + "]:" + std::to_string(port);
}

Bytes alpn_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- SendStream

SendStream::SendStream(std::shared_ptr<ConnectionBackend> conn, std::unique_ptr<SendStreamBackend> b)
    : conn_(std::move(conn)), b_(std::move(b)) {
  // Every stream handle holds a strong count of its own, so a connection stays open while one of
  // its streams is still held, even after the last Connection handle is gone. conn must not be
  // null.
  conn_->retain();
}
// An empty handle may be destroyed, moved or assigned to; the stream operations need a backend and
// must not be called on it.
SendStream::SendStream() = default;
// The strong count travels with the pointer, so nothing is retained or released; o is left empty
// and its destructor does nothing.
SendStream::SendStream(SendStream&& o) noexcept : conn_(std::move(o.conn_)), b_(std::move(o.b_)) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  // Without this test a self-move would release the very stream it is meant to keep.
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    b_ = std::move(o.b_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() {
  b_.reset();  // finishes the stream while the connection is still held
  release_strong(conn_);
}

StreamId SendStream::id() const { return b_->id(); }

asio::awaitable<std::expected<std::size_t, WriteError>> SendStream::write(std::span<const std::uint8_t> data) {
  // The backend may take fewer bytes than offered, and the result says how many; write_all is the
  // loop that goes on until everything is taken.
  return b_->write(data);
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  // Empty data succeeds without touching the backend. If 10 bytes are offered and 4 are taken, the
  // next round offers the last 6. On an error the caller does not learn how many bytes had already
  // gone.
  while (!data.empty()) {
    auto n = co_await b_->write(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    data = data.subspan(*n);
  }
  co_return std::expected<void, WriteError>{};
}

// The pieces are passed on by value, so the shared owner lives in the coroutine and the bytes stay
// valid until the write ends.
asio::awaitable<std::expected<void, WriteError>> SendStream::write_all_shared(SharedBytes data) {
  std::vector<SharedBytes> one{std::move(data)};
  auto op = write_all_pieces(std::move(one));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all_pieces(std::vector<SharedBytes> pieces) {
  // With empty pieces gone, the first piece offered has bytes to send, which the default
  // write_pieces relies on because it writes only that one.
  std::erase_if(pieces, [](const SharedBytes& p) { return p.data.empty(); });
  std::size_t first = 0;
  // first counts the pieces taken whole; they stay in the vector, and the backend is offered only
  // what follows them.
  while (first < pieces.size()) {
    auto op = b_->write_pieces(std::span<const SharedBytes>(pieces).subspan(first));
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Past what was taken: whole pieces, then a part of the next one.
    std::size_t taken = *n;
    while (taken > 0 && taken >= pieces[first].data.size()) taken -= pieces[first++].data.size();
    // With pieces of 3, 5 and 4 bytes and 6 taken, the first is passed over and the second keeps
    // its last 2 bytes. Only the view shrinks, while the owner still holds the whole buffer. If
    // all 12 are taken, taken reaches 0 before a fourth piece could be looked up.
    if (taken > 0) pieces[first].data = pieces[first].data.subspan(taken);
  }
  co_return std::expected<void, WriteError>{};
}

asio::awaitable<std::expected<std::size_t, WriteError>> SendStreamBackend::write_pieces(
    std::span<const SharedBytes> pieces) {
  // The default for backends without a gathered write. Taking only the first piece is a valid
  // partial write, since the caller comes back with the rest; pieces must not be empty.
  co_return co_await write(pieces.front().data);
}

std::expected<void, ClosedStream> SendStream::finish() { return b_->finish(); }
std::expected<void, ClosedStream> SendStream::reset(VarInt code) { return b_->reset(code); }
asio::awaitable<std::expected<std::optional<VarInt>, StoppedError>> SendStream::stopped() { return b_->stopped(); }

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<ConnectionBackend> conn, std::unique_ptr<RecvStreamBackend> b)
    : conn_(std::move(conn)), b_(std::move(b)) {
  // Both halves of a two-way stream retain separately, so either can be dropped first without
  // closing the connection under the other.
  conn_->retain();
}
RecvStream::RecvStream() = default;
RecvStream::RecvStream(RecvStream&& o) noexcept : conn_(std::move(o.conn_)), b_(std::move(o.b_)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    b_ = std::move(o.b_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  // The stream goes first, because giving back the count may close the connection it belongs to.
  b_.reset();
  release_strong(conn_);
}

StreamId RecvStream::id() const { return b_->id(); }

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> buf) {
  return b_->read(buf);
}

asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(std::size_t max) {
  return b_->read_chunk(max);
}

bool RecvStream::chunks_without_copy() const { return b_->hands_over_chunks(); }

// An empty buffer is answered here, so the backend is asked only when there is room to fill.
std::size_t RecvStream::try_read(std::span<std::uint8_t> buf) { return buf.empty() ? 0 : b_->try_read(buf); }

std::optional<Bytes> RecvStream::try_read_chunk(std::size_t max) {
  return max == 0 ? std::nullopt : b_->try_read_chunk(max);
}

asio::awaitable<std::expected<std::optional<SharedBytes>, ReadError>> RecvStream::read_shared_chunk(std::size_t max) {
  return b_->read_shared_chunk(max);
}

std::optional<SharedBytes> RecvStream::try_read_shared_chunk(std::size_t max) {
  return max == 0 ? std::nullopt : b_->try_read_shared_chunk(max);
}

namespace {
SharedBytes shared_of(Bytes b) {
  auto owner = std::make_shared<const Bytes>(std::move(b));
  // The view is taken after the bytes have moved to their final place on the heap. Moving the
  // owner in the next line moves only the pointer, so data still points at the right storage.
  const std::span<const std::uint8_t> data(*owner);
  return SharedBytes{std::move(owner), data};
}
}  // namespace

asio::awaitable<std::expected<std::optional<SharedBytes>, ReadError>> RecvStreamBackend::read_shared_chunk(
    std::size_t max) {
  // The default for backends that hand out plain chunks: the chunk is moved, not copied, into
  // shared ownership. An error and the end of the stream pass through as they are.
  auto got = co_await read_chunk(max);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::optional<SharedBytes>();
  co_return shared_of(std::move(**got));
}

std::optional<SharedBytes> RecvStreamBackend::try_read_shared_chunk(std::size_t max) {
  auto got = try_read_chunk(max);
  if (!got) return std::nullopt;
  return shared_of(std::move(*got));
}

asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> RecvStreamBackend::read_chunk(std::size_t max) {
  // A caller may pass a very large max to mean "whatever there is"; the cap keeps that from
  // allocating and zeroing a buffer of that size.
  Bytes out(std::min(max, kMaxCopiedChunk));
  auto n = co_await read(out);
  if (!n) co_return std::unexpected(std::move(n.error()));
  // The result has two layers: no value in the outer one is an error, none in the inner one is the
  // end of the stream, and otherwise it holds the count read.
  if (!*n) co_return std::optional<Bytes>();
  out.resize(**n);
  co_return std::optional<Bytes>(std::move(out));
}

asio::awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  // An empty buf succeeds without a read. The backend is never offered more than the missing part,
  // so bytes after it stay in the stream for the next read.
  while (have < buf.size()) {
    auto n = co_await b_->read(buf.subspan(have));
    if (!n) co_return std::unexpected(ReadExactError::read_failed(std::move(n.error())));
    // A stream that ends after 5 of 8 bytes gives finished_early(5), and those 5 bytes are already
    // in buf.
    if (!*n) co_return std::unexpected(ReadExactError::finished_early(have));
    have += **n;
  }
  co_return std::expected<void, ReadExactError>{};
}

asio::awaitable<std::expected<Bytes, ReadToEndError>> RecvStream::read_to_end(std::size_t limit) {
  // Most streams read to their end are requests of a few dozen bytes: the buffer starts small (every byte of its
  // room is zeroed before a read) and doubles.
  constexpr std::size_t kFirst = 1024;
  Bytes out;
  // One byte past the limit is enough to know the stream is too long; nothing beyond it is read.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  for (;;) {
    // With a limit of 3000 the room asked for is 1024, 2048 and then 3001 bytes, not 4096. With a
    // limit of 0 it is a single byte, enough to tell an empty stream from one that is too long.
    if (out.size() == out.capacity()) out.reserve(std::min(cap, std::max(kFirst, out.size() * 2)));
    // A vector may reserve more than it was asked for, so the room is cut to cap again. It is
    // never 0 here, as out holds at most limit bytes whenever the loop comes round.
    std::size_t room = std::min(out.capacity(), cap) - out.size();
    std::size_t old = out.size();
    // The read needs real elements to write into; the new size stays within the capacity, so
    // nothing is reallocated. After the read the size is cut back to the bytes that arrived.
    out.resize(old + room);
    auto n = co_await b_->read(std::span(out).subspan(old, room));
    if (!n) co_return std::unexpected(ReadToEndError::read(std::move(n.error())));
    if (!*n) {
      out.resize(old);
      co_return out;
    }
    out.resize(old + **n);
    // Exactly limit bytes are allowed, but then one more read is needed to see the end of the
    // stream.
    if (out.size() > limit) co_return std::unexpected(ReadToEndError(ReadToEndError::TooLong));
  }
}

std::expected<void, ClosedStream> RecvStream::stop(VarInt code) { return b_->stop(code); }

// ---- Connection

Connection Connection::adopt(std::shared_ptr<ConnectionBackend> b) {
  Connection c;
  // Turns a bare backend pointer into a counted handle; a null pointer gives an empty one.
  if (b) b->retain();
  c.b_ = std::move(b);
  return c;
}

Connection::Connection(const Connection& o) : b_(o.b_) {
  if (b_) b_->retain();
}
Connection::Connection(Connection&& o) noexcept : b_(std::move(o.b_)) {}
// The parameter is already a copy or a moved value, so its constructor has settled the count.
// After the swap o holds the old connection, and its destructor releases it; self-assignment needs
// no special case.
Connection& Connection::operator=(Connection o) noexcept {
  std::swap(b_, o.b_);
  return *this;
}
Connection::~Connection() { release_strong(b_); }

std::uint64_t Connection::stable_id() const { return b_->stable_id(); }
RemoteId Connection::remote_id() const { return b_->remote_id(); }
Side Connection::side() const { return b_->side(); }
Bytes Connection::alpn() const { return b_->alpn(); }

// The coroutine uses b_ again after the wait to build the streams, so this handle must stay alive
// and unchanged until the result is there. The other open and accept operations work the same way.
asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() {
  auto b = co_await b_->open_bi();
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return BiStream{SendStream(b_, std::move(b->send)), RecvStream(b_, std::move(b->recv))};
}

asio::awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto b = co_await b_->open_uni();
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return SendStream(b_, std::move(*b));
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
  auto b = co_await b_->accept_bi();
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return BiStream{SendStream(b_, std::move(b->send)), RecvStream(b_, std::move(b->recv))};
}

asio::awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto b = co_await b_->accept_uni();
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return RecvStream(b_, std::move(*b));
}

// Closing does not touch the strong counts, so when the last handle goes, the backend's close is
// still called once more, with 0.
void Connection::close(VarInt code, std::span<const std::uint8_t> reason) { b_->close(code, reason); }
std::optional<ConnectionError> Connection::close_reason() const { return b_->close_reason(); }
asio::awaitable<ConnectionError> Connection::closed() const { return b_->closed(); }

WeakConnectionHandle Connection::weak_handle() const { return WeakConnectionHandle(b_); }

std::optional<Connection> WeakConnectionHandle::upgrade() const {
  // The lock asks only whether the backend object is still alive, not whether the connection is
  // open. On success adopt adds a strong count, so the new handle keeps the connection open like
  // any other.
  auto b = b_.lock();
  if (!b) return std::nullopt;
  return Connection::adopt(std::move(b));
}

// ---- Connecting

asio::awaitable<std::expected<Bytes, ConnectionError>> Connecting::alpn() const {
  return c_.b_->handshake_alpn();
}

asio::awaitable<std::expected<Connection, ConnectionError>> Connecting::established() && {
  // The handle moves into the coroutine, so a failed handshake gives back its strong count on
  // return. The body starts only when awaited, so the Connecting must still exist at that moment.
  Connection c = std::move(c_);
  auto done = co_await c.b_->handshake();
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(c);
}

// ---- Incoming

Incoming::Incoming(std::unique_ptr<IncomingBackend> b) : b_(std::move(b)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

SocketAddr Incoming::remote_address() const { return b_->remote_address(); }
bool Incoming::remote_address_validated() const { return b_->remote_address_validated(); }

std::expected<Connecting, ConnectionError> Incoming::accept() && {
  // Taking the backend out uses up this Incoming whatever the outcome; on failure it is destroyed
  // on return and only the error remains.
  auto b = std::move(b_);
  auto c = b->accept();
  if (!c) return std::unexpected(std::move(c.error()));
  return Connecting(Connection::adopt(std::move(*c)));
}

std::expected<void, RetryError> Incoming::retry() && {
  auto b = std::move(b_);
  // When no retry can be made the backend is handed back inside the error, and into_incoming turns
  // it into an Incoming that can still be accepted, refused or ignored.
  if (b->retry()) return {};
  return std::unexpected(RetryError(std::move(b)));
}

// The move is only a cast here: b_ keeps owning the backend until this Incoming is destroyed or
// assigned to.
void Incoming::refuse() && { std::move(b_)->refuse(); }
void Incoming::ignore() && { std::move(b_)->ignore(); }

RetryError::RetryError(std::unique_ptr<IncomingBackend> in) : incoming(std::move(in)) {}
RetryError::RetryError(RetryError&&) noexcept = default;
RetryError& RetryError::operator=(RetryError&&) noexcept = default;
RetryError::~RetryError() = default;

Incoming RetryError::into_incoming() && { return Incoming(std::move(incoming)); }

// ---- Endpoint

RemoteId Endpoint::id() const { return b_->id(); }

std::expected<Connecting, ConnectError> Endpoint::connect(const RemoteId& remote, std::vector<Bytes> alpns,
                                                         const TransportSettings* transport) const {
  auto c = b_->connect(remote, std::move(alpns), transport);
  if (!c) return std::unexpected(std::move(c.error()));
  // The Connecting holds a strong count from the start, so dropping it before the handshake is
  // done closes the connection if no other handle exists.
  return Connecting(Connection::adopt(std::move(*c)));
}

std::expected<Connecting, ConnectError> Endpoint::connect_to_server(const SocketAddr& to,
                                                                   const std::string& server_name,
                                                                   std::vector<Bytes> alpns,
                                                                   const pemu_base::CaTlsConfig& trust,
                                                                   const TransportSettings* transport) const {
  auto c = b_->connect_to_server(to, server_name, std::move(alpns), trust, transport);
  if (!c) return std::unexpected(std::move(c.error()));
  return Connecting(Connection::adopt(std::move(*c)));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto b = co_await b_->accept();
  // A null backend means there is no connection to hand out, and callers see it as an empty
  // optional.
  if (!b) co_return std::nullopt;
  co_return Incoming(std::move(b));
}

void Endpoint::set_alpns(std::vector<Bytes> alpns) const { b_->set_alpns(std::move(alpns)); }
void Endpoint::close(VarInt code, std::span<const std::uint8_t> reason) const { b_->close(code, reason); }
asio::awaitable<void> Endpoint::wait_idle() const { return b_->wait_idle(); }

asio::awaitable<bool> Endpoint::wait_idle_within(base::async::Clock& clock, std::chrono::milliseconds bound) const {
  const std::shared_ptr<EndpointBackend> b = b_;  // this handle may go while the wait runs
  auto idle = b->wait_idle();
  // The result is empty if bound passes before the endpoint is idle.
  auto bounded = base::async::timeout(clock, bound, std::move(idle));
  const auto r = co_await std::move(bounded);
  if (r) co_return true;
  static const auto log = base::log::logger("pemu::endpoint");
  // The count is read before the abort, so the log shows how many connections were still open when
  // time ran out.
  log->error("Connections still open {} ms after the endpoint's close: aborting them ({} open)", bound.count(),
             b->open_connections());
  b->abort();
  co_return false;
}
std::size_t Endpoint::open_connections() const { return b_->open_connections(); }

}  // namespace pemu::quic
