// TLS over a byte stream on GnuTLS: the engine runs on in-memory transport buffers under a short lock, and the
// coroutines move those buffers to and from the stream below.
#include "pemu_relay/client/tls_stream.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/async/semaphore.hpp"
#include "base/async/sync_mutex.hpp"
#include "base/url.hpp"

namespace pemu::relay::client {

namespace {

// TLS 1.3 and 1.2 only; the rest of the engine's defaults.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// The read size below: one read can bring in a whole record of the largest size, so the engine
// seldom has to wait for its second half.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;  // one full record and its overhead
// Bounds how much ciphertext piles up in `out` and how long one writer keeps the semaphore. A
// write of 600 KiB goes out in three rounds: 256, 256 and 88 KiB.
constexpr std::size_t kWriteBatch = 256 * 1024;      // plaintext encrypted before one write below

std::string engine_text(int rc) { return gnutls_strerror(rc); }

TlsError config_error(std::string what) { return TlsError(TlsError::Config, base::AnyError(std::move(what))); }

// Tells PEM from DER by the text after leading blanks: "\n-----BEGIN CERTIFICATE-----" is PEM.
// Input that is empty, all blanks or starts with anything else counts as DER, and the import then
// decides whether it is usable.
bool starts_with_pem(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kPem = "-----BEGIN";
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  auto first = s.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && s.substr(first).starts_with(kPem);
}

// Borrows the bytes, so the span must outlive the engine call. The cast is there because the
// engine's type has no const form; the callers here pass it as input.
gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// An IPv4 or IPv6 literal (without brackets).
bool is_ip_literal(std::string_view name) {
  if (name.find(':') != std::string_view::npos) {
    auto u = base::url::Url::parse("http://[" + std::string(name) + "]/");
    return u.has_value();
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return false;
  auto u = base::url::Url::parse("http://" + std::string(name) + "/");
  return u.has_value() && u->host() && u->host()->kind == base::url::HostKind::Ipv4 && u->host()->serialize() == name;
}

// Checks label by label: 1 to 63 characters from letters, digits, '-' and '_', with no '-' at
// either end. One trailing dot is allowed and dropped first, so "relay.test." passes while "a..b"
// fails on its empty label.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  bool all_numeric_last = true;
  // Runs one step past the end so that the last label is closed by the same branch as the others.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      // `label` is at least 1 here, so both indexes stay inside the label: its last character and
      // its first.
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      // Leaves before the reset below, so that all_numeric_last still speaks of the last label.
      // "1.a" is accepted and "a.1" is refused.
      if (i == name.size()) break;
      label = 0;
      all_numeric_last = true;
      continue;
    }
    const char c = name[i];
    // Setting bit 0x20 folds upper case to lower case, so one range test covers both.
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && c != '-' && c != '_') return false;
    if (!(c >= '0' && c <= '9')) all_numeric_last = false;
    ++label;
  }
  // A name whose last label is all digits would read as an IPv4 address.
  return !all_numeric_last;
}

}  // namespace

std::string_view describe(TlsErrorKind kind) {
  switch (kind) {
    case TlsErrorKind::Config: return "invalid TLS configuration";
    case TlsErrorKind::Handshake: return "TLS handshake failed";
    case TlsErrorKind::Io: return "i/o error during TLS handshake";
    case TlsErrorKind::Export: return "TLS keying material export failed";
  }
  // Reached by a value the switch does not name. Without a default label, a compiler can warn when
  // a new kind is not handled above.
  return "TLS error";
}

bool valid_tls_server_name(std::string_view name) { return is_ip_literal(name) || is_dns_name(name); }

// Shared by the config and by each stream made from it, because a session keeps a pointer to the
// credentials and not a copy. They are freed when the last owner goes.
struct TlsClientConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  pemu_base::CaTlsConfig::Kind kind = pemu_base::CaTlsConfig::Kind::SystemRoots;
  std::shared_ptr<const pemu_base::CaTlsConfig::Verifier> verifier;
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

struct TlsServerConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Three kinds of trust lead to two setups. A custom verifier gets credentials without roots and
// does the whole check itself; otherwise the credentials hold the system store, the given roots or
// both. On an early return the shared Impl frees what was allocated.
std::expected<TlsClientConfig, TlsError> TlsClientConfig::make(const pemu_base::CaTlsConfig& trust) {
  auto impl = std::make_shared<Impl>();
  impl->kind = trust.kind;
  if (int rc = gnutls_certificate_allocate_credentials(&impl->cred); rc < 0)
    return std::unexpected(config_error(engine_text(rc)));
  using Kind = pemu_base::CaTlsConfig::Kind;
  if (trust.kind == Kind::CustomVerifier) {
    if (!trust.verifier || !*trust.verifier) return std::unexpected(config_error("custom verifier missing"));
    impl->verifier = trust.verifier;
    return TlsClientConfig(std::move(impl));
  }
  if (trust.kind == Kind::SystemRoots) {
    if (int rc = gnutls_certificate_set_x509_system_trust(impl->cred); rc < 0)
      return std::unexpected(config_error("system trust store: " + engine_text(rc)));
  }
  std::size_t added = 0;
  for (const auto& der : trust.roots) {
    // Certificates that do not parse are skipped.
    gnutls_datum_t d = datum(der);
    // The call returns how many certificates it took, so a result of 0 or an error code leaves
    // `added` as it was.
    if (gnutls_certificate_set_x509_trust_mem(impl->cred, &d, GNUTLS_X509_FMT_DER) > 0) ++added;
  }
  // With no root at all, no peer could be verified, so this fails now and not at each handshake.
  // For SystemRoots, unusable extra roots are tolerated because the system store is there as well.
  if (trust.kind == Kind::OnlyRoots && added == 0)
    return std::unexpected(config_error("no usable root certificate"));
  return TlsClientConfig(std::move(impl));
}

std::expected<TlsServerConfig, TlsError> TlsServerConfig::make(std::span<const std::uint8_t> cert_chain,
                                                               std::span<const std::uint8_t> private_key) {
  auto impl = std::make_shared<Impl>();
  if (int rc = gnutls_certificate_allocate_credentials(&impl->cred); rc < 0)
    return std::unexpected(config_error(engine_text(rc)));
  gnutls_datum_t c = datum(cert_chain), k = datum(private_key);
  // The formats are detected separately because certificate and key may come from different
  // sources. The combined import below takes a single format for both.
  const auto cert_fmt = starts_with_pem(cert_chain) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
  const auto key_fmt = starts_with_pem(private_key) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
  if (cert_fmt == key_fmt) {
    if (int rc = gnutls_certificate_set_x509_key_mem2(impl->cred, &c, &k, cert_fmt, nullptr, 0); rc < 0)
      return std::unexpected(config_error("certificate and key: " + engine_text(rc)));
    return TlsServerConfig(std::move(impl));
  }
  // Mixed formats: import each on its own.
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_privkey_init(&key);
  // Each step runs only if the one before succeeded, and `rc` keeps the first error. The handles
  // are released on both paths, since the credentials hold their own copies after a success.
  int rc = gnutls_x509_crt_import(crt, &c, cert_fmt);
  if (rc >= 0) rc = gnutls_x509_privkey_import2(key, &k, key_fmt, nullptr, 0);
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(impl->cred, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) return std::unexpected(config_error("certificate and key: " + engine_text(rc)));
  return TlsServerConfig(std::move(impl));
}

// State shared by the two directions. The engine reaches the network only through `in` and `out`:
// push and pull move bytes in memory, while drain and fill_in do the awaiting. An engine call
// therefore never suspends, and `mu` is not held across a co_await.
struct TlsStream::Impl {
  std::unique_ptr<ByteStream> inner;
  gnutls_session_t session = nullptr;
  bool server = false;
  std::string server_name;  // client: the name checked
  // Keeps the credentials alive for as long as the session points at them, even if the caller
  // drops its config.
  std::shared_ptr<const TlsClientConfig::Impl> client_config;
  std::shared_ptr<const TlsServerConfig::Impl> server_config;
  std::string verify_failure;  // the custom verifier's reason

  // Guards the session and both transport buffers; held only around engine calls and buffer moves.
  base::async::SyncMutex mu;
  std::vector<std::uint8_t> in;  // received, not yet taken by the engine
  // Bytes of `in` before this index have been taken. pull resets both when it catches up, so the
  // buffer is reused from its start.
  std::size_t in_pos = 0;
  // Set when a read below returns 0 and not reset. Bytes still in `in` are handed out first.
  bool in_eof = false;
  std::vector<std::uint8_t> out;  // produced by the engine, not yet written below
  // The bytes a drain is writing, swapped with `out` so that both keep their capacity (owned by the holder of
  // write_sem); and the reading side's buffer for one read below. Reused, so that no I/O allocates.
  std::vector<std::uint8_t> out_writing;
  std::vector<std::uint8_t> read_chunk;
  // One writer below at a time: the writing side, or the reading side flushing what the engine produced.
  base::async::Semaphore write_sem{1};

  // The body runs before the members are destroyed, so the session goes while the credentials, the
  // name and the buffers it points to still exist.
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  // Engine callback, run inside engine calls and so with `mu` held; locking here would deadlock.
  // It takes all the bytes, so the engine never sees a short write, and a failure of the stream
  // below shows up later, in drain.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t len) {
    auto* self = static_cast<Impl*>(p);
    auto* b = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), b, b + len);
    return static_cast<ssize_t>(len);
  }
  // Engine callback, also under `mu`. With nothing buffered it answers EAGAIN, which makes the
  // engine call return GNUTLS_E_AGAIN; the coroutine then calls fill_in and tries again. A return
  // of 0 means the end of the stream.
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t len) {
    auto* self = static_cast<Impl*>(p);
    const std::size_t avail = self->in.size() - self->in_pos;
    if (avail == 0) {
      if (self->in_eof) return 0;
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(avail, len);
    std::memcpy(data, self->in.data() + self->in_pos, n);
    self->in_pos += n;
    if (self->in_pos == self->in.size()) {
      self->in.clear();
      self->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // Says whether pull would have an answer: 1 for bytes or the end, 0 for a pure poll with nothing
  // there. Waiting is not possible inside an engine call, so a non-zero timeout is turned into
  // EAGAIN.
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int ms) {
    auto* self = static_cast<Impl*>(p);
    if (self->in.size() > self->in_pos || self->in_eof) return 1;
    if (ms == 0) return 0;
    gnutls_transport_set_errno(self->session, EAGAIN);
    return -1;
  }
  // Called by the engine during gnutls_handshake, so the verifier runs with `mu` held. The
  // certificates are copied out of the engine's memory, and a peer without any gives an empty
  // chain for the verifier to judge. A non-zero return fails the handshake; the reason is kept
  // aside because the engine has no place for it.
  static int verify(gnutls_session_t session) {
    auto* self = static_cast<Impl*>(gnutls_session_get_ptr(session));
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    std::vector<pemu_base::DerCertificate> chain;
    for (unsigned int i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    auto r = (*self->client_config->verifier)(chain, self->server_name);
    if (r) return 0;
    self->verify_failure = r.error();
    return -1;
  }

  std::size_t in_left() const { return in.size() - in_pos; }

  // True while a holder of the write semaphore is between its first take of `out` and its last (guarded by mu).
  bool writing = false;

  // Writes what the engine produced until nothing is left, then gives the semaphore back. The last look at `out`
  // and the release happen under one lock, so bytes queued meanwhile are either taken here or find the
  // semaphore free. requires: `permit` holds the write semaphore.
  asio::awaitable<IoResult<void>> drain(base::async::SemaphorePermit& permit) {
    for (;;) {
      std::vector<std::uint8_t>& pending = out_writing;
      pending.clear();
      {
        std::lock_guard l(mu);
        // `out` receives the emptied buffer, so the engine can go on queueing while the taken
        // bytes are being written without the lock.
        pending.swap(out);
        if (pending.empty()) {
          writing = false;
          permit.release();
          break;
        }
        writing = true;
      }
      // Runs without `mu`, so reads can use the engine during a slow write. What they queue
      // meanwhile is picked up by the next round of the loop.
      auto w = co_await inner->write_all(pending);
      pending.clear();
      if (!w) {
        // The permit goes back on failure too, or later writers would wait forever.
        std::lock_guard l(mu);
        writing = false;
        permit.release();
        co_return std::unexpected(w.error());
      }
    }
    co_return IoResult<void>{};
  }

  // The reading side's share: records the engine owes the peer go out now unless a writer is at work, which
  // then takes them with its own; never waits for that writer (it may be blocked until this side reads).
  asio::awaitable<IoResult<void>> flush_owed() {
    std::optional<base::async::SemaphorePermit> permit;
    {
      std::lock_guard l(mu);
      // Both tests need the same lock as the last look in drain. If `writing` is true, that drain
      // will look at `out` once more before it stops, so leaving the bytes to it loses nothing.
      if (writing || out.empty()) co_return IoResult<void>{};
      permit = write_sem.try_acquire();
      if (!permit) co_return IoResult<void>{};  // taken just now: its holder has yet to look at `out`
    }
    co_return co_await drain(*permit);
  }

  // Reads once from below into `in`. 0 at the end.
  asio::awaitable<IoResult<std::size_t>> fill_in() {
    std::vector<std::uint8_t>& chunk = read_chunk;
    if (chunk.size() != kReadChunk) chunk.resize(kReadChunk);
    // Awaited without the lock, so a pending read does not hold up writers. `read_chunk` has no
    // lock of its own, which allows one reader at a time.
    auto n = co_await inner->read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    std::lock_guard l(mu);
    if (*n == 0) {
      in_eof = true;
    } else {
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return *n;
  }

  // Picks the most telling text: the custom verifier's reason, then the engine's account of the
  // certificate status, then the plain error text. The engine allocates the status text, so it is
  // copied and freed here.
  std::string handshake_failure(int rc) {
    if (!verify_failure.empty()) return verify_failure;
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned int status = gnutls_session_get_verify_cert_status(session);
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        std::string s(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
        return s;
      }
    }
    return engine_text(rc);
  }

  // Alternates engine steps with I/O: run the engine, write what it produced, then read if it
  // needs more. It ends on success, a fatal error, a received warning alert, an I/O error or the
  // peer closing.
  asio::awaitable<std::expected<void, TlsError>> handshake() {
    for (;;) {
      int rc;
      std::size_t before;
      {
        std::lock_guard l(mu);
        before = in_left();
        rc = gnutls_handshake(session);
      }
      // What the engine produced goes out first: the next flight, or the alert of a failure.
      auto permit = co_await write_sem.acquire();
      auto w = co_await drain(permit);
      // Success counts only once the final flight has been written, as the peer is still waiting
      // for it.
      if (rc == 0) {
        if (!w) co_return std::unexpected(TlsError(TlsError::Io, base::AnyError(w.error())));
        co_return std::expected<void, TlsError>{};
      }
      if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
        // Other non-fatal results just run the engine again. For real failures the engine's reason
        // is returned even if the write above failed too, because it is the cause.
        if (gnutls_error_is_fatal(rc) == 0 && rc != GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
        co_return std::unexpected(TlsError(TlsError::Handshake, base::AnyError(handshake_failure(rc))));
      }
      if (!w) co_return std::unexpected(TlsError(TlsError::Io, base::AnyError(w.error())));
      bool consumed;
      {
        std::lock_guard l(mu);
        // Decides between another engine step and a read. If 900 bytes were buffered and 400
        // remain, the engine made progress and may do more with them. If 0 or still 900 remain, it
        // needs bytes from the peer.
        consumed = in_left() != before && in_left() > 0;
      }
      if (consumed) continue;
      auto n = co_await fill_in();
      if (!n) co_return std::unexpected(TlsError(TlsError::Io, base::AnyError(n.error())));
      if (*n == 0)
        co_return std::unexpected(TlsError(TlsError::Handshake, base::AnyError("connection closed during the handshake")));
    }
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

namespace {

// Sets up what client and server have in common; the caller adds credentials and runs the
// handshake. `inner` is owned from here on, so it is destroyed with the Impl on an error.
std::expected<std::unique_ptr<TlsStream::Impl>, TlsError> new_session(std::unique_ptr<ByteStream> inner, bool server) {
  auto impl = std::make_unique<TlsStream::Impl>();
  impl->inner = std::move(inner);
  impl->server = server;
  // Non-blocking fits the callbacks, which answer EAGAIN instead of waiting. Session tickets are
  // turned off.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&impl->session, flags); rc < 0) return std::unexpected(config_error(engine_text(rc)));
  if (int rc = gnutls_priority_set_direct(impl->session, kPriority, nullptr); rc < 0)
    return std::unexpected(config_error(engine_text(rc)));
  // The session keeps this raw address for the callbacks. Moving the unique_ptr leaves the Impl
  // where it is, but the Impl itself must not be copied or moved.
  gnutls_session_set_ptr(impl->session, impl.get());
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_push_function(impl->session, &TlsStream::Impl::push);
  gnutls_transport_set_pull_function(impl->session, &TlsStream::Impl::pull);
  gnutls_transport_set_pull_timeout_function(impl->session, &TlsStream::Impl::pull_timeout);
  // Deadlines are the caller's.
  gnutls_handshake_set_timeout(impl->session, 0);
  return impl;
}

}  // namespace

// Checks the arguments, builds the session, chooses how the peer is verified and completes the
// handshake, so a returned stream is ready for data. `inner` belongs to this call from the start
// and is closed off with it on an error.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> TlsStream::connect(
    std::unique_ptr<ByteStream> inner, const TlsClientConfig& config, std::string server_name) {
  if (!config.impl()) co_return std::unexpected(config_error("no client configuration"));
  if (!valid_tls_server_name(server_name)) co_return std::unexpected(config_error("invalid server name"));
  auto made = new_session(std::move(inner), false);
  if (!made) co_return std::unexpected(made.error());
  auto impl = std::move(*made);
  impl->client_config = config.impl();
  impl->server_name = server_name;
  gnutls_session_t s = impl->session;
  if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl->client_config->cred); rc < 0)
    co_return std::unexpected(config_error(engine_text(rc)));
  // Server name indication carries DNS names only, so an IP literal is not sent. It is still used
  // in the certificate check below.
  if (!is_ip_literal(server_name)) gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  if (impl->client_config->kind == pemu_base::CaTlsConfig::Kind::CustomVerifier) {
    gnutls_session_set_verify_function(s, &TlsStream::Impl::verify);
  } else {
    // Chain against the roots and the name (DNS names and IP literals alike) in one check.
    gnutls_session_set_verify_cert(s, impl->server_name.c_str(), 0);
  }
  auto hs = co_await impl->handshake();
  if (!hs) co_return std::unexpected(hs.error());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> TlsStream::accept(
    std::unique_ptr<ByteStream> inner, const TlsServerConfig& config) {
  if (!config.impl()) co_return std::unexpected(config_error("no server configuration"));
  auto made = new_session(std::move(inner), true);
  if (!made) co_return std::unexpected(made.error());
  auto impl = std::move(*made);
  impl->server_config = config.impl();
  if (int rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->server_config->cred); rc < 0)
    co_return std::unexpected(config_error(engine_text(rc)));
  // Clients are not asked for a certificate, so no verification is set up on this side.
  gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_IGNORE);
  auto hs = co_await impl->handshake();
  if (!hs) co_return std::unexpected(hs.error());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

// Returns as soon as the engine yields some plaintext, and reads below only when it has none. A
// result of 0 means the end, except for an empty `buf`, which returns 0 without touching the
// engine. Meant for one reader at a time, as fill_in shares one buffer.
asio::awaitable<IoResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  Impl& m = *impl_;
  for (;;) {
    ssize_t rc;
    std::size_t before;
    bool owed;
    {
      std::lock_guard l(m.mu);
      before = m.in_left();
      rc = gnutls_record_recv(m.session, buf.data(), buf.size());
      owed = !m.out.empty();
    }
    if (owed) {
      // Records the engine owes the peer (a key update's answer, an alert).
      auto w = co_await m.flush_owed();
      // Plaintext already taken from the engine is delivered even if the flush failed, since it
      // could not be read again.
      if (!w && rc <= 0) co_return std::unexpected(w.error());
    }
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    // An orderly close and a connection that ends without the closing alert both read as the end.
    if (rc == 0 || rc == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
      co_return std::unexpected(IoError::tls(engine_text(static_cast<int>(rc))));
    }
    bool consumed;
    {
      std::lock_guard l(m.mu);
      // A record can be used up without giving plaintext, such as a key update. If others are
      // already buffered behind it, they are tried before waiting for the peer, which may have
      // nothing more to send.
      consumed = m.in_left() != before && m.in_left() > 0;
    }
    if (consumed) continue;
    auto n = co_await m.fill_in();
    // A count of 0 needs no case here: in_eof is now set, so the next engine call sees the end and
    // the loop returns.
    if (!n) co_return std::unexpected(n.error());
  }
}

// Encrypts a batch under the lock, then writes it with the lock released. The semaphore is taken
// anew for each batch, so two concurrent calls may interleave between batches. `data` must stay
// valid until the call completes.
asio::awaitable<IoResult<void>> TlsStream::write_all(std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  std::size_t off = 0;
  // The body runs once even for empty data: nothing is encrypted, but records left in `out` are
  // written.
  do {
    auto permit = co_await m.write_sem.acquire();
    const std::size_t batch_end = std::min(data.size(), off + kWriteBatch);
    int failed = 0;
    {
      std::lock_guard l(m.mu);
      while (off < batch_end) {
        // One call takes at most one record's worth of plaintext and returns how much, hence the
        // inner loop. A full batch needs at least 16 calls at 16 KiB each.
        ssize_t rc = gnutls_record_send(m.session, data.data() + off, batch_end - off);
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
        if (rc < 0) {
          failed = static_cast<int>(rc);
          break;
        }
        off += static_cast<std::size_t>(rc);
      }
    }
    // Drains before looking at `failed`, so the records made before the error still go out and the
    // permit is given back.
    auto w = co_await m.drain(permit);
    if (failed != 0) co_return std::unexpected(IoError::tls(engine_text(failed)));
    if (!w) co_return std::unexpected(w.error());
  } while (off < data.size());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
  Impl& m = *impl_;
  auto permit = co_await m.write_sem.acquire();
  {
    std::lock_guard l(m.mu);
    // Queues the closing alert for the sending direction and does not wait for the peer's. Holding
    // the semaphore places it after the records of a batch in progress.
    gnutls_bye(m.session, GNUTLS_SHUT_WR);
  }
  auto w = co_await m.drain(permit);
  if (!w) co_return std::unexpected(w.error());
  // Must follow the drain: once the stream below has shut down, the alert could no longer be sent.
  co_return co_await m.inner->shutdown();
}

// Closes the stream below at once, with no closing alert and without waiting for a writer.
void TlsStream::close() { impl_->inner->close(); }

std::optional<asio::ip::tcp::endpoint> TlsStream::local_endpoint() const { return impl_->inner->local_endpoint(); }
std::optional<asio::ip::tcp::endpoint> TlsStream::remote_endpoint() const { return impl_->inner->remote_endpoint(); }

std::expected<void, TlsError> TlsStream::export_keying_material(std::string_view label,
                                                                std::span<const std::uint8_t> context,
                                                                std::span<std::uint8_t> out) {
  // Takes the lock because a read or write on another task may be using the session.
  std::lock_guard l(impl_->mu);
  // Fills the whole of `out`. Both peers must use the same label, context and length to get the
  // same bytes, as under TLS 1.3 the length enters the derivation.
  int rc = gnutls_prf_rfc5705(impl_->session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), out.size(),
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return std::unexpected(TlsError(TlsError::Export, base::AnyError(engine_text(rc))));
  return {};
}

std::string TlsStream::protocol_version() const {
  std::lock_guard l(impl_->mu);
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(impl_->session));
  // The engine returns null for a version it has no name for, and a std::string cannot be built
  // from null.
  return name ? name : "";
}

bool TlsStream::resumed() const {
  std::lock_guard l(impl_->mu);
  return gnutls_session_is_resumed(impl_->session) != 0;
}

std::string TlsStream::sni() const {
  std::lock_guard l(impl_->mu);
  char name[256];
  std::size_t len = sizeof name;
  unsigned int type = 0;
  // Index 0 asks for the first name. If there is none, it does not fit in 256 bytes or it is of
  // another type, the result is an empty string.
  if (gnutls_server_name_get(impl_->session, name, &len, &type, 0) < 0 || type != GNUTLS_NAME_DNS) return {};
  // Ends at the first NUL or after `len` bytes, so it does not depend on a terminator being there.
  return std::string(name, strnlen(name, len));
}

}  // namespace pemu::relay::client
