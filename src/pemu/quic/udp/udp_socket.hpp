// The plain UDP socket: batched receive and send (recvmmsg/sendmmsg), UDP GSO and GRO where the kernel has them,
// socket buffers of several MiB, and each received datagram's destination address and ECN bits.
#pragma once

#include "pemu/quic/udp/datagram_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace pemu::quic {

struct UdpOptions {
  // Asked for SO_RCVBUF and SO_SNDBUF; beyond the system's cap where the process may (SO_*BUFFORCE).
  int buffer_bytes = 8 << 20;
  bool gso = true;  // send segmented transmits with UDP_SEGMENT when the kernel has it
  bool gro = true;  // receive coalesced datagrams (UDP_GRO) when the kernel has it
  // Larger received datagrams are dropped (and counted in oversized()), never delivered cut short.
  std::size_t max_datagram = 4096;
  // What max_payload() says; max_payload_to(to) is less where the route's MTU is (never below kMinPathPayload).
  std::size_t payload = kEthernetPayload;
};

// What the kernel granted.
struct UdpFeatures {
  bool gso = false;
  bool gro = false;
  int recv_buffer = 0;  // bytes, as SO_RCVBUF reads back (Linux reports twice the usable size)
  int send_buffer = 0;
};

// The wake-up of a receiver left parked on the socket a rebind replaced: given by wake(), or when the object goes
// or takes another one. Empty: nothing owed.
class OwedWake {
 public:
  OwedWake() = default;
  explicit OwedWake(std::move_only_function<void()> wake) : wake_(std::move(wake)) {}
  OwedWake(OwedWake&& o) noexcept : wake_(std::exchange(o.wake_, nullptr)) {}
  OwedWake& operator=(OwedWake&& o) noexcept {
    if (this != &o) {
      wake();
      wake_ = std::exchange(o.wake_, nullptr);
    }
    return *this;
  }
  ~OwedWake() { wake(); }
  void wake() {
    if (auto w = std::exchange(wake_, nullptr)) w();
  }

 private:
  std::move_only_function<void()> wake_;
};

class UdpSocket : public DatagramSocket {
 public:
  virtual UdpFeatures features() const = 0;
  // Received datagrams dropped for being larger than max_datagram.
  virtual std::uint64_t oversized() const = 0;
  // The descriptor, for socket options of the layer above; it stays owned by this socket.
  virtual int native_handle() const = 0;
  // Puts a fresh operating-system socket in place of this one (same descriptor number, same options), bound to
  // the same address and port when it is free (else any port at that address); gives the new local address.
  // Senders and the receiver carry on with the new socket; a receive wait on the old one is woken.
  virtual std::expected<SocketAddr, std::error_code> rebind() {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  // As rebind(), except that a receive wait on the old socket is woken only through `owed`, when the caller gives
  // it: waking the receiver's thread costs the caller time that more urgent work after a rebind need not wait
  // for. Until then the receiver reads nothing (datagrams wait in the new socket).
  virtual std::expected<SocketAddr, std::error_code> rebind_owing_wake(OwedWake& owed) {
    (void)owed;
    return rebind();
  }
  // Makes the operating-system socket the next rebind puts in place (created, with this socket's options), so
  // that the rebind itself is short: call it when nobody waits. A rebind without one makes its own.
  virtual void prepare_rebind() {}
};

std::expected<std::unique_ptr<UdpSocket>, std::error_code> open_udp(const SocketAddr& addr,
                                                                    const UdpOptions& options = {});

// Whether this kernel takes UDP_SEGMENT (asked once per process).
bool kernel_has_udp_gso();

}  // namespace pemu::quic
