// GnuTLS TLS 1.3 over loopback TCP with Ed25519 raw public keys on both sides, and plain TCP: the benchmark peers.
#include "tls_tcp_peer.hpp"

#include "base/crypto/ed25519.hpp"
#include "pemu/quic/tls_identity.hpp"

#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace bench::peers {

namespace {

using Clock = std::chrono::steady_clock;

// The QUIC adapter's: TLS 1.3 alone, X25519 key exchange alone, Ed25519 signatures alone, raw public keys for both
// sides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// Put in front of the 32-byte seed by make_identity, which hands the two together to GnuTLS as one
// DER private key.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// The array ends in a zero byte, so handshake passes sizeof - 1, 7 bytes, as the protocol name.
constexpr unsigned char kAlpn[] = "bench/1";
// The senders hand over their data in pieces of 1 MiB, 1048576 bytes; the last piece may be
// shorter.
constexpr std::size_t kChunk = 1 << 20;

// Owns one descriptor and closes it on destruction. A move leaves -1 behind, so the descriptor is
// closed once, and the declared move constructor rules out copies. -1 means none.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so call it right after the failing call, before anything else can change it.
std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A listening socket on 127.0.0.1 and its port.
std::expected<std::pair<Fd, std::uint16_t>, std::string> listen_loopback() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::unexpected(sys_error("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still 0, so the kernel picks a free one at bind; getsockname then
  // writes the chosen port back into the same struct.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s.fd, 64) < 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    return std::unexpected(sys_error("listen"));
  }
  const std::uint16_t port = ntohs(a.sin_port);
  return std::pair{std::move(s), port};
}

// Connects to the loopback listener by the port that listen_loopback returned. The connect blocks,
// and its time is part of the handshake figures.
std::expected<Fd, std::string> dial(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::unexpected(sys_error("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return std::unexpected(sys_error("connect"));
  // Without TCP_NODELAY the small handshake flights and one-byte messages could wait for earlier
  // data to be acknowledged, which would distort the latencies.
  const int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Runs `f` on a thread of its own that entered the network namespace `ns` (an `ip netns` name): the sockets it
// makes belong to that namespace.
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  // Empty until the thread fills it, which it does on both of its paths. The return type of `f`
  // must be a std::expected with a string error, since a failed entry is stored here as one.
  std::optional<decltype(f())> out;
  // setns changes the namespace of the calling thread alone, so the caller stays in its own and
  // the change ends with this thread.
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // CLONE_NEWNET makes the call fail if the file is some other kind of namespace.
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) {
      out.emplace(std::unexpected(sys_error("setns")));
      return;
    }
    out.emplace(f());
  });
  // The lambda works on references to this frame, and `out` may be read only once the thread is
  // done, so the join comes first.
  t.join();
  return std::move(*out);
}

// A listening socket on `ip` (IPv4) in namespace `ns`, and its port.
std::expected<std::pair<Fd, std::uint16_t>, std::string> listen_in(const std::string& ns, const std::string& ip) {
  // The socket keeps the namespace it was made in, so the caller can accept on it later from any
  // thread.
  return in_netns(ns, [&]() -> std::expected<std::pair<Fd, std::uint16_t>, std::string> {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::unexpected(sys_error("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // inet_pton returns 1 for a valid dotted address alone; host names and IPv6 addresses end
    // here.
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::unexpected("bad address " + ip);
    socklen_t len = sizeof a;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s.fd, 64) < 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
      return std::unexpected(sys_error("listen"));
    }
    const std::uint16_t port = ntohs(a.sin_port);
    return std::pair{std::move(s), port};
  });
}

// A connection from namespace `ns` to `ip`:`port`.
std::expected<Fd, std::string> dial_in(const std::string& ns, const std::string& ip, std::uint16_t port) {
  // Socket and connect both run inside the namespace, so the route to `ip` is looked up there; the
  // connected socket then works from the caller's thread.
  return in_netns(ns, [&]() -> std::expected<Fd, std::string> {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::unexpected(sys_error("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::unexpected("bad address " + ip);
    a.sin_port = htons(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return std::unexpected(sys_error("connect"));
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::expected<Fd, std::string>(std::move(s));
  });
}

// Closes with a reset: no TIME_WAIT left behind by thousands of handshakes.
void abort_close(Fd& s) {
  // Lingering on with a timeout of 0 makes the later close send a reset. This only sets the
  // option: the close itself comes from the destructor of Fd.
  const linger l{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One side's raw-key credentials, and the key the other side must present.
struct Identity {
  // Freed with the Identity, which must therefore outlive each session that uses it; verify_peer
  // also reads `expected` through a pointer to this object.
  gnutls_certificate_credentials_t cred = nullptr;
  pemu::quic::tls::Spki own{};
  pemu::quic::tls::Spki expected{};
  ~Identity() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Derives both key pairs from seeds of one repeated byte, so the two sides agree without
// exchanging anything: the server is made with (1, 2) and the client with (2, 1), and each expects
// exactly the key the other presents.
std::expected<void, std::string> make_identity(Identity& id, std::uint8_t own, std::uint8_t peer) {
  std::array<std::uint8_t, 32> seed, peer_seed;
  seed.fill(own);
  peer_seed.fill(peer);
  id.own = pemu::quic::tls::spki_from_key(base::crypto::ed25519::SigningKey::from_seed(seed).public_key());
  id.expected = pemu::quic::tls::spki_from_key(base::crypto::ed25519::SigningKey::from_seed(peer_seed).public_key());
  // The private key in DER form: the fixed prefix of 16 bytes, then the 32 bytes of the seed, 48
  // in all.
  std::vector<unsigned char> pkcs8(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix));
  pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
  gnutls_datum_t spki{id.own.data(), static_cast<unsigned>(id.own.size())};
  gnutls_datum_t key{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  // If the second call fails, the credentials already allocated are still freed by the destructor
  // of `id`.
  if (gnutls_certificate_allocate_credentials(&id.cred) < 0 ||
      gnutls_certificate_set_rawpk_key_mem(id.cred, &spki, &key, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0) < 0) {
    return std::unexpected("raw key credentials refused");
  }
  return {};
}

// Exactly one raw key, the expected one.
int verify_peer(gnutls_session_t s) {
  // The pointer that handshake stored in the session before the handshake began.
  const auto* id = static_cast<const Identity*>(gnutls_session_get_ptr(s));
  // Checked before the list is read, because the bytes in it are a bare public key only for this
  // certificate type.
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
  // The sizes must match before memcmp, which reads expected.size() bytes from the peer's buffer.
  // Any non-zero return makes the handshake fail.
  if (!list || n != 1 || list[0].size != id->expected.size()) return -1;
  return std::memcmp(list[0].data, id->expected.data(), id->expected.size()) == 0 ? 0 : -1;
}

// Owns a GnuTLS session. Callers declare it after the socket and the Identity it uses, so it is
// torn down before them.
struct Session {
  gnutls_session_t s = nullptr;
  ~Session() {
    if (s) gnutls_deinit(s);
  }
};

// Sets up a session on a connected socket and runs the handshake to its end, blocking. `id` and
// `fd` are borrowed and must outlive `session`; after a failure the session is still released by
// its owner.
std::expected<void, std::string> handshake(Session& session, Identity& id, int fd, bool server) {
  // Raw public keys have to be enabled when the session is created, or the certificate types in
  // the priority string are not usable. Tickets are off, since no connection here resumes an
  // earlier one.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
  if (gnutls_init(&session.s, flags) < 0) return std::unexpected("gnutls_init");
  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpn), sizeof kAlpn - 1};
  if (gnutls_priority_set_direct(session.s, kPriority, nullptr) < 0 ||
      gnutls_credentials_set(session.s, GNUTLS_CRD_CERTIFICATE, id.cred) < 0 ||
      gnutls_alpn_set_protocols(session.s, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0) < 0) {
    return std::unexpected("session setup refused");
  }
  // The server has to ask for the client's key and insist on it; otherwise only the server would
  // be authenticated.
  if (server) gnutls_certificate_server_set_request(session.s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_ptr(session.s, &id);
  gnutls_session_set_verify_function(session.s, verify_peer);
  gnutls_transport_set_int(session.s, fd);
  int r;
  do {
    // Non-fatal results, such as an interrupted call, mean the handshake can go on, so it is
    // called again until it succeeds or fails for good.
    r = gnutls_handshake(session.s);
  } while (r < 0 && !gnutls_error_is_fatal(r));
  if (r < 0) return std::unexpected(std::string("handshake: ") + gnutls_strerror(r));
  return {};
}

// Valid once the handshake is done; a null name becomes an empty string.
std::string cipher_of(const Session& s) {
  const char* name = gnutls_ciphersuite_get(s.s);
  return name ? name : "";
}

// Outside of corking, one call takes at most one record, so larger buffers need the loop: with the
// default limit of 16384 bytes, 40000 bytes leave as 16384, 16384 and 7232.
std::expected<void, std::string> send_all(gnutls_session_t s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = gnutls_record_send(s, p, n);
    if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
    if (w < 0) return std::unexpected(std::string("send: ") + gnutls_strerror(static_cast<int>(w)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The plain TCP counterpart. MSG_NOSIGNAL turns a closed peer into an EPIPE error returned here,
// where SIGPIPE would end the whole process.
std::expected<void, std::string> send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(sys_error("send"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Ends the server thread's accept when the client side returns (early, on an error, or at the end).
struct ShutdownOnExit {
  // Borrowed from the listener. Declare this object after the server's future: it is then
  // destroyed first and wakes the accept, while the future's destructor blocks until the server
  // thread ends.
  int fd;
  ~ShutdownOnExit() { ::shutdown(fd, SHUT_RDWR); }
};

// Takes a copy to sort. For an even count it gives the upper middle value: of 4 samples, index 2,
// the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The receiving side of a transfer: `bytes` through `recv`, then one byte back through `ack`. With `out_fd`
// (not -1) every byte received is written to that file, which is synced before the acknowledgement.
template <class Recv, class Ack>
std::expected<void, std::string> receive_then_ack(std::uint64_t bytes, Recv recv, Ack ack, int out_fd = -1) {
  // One buffer of 256 KiB serves the whole transfer, so memory use does not grow with `bytes`.
  std::vector<std::uint8_t> buf(256 << 10);
  std::uint64_t got = 0;
  while (got < bytes) {
    const ssize_t n = recv(buf.data(), buf.size());
    // Both an orderly end (0) and an error (negative) before the full count fail the transfer, and
    // no acknowledgement is sent.
    if (n <= 0) return std::unexpected("receiver: stream ended after " + std::to_string(got) + " bytes");
    if (out_fd >= 0) {
      // write may take only part of the data, so the rest is offered again from where it stopped.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out_fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(sys_error("write"));
        done += w;
      }
    }
    got += static_cast<std::uint64_t>(n);
  }
  // Comes before the acknowledgement, so the sender's clock, which stops at that byte, includes
  // the time to reach the disk.
  if (out_fd >= 0 && ::fdatasync(out_fd) != 0) return std::unexpected(sys_error("fdatasync"));
  return ack();
}

// The file a receiver writes into (created or truncated), or none without a path.
std::expected<Fd, std::string> open_out(const std::string* path) {
  // The -1 tells receive_then_ack to discard the data after counting it.
  if (!path) return Fd(-1);
  Fd f(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.fd < 0) return std::unexpected(sys_error("open"));
  return std::expected<Fd, std::string>(std::move(f));
}

// Rates from the raw totals. For 2^30 bytes in 2 s of wall time with 3 s of CPU time: 1073.74 / 2
// = 536.87 MB/s, and 3 CPU seconds per GiB. The cipher stays empty for the caller to fill in.
ThroughputFigures figures(std::uint64_t bytes, Clock::duration wall, double cpu) {
  const double s = std::chrono::duration<double>(wall).count();
  return {bytes, bytes / 1e6 / s, cpu / (static_cast<double>(bytes) / (1ull << 30)), {}};
}

}  // namespace

// Callers use the difference of two readings. The microsecond parts are summed before dividing: 1
// s and 700000 us of user time with 0 s and 600000 us of system time give 1 + 1.3 = 2.3.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs client and server against each other, one connection at a time: the client runs on the
// calling thread, the server on an async one. Both loop exactly `total` times, so neither waits
// for a connection that does not come.
std::expected<HandshakeFigures, std::string> tls_tcp_handshakes(int count) {
  Identity server_id, client_id;
  if (auto r = make_identity(server_id, 1, 2); !r) return std::unexpected(r.error());
  if (auto r = make_identity(client_id, 2, 1); !r) return std::unexpected(r.error());
  auto listener = listen_loopback();
  if (!listener) return std::unexpected(listener.error());
  // The first 20 connections are made but not counted: a count of 100 makes 120, and both the
  // clock and the samples start at i = 20.
  constexpr int kWarmup = 20;
  const int total = kWarmup + count;

  // The server: each connection's handshake, one byte once it is done, then the connection's end.
  auto server = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
    for (int i = 0; i < total; ++i) {
      Fd c(::accept4(listener->first.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) return std::unexpected(sys_error("accept"));
      const int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Session s;
      if (auto r = handshake(s, server_id, c.fd, true); !r) return r;
      const std::uint8_t done = 1;
      // This byte tells the client that the server has finished too: in TLS 1.3 the client is done
      // first, and the server still has to check the client's key.
      if (auto r = send_all(s.s, &done, 1); !r) return r;
      std::uint8_t end;
      (void)gnutls_record_recv(s.s, &end, 1);  // the client's reset
    }
    return {};
  });
  // Declared after `server`, so an early return below ends a pending accept before the future
  // waits for the thread.
  ShutdownOnExit stop{listener->first.fd};

  HandshakeFigures f;
  f.count = count;
  std::vector<double> done_us, both_us;
  Clock::time_point start;
  for (int i = 0; i < total; ++i) {
    // Starts the clock for the rate, which thus covers whole counted iterations, including socket
    // setup and teardown.
    if (i == kWarmup) start = Clock::now();
    // Taken before dial, so both latencies include the TCP connect.
    const auto t0 = Clock::now();
    auto c = dial(listener->second);
    if (!c) return std::unexpected(c.error());
    Session s;
    if (auto r = handshake(s, client_id, c->fd, false); !r) return std::unexpected(r.error());
    const auto t1 = Clock::now();
    std::uint8_t byte = 0;
    ssize_t n;
    do {
      n = gnutls_record_recv(s.s, &byte, 1);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    // A server that rejects the client's key shows up here, as the client's own handshake may
    // already have succeeded.
    if (n != 1) return std::unexpected("client: no byte from the server");
    const auto t2 = Clock::now();
    if (i >= kWarmup) {
      done_us.push_back(micros(t1 - t0));
      both_us.push_back(micros(t2 - t0));
    }
    if (i == total - 1) f.cipher = cipher_of(s);
    // Must come before the end of the iteration, where the session is released and then the socket
    // closed; that close sends the reset the server is waiting for.
    abort_close(*c);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Waits for the server thread and brings out its error; the wall time is already taken, so this
  // wait does not count.
  if (auto r = server.get(); !r) return std::unexpected(r.error());
  f.per_second = count / wall;
  f.median_us = median(done_us);
  f.median_both_us = median(both_us);
  return f;
}

namespace {

// Shared by the three TLS transfers. A null `path` discards the received data, and null `hosts`
// means loopback; both pointers are used only during the call.
std::expected<ThroughputFigures, std::string> tls_tcp_throughput_impl(std::uint64_t bytes, const std::string* path,
                                                                      const Hosts* hosts = nullptr) {
  // Opened before the server thread starts and long before the clock does, so creating the file is
  // not timed.
  auto out = open_out(path);
  if (!out) return std::unexpected(out.error());
  Identity server_id, client_id;
  if (auto r = make_identity(server_id, 1, 2); !r) return std::unexpected(r.error());
  if (auto r = make_identity(client_id, 2, 1); !r) return std::unexpected(r.error());
  auto listener = hosts ? listen_in(hosts->server_ns, hosts->server_ip) : listen_loopback();
  if (!listener) return std::unexpected(listener.error());
  auto server = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
    Fd c(::accept4(listener->first.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) return std::unexpected(sys_error("accept"));
    Session s;
    if (auto r = handshake(s, server_id, c.fd, true); !r) return r;
    // The lambdas give receive_then_ack the TLS versions of receive and send, so the plain TCP
    // transfer shares the same loop, file writing and acknowledgement.
    return receive_then_ack(
        bytes,
        [&](std::uint8_t* p, std::size_t n) {
          ssize_t r;
          do {
            r = gnutls_record_recv(s.s, p, n);
          } while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
          return r;
        },
        [&] {
          const std::uint8_t ack = 1;
          return send_all(s.s, &ack, 1);
        },
        out->fd);
  });
  ShutdownOnExit stop{listener->first.fd};
  // On an early return after this, the client's socket closes first, so a server blocked in a read
  // sees the stream end and its thread can finish.
  auto c = hosts ? dial_in(hosts->client_ns, hosts->server_ip, listener->second) : dial(listener->second);
  if (!c) return std::unexpected(c.error());
  Session s;
  if (auto r = handshake(s, client_id, c->fd, false); !r) return std::unexpected(r.error());
  std::vector<std::uint8_t> chunk(kChunk);
  // The product repeats every 256 bytes and the shift adds 1 every 512, so neighbouring blocks
  // differ: byte 0 is 0, while byte 512 is 15872 + 1, which is 1 after truncation.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));

  // Both readings come after the handshake, so setup is in neither the CPU time nor the wall time.
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    // The last piece is cut to what is left: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
    // Records of a chunk leave in as few system calls as the socket takes.
    gnutls_record_cork(s.s);
    if (auto r = send_all(s.s, chunk.data(), n); !r) return std::unexpected(r.error());
    int u;
    do {
      // Sends what the cork held back. With GNUTLS_RECORD_WAIT it keeps going until everything is
      // out, and a negative result is an error.
      u = gnutls_record_uncork(s.s, GNUTLS_RECORD_WAIT);
    } while (u == GNUTLS_E_AGAIN || u == GNUTLS_E_INTERRUPTED);
    if (u < 0) return std::unexpected(std::string("uncork: ") + gnutls_strerror(u));
    sent += n;
  }
  std::uint8_t ack = 0;
  ssize_t n;
  do {
    // Blocks until the receiver has the last byte, and has synced its file if there is one;
    // without it the clock would stop with data still in the socket buffers.
    n = gnutls_record_recv(s.s, &ack, 1);
  } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
  const auto wall = Clock::now() - t0;
  const double cpu = process_cpu_seconds() - cpu0;
  // Checked before the missing acknowledgement, because the server's error says why that byte did
  // not come.
  if (auto r = server.get(); !r) return std::unexpected(r.error());
  if (n != 1) return std::unexpected("client: no acknowledgement");
  ThroughputFigures f = figures(bytes, wall, cpu);
  f.cipher = cipher_of(s);
  return f;
}

// The same transfer without TLS: same chunk size, receiver loop and acknowledgement, so the
// difference between the two figures is the cost of TLS.
std::expected<ThroughputFigures, std::string> tcp_throughput_impl(std::uint64_t bytes, const std::string* path) {
  auto out = open_out(path);
  if (!out) return std::unexpected(out.error());
  auto listener = listen_loopback();
  if (!listener) return std::unexpected(listener.error());
  auto server = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
    Fd c(::accept4(listener->first.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) return std::unexpected(sys_error("accept"));
    return receive_then_ack(
        bytes, [&](std::uint8_t* p, std::size_t n) { return ::recv(c.fd, p, n, 0); },
        [&] {
          const std::uint8_t ack = 1;
          return send_all(c.fd, &ack, 1);
        },
        out->fd);
  });
  ShutdownOnExit stop{listener->first.fd};
  auto c = dial(listener->second);
  if (!c) return std::unexpected(c.error());
  // With no encryption or handshake to set up, the content is a constant byte; the receiver counts
  // bytes and does not compare them.
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
    if (auto r = send_all(c->fd, chunk.data(), n); !r) return std::unexpected(r.error());
    sent += n;
  }
  std::uint8_t ack = 0;
  const ssize_t n = ::recv(c->fd, &ack, 1, 0);
  // Taken before server.get(), so the end of the server thread is not part of the time.
  const auto wall = Clock::now() - t0;
  const double cpu = process_cpu_seconds() - cpu0;
  if (auto r = server.get(); !r) return std::unexpected(r.error());
  if (n != 1) return std::unexpected("client: no acknowledgement");
  return figures(bytes, wall, cpu);
}

}  // namespace

std::expected<ThroughputFigures, std::string> tls_tcp_throughput(std::uint64_t bytes) {
  return tls_tcp_throughput_impl(bytes, nullptr);
}

// The reference is passed on as a pointer, which is fine because the transfer has finished when
// this returns.
std::expected<ThroughputFigures, std::string> tls_tcp_throughput_between(std::uint64_t bytes, const Hosts& hosts) {
  return tls_tcp_throughput_impl(bytes, nullptr, &hosts);
}

std::expected<ThroughputFigures, std::string> tls_tcp_throughput_to_file(std::uint64_t bytes, const std::string& path) {
  return tls_tcp_throughput_impl(bytes, &path);
}

std::expected<ThroughputFigures, std::string> tcp_throughput(std::uint64_t bytes) {
  return tcp_throughput_impl(bytes, nullptr);
}

std::expected<ThroughputFigures, std::string> tcp_throughput_to_file(std::uint64_t bytes, const std::string& path) {
  return tcp_throughput_impl(bytes, &path);
}

}  // namespace bench::peers
