// A dual-stack UDP socket as a DatagramSocket: non-blocking sends, receives awaited on the caller's executor.
#include "pemu/quic/udp/datagram_socket.hpp"

#include <asio/redirect_error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace pemu::quic {

namespace {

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

class UdpSocket final : public DatagramSocket {
 public:
  UdpSocket(int fd, SocketAddr local) : fd_(fd), local_(local) {}
  ~UdpSocket() override { ::close(fd_); }

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    // The readiness wait uses a descriptor object of the receiving task alone; it never owns (closes) the socket.
    // (No co_await inside the initialiser: g++ 12 destroys such temporaries twice.)
    const auto executor = co_await asio::this_coro::executor;
    struct Borrowed {
      asio::posix::stream_descriptor d;
      ~Borrowed() { d.release(); }
    } b{asio::posix::stream_descriptor(executor, fd_)};
    auto& wait = b.d;
    std::size_t got = 0;
    while (got == 0) {
      std::error_code ec;
      co_await wait.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(ec);
      while (got < max) {
        std::array<std::uint8_t, 65536> buf;
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        out.push_back(Datagram{from_sockaddr(from), local_, {buf.begin(), buf.begin() + n}});
        ++got;
      }
    }
    co_return got;
  }

  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    const sockaddr_in6 dst = to_sockaddr(to);
    if (::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) <
        0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
  }

  SocketAddr local_addr() const override { return local_; }

 private:
  int fd_;
  SocketAddr local_;
};

}  // namespace

SocketAddr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  s.port = port;
  return s;
}

std::expected<std::unique_ptr<DatagramSocket>, std::error_code> bind_udp(const SocketAddr& addr) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  const sockaddr_in6 local = to_sockaddr(addr);
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
    const auto ec = std::error_code(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return std::make_unique<UdpSocket>(fd, from_sockaddr(bound));
}

}  // namespace pemu::quic
