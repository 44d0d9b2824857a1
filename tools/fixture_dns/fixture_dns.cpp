// The test DNS server: one thread polling a UDP socket, a TCP listener and its connections, and a wake-up pipe.
#include "fixture_dns.hpp"

#include "pemu_dns/message.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace fixture_dns {

namespace {

// Names in `script` and `counts` are keyed without a final dot, so "a.test." and "a.test" reach
// the same entry. Just one dot is removed, and an empty name stays empty.
std::string strip_dot(std::string_view n) {
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

using Clock = std::chrono::steady_clock;

// A reply with its destination and the time it falls due. `tcp_fd` is a plain descriptor number
// that is not owned here, so the entry must be dropped when that connection closes; otherwise a
// later connection given the same number could receive it.
struct Delayed {
  Clock::time_point at;
  int tcp_fd;  // -1: UDP to `peer`
  sockaddr_storage peer;
  socklen_t peer_len;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// Everything the running server owns. `run` reads queries on its own thread and passes them to
// `answer`, which gets the bytes from `reply` and either sends them or queues them in `delayed`.
// Callers share just `script` and `counts` with that thread; `ip`, `v6` and `port` are settled
// before it starts, so they are read without a lock.
struct Server::Impl {
  int udp = -1, tcp = -1, wake[2] = {-1, -1};
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::thread thread;

  // Taken by the server thread for each decoded query and by callers in `set` and the query
  // counters.
  mutable std::mutex mu;
  std::map<std::string, std::map<std::uint16_t, std::vector<Answer>>> script;  // guarded by mu
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> counts;          // guarded by mu

  // Thread-only state.
  std::vector<int> clients;
  // Bytes received per TCP connection that do not yet form a whole query, keyed by descriptor.
  std::map<int, std::vector<std::uint8_t>> inbuf;
  std::vector<Delayed> delayed;

  // The thread must be stopped before the descriptors are closed, because it polls and reads them.
  // After a failed `start` there is no thread, and just the descriptors opened so far are closed.
  ~Impl() {
    if (thread.joinable()) {
      // One byte on the pipe wakes a `poll` that may be waiting with no timeout; without it the
      // join could block forever.
      const char c = 0;
      (void)!::write(wake[1], &c, 1);
      thread.join();
    }
    for (int fd : clients) ::close(fd);
    for (int fd : {udp, tcp, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  // The reply to `query`, or nothing (silence, or not a query); `delay` is set from the answer.
  std::optional<std::vector<std::uint8_t>> reply(std::span<const std::uint8_t> query, std::chrono::milliseconds& delay) {
    auto m = pemu_dns::decode(query);
    // Bit 0x8000 marks a response, which is ignored like undecodable input. These messages get no
    // reply and are not counted.
    if (!m || m->questions.size() != 1 || (m->flags & 0x8000)) return std::nullopt;
    const auto& q = m->questions[0];
    const std::string name = q.name.text();
    Answer ans = Answer::nxdomain();
    {
      std::lock_guard l(mu);
      // The count is taken before the script is looked up, so unscripted names and queries
      // answered by silence count too. `k` is the number of earlier queries for this name and
      // type.
      const std::size_t k = counts[{name, q.type}]++;
      if (auto it = script.find(name); it != script.end()) {
        ans = Answer::none();
        // Past the end the last answer repeats: with two answers, queries 0, 1, 2 and 3 get
        // entries 0, 1, 1 and 1. An empty list leaves the answer without records.
        if (auto t = it->second.find(q.type); t != it->second.end() && !t->second.empty())
          ans = t->second[std::min(k, t->second.size() - 1)];
      }
    }
    delay = ans.delay;
    if (ans.kind == Answer::Kind::Silence) return std::nullopt;
    pemu_dns::Message r;
    r.id = m->id;
    // Response, authoritative and recursion-available bits, plus the recursion-desired bit copied
    // from the query. A query with that bit set gets 0x8580, which becomes 0x8583 for NXDOMAIN and
    // 0x8582 for SERVFAIL.
    r.flags = static_cast<std::uint16_t>(0x8000 | 0x0400 | (m->flags & 0x0100) | 0x0080);
    r.questions = m->questions;
    if (ans.kind == Answer::Kind::NxDomain) r.flags |= 3;
    if (ans.kind == Answer::Kind::ServFail) r.flags |= 2;
    if (ans.kind == Answer::Kind::Records) {
      for (const auto& a : ans.a) r.answers.push_back({q.name, pemu_dns::kTypeA, pemu_dns::kClassIn, 30, a});
      for (const auto& a : ans.aaaa) r.answers.push_back({q.name, pemu_dns::kTypeAaaa, pemu_dns::kClassIn, 30, a});
      for (const auto& t : ans.txt)
        r.answers.push_back({q.name, pemu_dns::kTypeTxt, pemu_dns::kClassIn, 30, pemu_dns::TxtData{t}});
    }
    auto wire = pemu_dns::encode(r);
    if (!wire) return std::nullopt;
    // The damage is done on the encoded bytes. This kind adds no answers, so the count in bytes 6
    // and 7 was 0 and becomes 1. The tail begins like a name pointer to offset 12, where the
    // question starts, and breaks off inside the type field.
    if (ans.kind == Answer::Kind::Malformed) {
      // The header promises one answer; what follows is three bytes that are no record.
      (*wire)[7] = 1;
      wire->insert(wire->end(), {0xc0, 0x0c, 0x00});
    }
    return std::move(*wire);
  }

  void send_now(const Delayed& d) {
    if (d.tcp_fd < 0) {
      (void)::sendto(udp, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.peer), d.peer_len);
      return;
    }
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes give
    // 0x01 0x2c.
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(d.bytes.size() >> 8),
                                        static_cast<std::uint8_t>(d.bytes.size())};
    framed.insert(framed.end(), d.bytes.begin(), d.bytes.end());
    (void)::send(d.tcp_fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  }

  // `peer` is null for TCP, where `tcp_fd` names the destination instead. Delayed replies leave
  // when they fall due, so a later query with a shorter delay, or none, can be answered first.
  void answer(std::span<const std::uint8_t> query, int tcp_fd, const sockaddr_storage* peer, socklen_t peer_len) {
    std::chrono::milliseconds delay{0};
    auto bytes = reply(query, delay);
    if (!bytes) return;
    Delayed d{Clock::now() + delay, tcp_fd, {}, peer_len, std::move(*bytes)};
    if (peer) d.peer = *peer;
    if (delay.count() == 0) send_now(d);
    else delayed.push_back(std::move(d));
  }

  void run() {
    for (;;) {
      // The order matters below: index 0 is the wake-up pipe, 1 is UDP, 2 is the TCP listener, and
      // connections start at 3. The list is rebuilt each round because `clients` changes.
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& d : delayed) {
        // Rounding up keeps `poll` from returning just before the reply is due and spinning: 2.3
        // ms becomes 3. An overdue reply gives 0, since a negative timeout would mean waiting
        // without end.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d.at - now).count();
        timeout = timeout < 0 ? static_cast<int>(std::max<long>(ms, 0)) : std::min(timeout, static_cast<int>(std::max<long>(ms, 0)));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      // Anything on the pipe ends the thread, and replies still in `delayed` are not sent.
      if (fds[0].revents) return;
      const auto after = Clock::now();
      // The index moves on only when nothing was erased, because erasing shifts the next entry
      // into the current place.
      for (std::size_t i = 0; i < delayed.size();) {
        if (delayed[i].at <= after) {
          send_now(delayed[i]);
          delayed.erase(delayed.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      if (fds[1].revents & POLLIN) {
        std::uint8_t buf[65536];
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n > 0) answer(std::span(buf, static_cast<std::size_t>(n)), -1, &peer, len);
      }
      if (fds[2].revents & POLLIN) {
        const int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        // The new connection is not in `fds` yet, so it is first read in the next round.
        if (c >= 0) clients.push_back(c);
      }
      for (std::size_t i = 3; i < fds.size(); ++i) {
        // `poll` also reports hang-ups and errors that were not asked for; `recv` then returns 0
        // or less and the connection is cleaned up.
        if (!fds[i].revents) continue;
        const int c = fds[i].fd;
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          std::erase(clients, c);
          inbuf.erase(c);
          // The kernel may reuse this number for the next connection, so no queued reply may keep
          // it.
          std::erase_if(delayed, [c](const Delayed& d) { return d.tcp_fd == c; });
          continue;
        }
        auto& in = inbuf[c];
        in.insert(in.end(), buf, buf + n);
        // One read can hold part of a query or several of them. With the prefix 0x01 0x2c the
        // length is 300, and nothing is taken until 302 bytes are there.
        while (in.size() >= 2) {
          const std::size_t len = static_cast<std::size_t>(in[0]) << 8 | in[1];
          if (in.size() < 2 + len) break;
          std::vector<std::uint8_t> q(in.begin() + 2, in.begin() + 2 + static_cast<long>(len));
          in.erase(in.begin(), in.begin() + 2 + static_cast<long>(len));
          answer(q, c, nullptr, 0);
        }
      }
    }
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& ip, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  sockaddr_storage ss{};
  socklen_t len = 0;
  // IPv4 is tried first and fills just the first four bytes of `ip`, which is what `addr` reads
  // back when `v6` is false.
  if (inet_pton(AF_INET, ip.c_str(), impl->ip.data()) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, impl->ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), impl->ip.data()) == 1) {
    impl->v6 = true;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, impl->ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected("not an IP address: " + ip);
  }
  const int family = impl->v6 ? AF_INET6 : AF_INET;
  const auto set_port = [&](std::uint16_t p) {
    if (impl->v6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
    else reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
  };
  // With port 0 the kernel picks a free UDP port, but its TCP twin may be taken (by a listener, or by a closed
  // connection still in TIME_WAIT): then another UDP port is picked, the refused ones held open meanwhile so that
  // the kernel does not pick them again.
  std::vector<int> refused;
  const auto close_refused = [&] {
    for (int fd : refused) ::close(fd);
  };
  for (int attempt = 0;; ++attempt) {
    // Must be set anew in each round, because the previous one left its picked port in `ss`.
    set_port(port);
    impl->udp = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (impl->udp < 0 || ::bind(impl->udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close_refused();
      return std::unexpected(std::string("udp bind: ") + std::strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(impl->udp, reinterpret_cast<sockaddr*>(&bound), &blen);
    impl->port = ntohs(impl->v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The TCP socket must bind to the port that UDP actually got, which differs from `port` when
    // that is 0.
    set_port(impl->port);
    impl->tcp = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl->tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (impl->tcp >= 0 && ::bind(impl->tcp, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(impl->tcp, 16) == 0)
      break;
    // Saved at once because `close` may change `errno`.
    const int err = errno;
    if (impl->tcp >= 0) ::close(impl->tcp);
    impl->tcp = -1;
    // Another try makes sense only if the kernel chose the port and it was taken. A fixed port
    // fails at once, and the 64th attempt is the last.
    if (port != 0 || err != EADDRINUSE || attempt == 63) {
      close_refused();
      return std::unexpected(std::string("tcp bind: ") + std::strerror(err));
    }
    // The descriptor now belongs to `refused`; resetting `udp` keeps it from being closed a second
    // time by `~Impl`.
    refused.push_back(impl->udp);
    impl->udp = -1;
  }
  close_refused();
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected("pipe");
  // The Impl stays at the same heap address when its `unique_ptr` is moved, and its destructor
  // joins the thread, so this pointer outlives its use.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

pemu_base::SocketAddr Server::addr() const {
  if (impl_->v6) return pemu_base::SocketAddr::v6_of(impl_->ip, impl_->port);
  return pemu_base::SocketAddr::v4_of({impl_->ip[0], impl_->ip[1], impl_->ip[2], impl_->ip[3]}, impl_->port);
}

// Replaces the whole sequence but leaves the counts alone. After three queries for this name and
// type, a new list of two answers continues at `k` = 3 and so gives its second entry.
void Server::set(std::string_view name, std::uint16_t type, std::vector<Answer> answers) {
  std::lock_guard l(impl_->mu);
  impl_->script[strip_dot(name)][type] = std::move(answers);
}

std::size_t Server::queries(std::string_view name) const {
  std::lock_guard l(impl_->mu);
  std::size_t n = 0;
  const std::string k = strip_dot(name);
  for (const auto& [key, c] : impl_->counts)
    if (key.first == k) n += c;
  return n;
}

// Looks up with `find`, so asking about a name that was never queried returns 0 and adds no entry.
std::size_t Server::queries(std::string_view name, std::uint16_t type) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->counts.find({strip_dot(name), type});
  return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t Server::total_queries() const {
  std::lock_guard l(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, c] : impl_->counts) n += c;
  return n;
}

}  // namespace fixture_dns
