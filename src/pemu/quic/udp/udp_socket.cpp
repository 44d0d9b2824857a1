// A dual-stack UDP socket as a DatagramSocket: recvmmsg batches split at GRO boundaries, sendmmsg batches with
// UDP GSO (falling back to one datagram per message when the kernel or the route refuses it), non-blocking
// sends, receives awaited on the caller's executor.
#include "pemu/quic/udp/udp_socket.hpp"

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace pemu::quic {

namespace {

// Messages per recvmmsg (fewer with GRO, whose slots hold up to 64 KiB) and per sendmmsg.
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kGroRecvBatch = 16;
constexpr std::size_t kGroSlot = 65536;
constexpr std::size_t kSendBatch = 64;
// One GSO send: at most 64 segments (older kernels' cap) and 64 KiB less the headers.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kControlSpace = 128;

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in6 to_sockaddr(const SocketAddr& a) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(a.port);
  std::memcpy(&s.sin6_addr, a.ip.data(), 16);
  return s;
}

SocketAddr from_sockaddr(const sockaddr_in6& s) {
  SocketAddr a;
  std::memcpy(a.ip.data(), &s.sin6_addr, 16);
  a.port = ntohs(s.sin6_port);
  return a;
}

bool is_v4_mapped(const SocketAddr& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.ip.data(), prefix, 12) == 0;
}

int set_int(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value); }

int get_int(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : 0;
}

// The UDP payload the route to `to` carries in one IP packet (its MTU less the IP and UDP headers), from a
// connected socket that sends nothing; nullopt when there is no route.
std::optional<std::size_t> route_payload(const SocketAddr& to) {
  const bool v4 = is_v4_mapped(to);
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const std::uint16_t port = htons(to.port == 0 ? 9 : to.port);
  int rc;
  if (v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    std::memcpy(&a.sin_addr, to.ip.data() + 12, 4);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a = to_sockaddr(to);
    a.sin6_port = port;
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  const int mtu = rc == 0 ? get_int(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU) : 0;
  ::close(fd);
  const int headers = v4 ? 20 + 8 : 40 + 8;
  if (mtu <= headers) return std::nullopt;
  return static_cast<std::size_t>(mtu - headers);
}

// The descriptor of a send or receive path error that no retry can mend.
bool fatal(int err) { return err == EBADF || err == ENOTSOCK || err == EFAULT || err == EINVAL; }

class Udp final : public UdpSocket {
 public:
  Udp(int fd, SocketAddr local, const UdpOptions& options, UdpFeatures features)
      : fd_(fd),
        local_(local),
        options_(options),
        features_(features),
        gso_(features.gso),
        slot_(features.gro ? kGroSlot : std::max<std::size_t>(options.max_datagram, 1)),
        batch_(features.gro ? kGroRecvBatch : kRecvBatch) {}
  ~Udp() override {
    ::close(fd_);
    if (spare_ >= 0) ::close(spare_);
  }

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    if (max == 0) co_return 0;
    for (;;) {
      if (!pending_.empty()) co_return take_pending(out, max);
      // Read first: under load the datagrams are already there and no readiness wait is needed.
      const int n = receive_batch();
      if (n > 0) continue;
      if (n < 0) co_return std::unexpected(last_error());
      // The readiness wait uses a descriptor object of the receiving task alone; it never owns (closes) the
      // socket. (No co_await inside the initialiser: g++ 12 destroys such temporaries twice.)
      // A rebind replaces the socket under the wait: it cancels the wait, which then starts again.
      const std::uint64_t generation = rebinds_.load(std::memory_order_acquire);
      const auto executor = co_await asio::this_coro::executor;
      struct Borrowed {
        asio::posix::stream_descriptor d;
        ~Borrowed() { d.release(); }
      } b{asio::posix::stream_descriptor(executor, fd_)};
      // Known to a rebind while the wait lasts, and forgotten before the descriptor object goes, also when the
      // task is dropped in the middle of the wait (so nothing here outlives the run time that owns the executor).
      struct Registered {
        ReceiveWait& w;
        Registered(ReceiveWait& wait, asio::posix::stream_descriptor* d, const asio::any_io_executor& ex,
                   std::uint64_t generation)
            : w(wait) {
          std::lock_guard g(w.mu);
          w.waiter = d;
          w.executor = ex;
          w.generation = generation;
        }
        ~Registered() {
          std::lock_guard g(w.mu);
          w.waiter = nullptr;
          w.executor.reset();
        }
      };
      std::error_code ec;
      {
        Registered registered(*wait_, &b.d, executor, generation);
        if (rebinds_.load(std::memory_order_acquire) == generation)
          co_await b.d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (rebinds_.load(std::memory_order_acquire) != generation) continue;
      if (ec) co_return std::unexpected(ec);
    }
  }

  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    const sockaddr_in6 dst = to_sockaddr(to);
    for (;;) {
      if (::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) >=
          0) {
        return {};
      }
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override;

  // The kernel's send buffer has room (EAGAIN no longer holds).
  asio::awaitable<void> writable() override {
    const auto executor = co_await asio::this_coro::executor;
    struct Borrowed {
      asio::posix::stream_descriptor d;
      ~Borrowed() { d.release(); }
    } b{asio::posix::stream_descriptor(executor, fd_)};
    std::error_code ec;
    co_await b.d.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }

  SocketAddr local_addr() const override {
    std::lock_guard g(local_mu_);
    return local_;
  }
  std::expected<SocketAddr, std::error_code> rebind() override {
    OwedWake owed;
    return rebind_owing_wake(owed);  // the receiver is woken as `owed` goes
  }
  std::expected<SocketAddr, std::error_code> rebind_owing_wake(OwedWake& owed) override;
  void prepare_rebind() override;
  std::size_t max_payload() const override { return options_.payload; }
  std::size_t max_payload_to(const SocketAddr& to) const override {
    const auto route = route_payload(to);
    return route ? std::clamp(*route, kMinPathPayload, options_.payload) : options_.payload;
  }
  UdpFeatures features() const override {
    UdpFeatures f = features_;
    f.gso = gso_.load(std::memory_order_relaxed);
    return f;
  }
  std::uint64_t oversized() const override { return oversized_.load(std::memory_order_relaxed); }
  int native_handle() const override { return fd_; }

 private:
  std::size_t take_pending(std::vector<Datagram>& out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && !pending_.empty()) {
      out.push_back(std::move(pending_.front()));
      pending_.pop_front();
      ++n;
    }
    return n;
  }

  int receive_batch();
  void parse(const mmsghdr& m, std::uint8_t* data);

  int fd_;
  // The receiver's readiness wait while it waits, for a rebind to cancel on its executor.
  struct ReceiveWait {
    std::mutex mu;
    asio::posix::stream_descriptor* waiter = nullptr;  // guarded by mu
    std::optional<asio::any_io_executor> executor;     // guarded by mu
    std::uint64_t generation = 0;  // the socket the wait is on (rebinds_ when it began); guarded by mu
  };
  // Shared with a cancellation a rebind posts, which may run after this socket is gone.
  std::shared_ptr<ReceiveWait> wait_ = std::make_shared<ReceiveWait>();
  std::atomic<std::uint64_t> rebinds_{0};
  // The socket the next rebind puts in place, made ahead (-1: none yet).
  std::mutex spare_mu_;
  int spare_ = -1;  // guarded by spare_mu_
  mutable std::mutex local_mu_;
  SocketAddr local_;  // guarded by local_mu_
  UdpOptions options_;
  UdpFeatures features_;
  std::atomic<bool> gso_;
  std::atomic<std::uint64_t> oversized_{0};

  // Receive state: the receiving task's alone.
  std::size_t slot_;
  std::size_t batch_;
  std::vector<std::uint8_t> slots_;
  std::vector<std::uint8_t> control_;
  std::vector<sockaddr_in6> names_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::deque<Datagram> pending_;
};

// Reads what is queued into pending_: the number of messages read, 0 when none is queued (or a transient
// error), -1 on an error that ends the socket.
int Udp::receive_batch() {
  if (msgs_.empty()) {
    slots_.resize(batch_ * slot_);
    control_.resize(batch_ * kControlSpace);
    names_.resize(batch_);
    iovs_.resize(batch_);
    msgs_.resize(batch_);
  }
  for (std::size_t i = 0; i < batch_; ++i) {
    iovs_[i] = {slots_.data() + i * slot_, slot_};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = control_.data() + i * kControlSpace;
    msgs_[i].msg_hdr.msg_controllen = kControlSpace;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fatal(errno) ? -1 : 0;
  for (int i = 0; i < n; ++i) parse(msgs_[i], slots_.data() + i * slot_);
  return n;
}

// One received message: a datagram, or with GRO a run of datagrams of the segment size (the last may be shorter).
void Udp::parse(const mmsghdr& m, std::uint8_t* data) {
  if (m.msg_hdr.msg_flags & MSG_TRUNC) {
    oversized_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  SocketAddr destination = local_addr();
  std::uint8_t ecn = 0;
  std::size_t segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      destination.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(destination.ip.data() + 12, &pi.ipi_addr, 4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::memcpy(destination.ip.data(), &pi.ipi6_addr, 16);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      ecn = *CMSG_DATA(c) & 3;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int tclass = 0;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      ecn = tclass & 3;
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  const SocketAddr source = from_sockaddr(*static_cast<const sockaddr_in6*>(m.msg_hdr.msg_name));
  const std::size_t len = m.msg_len;
  if (segment == 0 || segment >= len) segment = std::max<std::size_t>(len, 1);
  if (segment > options_.max_datagram) {
    oversized_.fetch_add((len + segment - 1) / segment, std::memory_order_relaxed);
    return;
  }
  std::size_t off = 0;
  do {
    const std::size_t n = std::min(segment, len - off);
    pending_.push_back(Datagram{source, destination, {data + off, data + off + n}, ecn});
    off += n;
  } while (off < len);
}

// Transmits become messages of one datagram, or with GSO of up to kMaxGsoSegments datagrams of one segment size.
// A GSO message the kernel refuses (a route or device without segmentation offload) turns GSO off for the
// socket, and the batch goes on from that message without it.
std::expected<std::size_t, std::error_code> Udp::send_batch(std::span<const Transmit> batch) {
  std::array<mmsghdr, kSendBatch> msgs;
  std::array<iovec, kSendBatch> iovs;
  std::array<sockaddr_in6, kSendBatch> names;
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int))>, kSendBatch> control;
  struct Piece {
    std::size_t transmit, end;  // where the cursor stands once this message is sent
    bool gso;
  };
  std::array<Piece, kSendBatch> pieces;

  std::size_t t = 0, off = 0;  // the cursor: transmits before t went whole, and off bytes of batch[t]
  while (t < batch.size()) {
    const bool use_gso = gso_.load(std::memory_order_relaxed);
    std::size_t count = 0;
    std::size_t ct = t, coff = off;
    while (count < kSendBatch && ct < batch.size()) {
      const Transmit& x = batch[ct];
      const std::size_t remaining = x.data.size() - coff;
      std::size_t len = x.segment == 0 ? remaining : std::min(remaining, x.segment);
      std::uint16_t gso_size = 0;
      if (use_gso && x.segment != 0 && remaining > x.segment && x.segment <= kMaxGsoBytes / 2) {
        len = std::min(remaining, std::min(kMaxGsoSegments, kMaxGsoBytes / x.segment) * x.segment);
        gso_size = static_cast<std::uint16_t>(x.segment);
      }
      mmsghdr& m = msgs[count];
      m = {};
      names[count] = to_sockaddr(x.to);
      iovs[count] = {const_cast<std::uint8_t*>(x.data.data()) + coff, len};
      m.msg_hdr.msg_name = &names[count];
      m.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      m.msg_hdr.msg_iov = &iovs[count];
      m.msg_hdr.msg_iovlen = 1;
      std::size_t control_len = 0;
      if (gso_size != 0 || x.ecn != 0) {
        control[count].fill(0);  // CMSG_NXTHDR reads the next header's length
        m.msg_hdr.msg_control = control[count].data();
        m.msg_hdr.msg_controllen = control[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        if (gso_size != 0) {
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof gso_size);
          std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
          control_len += CMSG_SPACE(sizeof gso_size);
          c = CMSG_NXTHDR(&m.msg_hdr, c);
        }
        if (x.ecn != 0) {
          const int tos = x.ecn & 3;
          c->cmsg_level = is_v4_mapped(x.to) ? IPPROTO_IP : IPPROTO_IPV6;
          c->cmsg_type = is_v4_mapped(x.to) ? IP_TOS : IPV6_TCLASS;
          c->cmsg_len = CMSG_LEN(sizeof tos);
          std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
          control_len += CMSG_SPACE(sizeof tos);
        }
        m.msg_hdr.msg_controllen = control_len;
      }
      coff += len;
      if (coff >= x.data.size()) {
        ++ct;
        coff = 0;
      }
      pieces[count] = {ct, coff, gso_size != 0};
      ++count;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) {
      const int err = sent < 0 ? errno : EAGAIN;
      if (pieces[0].gso && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
        gso_.store(false, std::memory_order_relaxed);
        continue;  // the same cursor, without GSO
      }
      if (t == 0) return std::unexpected(std::error_code(err, std::system_category()));
      return t;
    }
    t = pieces[sent - 1].transmit;
    off = pieces[sent - 1].end;
  }
  return batch.size();
}

UdpFeatures probe_features(int fd, const UdpOptions& o) {
  UdpFeatures f;
  if (set_int(fd, SOL_SOCKET, SO_RCVBUFFORCE, o.buffer_bytes) != 0) set_int(fd, SOL_SOCKET, SO_RCVBUF, o.buffer_bytes);
  if (set_int(fd, SOL_SOCKET, SO_SNDBUFFORCE, o.buffer_bytes) != 0) set_int(fd, SOL_SOCKET, SO_SNDBUF, o.buffer_bytes);
  f.recv_buffer = get_int(fd, SOL_SOCKET, SO_RCVBUF);
  f.send_buffer = get_int(fd, SOL_SOCKET, SO_SNDBUF);
  f.gso = o.gso && kernel_has_udp_gso();
  f.gro = o.gro && set_int(fd, SOL_UDP, UDP_GRO, 1) == 0;
  return f;
}

// The options every socket of ours has; the features they gave.
UdpFeatures configure(int fd, const UdpOptions& options) {
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // Destination address and ECN bits of each received datagram, for IPv6 and for IPv4 as v4-mapped.
  set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
  set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
  return probe_features(fd, options);
}

}  // namespace

void Udp::prepare_rebind() {
  std::lock_guard g(spare_mu_);
  if (spare_ >= 0) return;
  const int fresh = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fresh < 0) return;  // the rebind tries again itself
  (void)configure(fresh, options_);
  spare_ = fresh;
}

std::expected<SocketAddr, std::error_code> Udp::rebind_owing_wake(OwedWake& owed) {
  int fresh = -1;
  {
    std::lock_guard g(spare_mu_);
    fresh = std::exchange(spare_, -1);
  }
  if (fresh < 0) {
    fresh = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fresh < 0) return std::unexpected(last_error());
    (void)configure(fresh, options_);
  }
  const SocketAddr was = local_addr();
  // The descriptor number comes to name the fresh socket, for the receiver and every sender at once; the old
  // socket closes with it, which frees its port.
  if (::dup2(fresh, fd_) < 0) {
    const auto ec = last_error();
    ::close(fresh);
    return std::unexpected(ec);
  }
  ::close(fresh);
  // A receive wait registered on the old socket would never be woken: it is cancelled and starts again, once the
  // caller gives `owed`. The count goes up as the rebind ends, whatever `owed` waits for, so that a receiver about
  // to wait sees the change and does not wait on the old socket. The cancellation runs later on the receiver's
  // executor, by when the receiver may be waiting on this socket or a newer one already: it ends only a wait that
  // began before this rebind.
  struct WakeReceiver {
    Udp* self;
    OwedWake& owed;
    ~WakeReceiver() {
      const std::uint64_t now = self->rebinds_.fetch_add(1, std::memory_order_acq_rel) + 1;
      owed = OwedWake([w = self->wait_, now] {
        std::lock_guard g(w->mu);
        if (w->waiter && w->generation < now)
          asio::post(*w->executor, [w, now] {
            std::lock_guard l(w->mu);
            if (w->waiter && w->generation < now) w->waiter->cancel();
          });
      });
    }
  } wake{this, owed};
  sockaddr_in6 want = to_sockaddr(was);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&want), sizeof want) < 0) {
    // The port went to someone else meanwhile (or a send bound the socket already): any port at the address.
    want.sin6_port = 0;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&want), sizeof want) < 0 && errno != EINVAL)
      return std::unexpected(last_error());
  }
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) < 0) return std::unexpected(last_error());
  std::lock_guard g(local_mu_);
  local_ = from_sockaddr(bound);
  return local_;
}

bool kernel_has_udp_gso() {
  static const bool has = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = set_int(fd, SOL_UDP, UDP_SEGMENT, 1200) == 0;
    ::close(fd);
    return ok;
  }();
  return has;
}

SocketAddr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  s.port = port;
  return s;
}

std::expected<std::unique_ptr<UdpSocket>, std::error_code> open_udp(const SocketAddr& addr, const UdpOptions& options) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  const UdpFeatures features = configure(fd, options);
  const sockaddr_in6 local = to_sockaddr(addr);
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return std::make_unique<Udp>(fd, from_sockaddr(bound), options, features);
}

std::expected<std::unique_ptr<DatagramSocket>, std::error_code> bind_udp(const SocketAddr& addr) {
  auto s = open_udp(addr);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<DatagramSocket>(std::move(*s));
}

}  // namespace pemu::quic
