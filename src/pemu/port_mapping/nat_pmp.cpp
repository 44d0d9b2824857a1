// NAT-PMP through libnatpmp: requests to the gateway of the default route, each answer awaited with the
// protocol's retries (250 ms doubling) within a bound of our own; the public address, a UDP mapping with its
// granted lifetime, and its removal (lifetime 0).
#include "pemu/port_mapping/service.hpp"

#include "base/log.hpp"

#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace pemu::port_mapping {

namespace {

// Turns a map or unmap call into blocking request-and-answer exchanges with the gateway. A call
// takes the back end's mutex, opens a fresh Session and passes the result of each send to
// answer(), which polls the socket and lets libnatpmp resend until a reply, an error or the time
// bound. Mapping needs two exchanges, address first and port second; removal needs one. Only the
// mutex lives on between calls, so a removal relies on the Mapping it is given.
const auto& logger() {
  static const auto log = base::log::logger("pemu::port_mapping::nat_pmp");
  return log;
}

// How long one request may take with its retries (tries at 0, 250, 750 and 1,750 ms).
constexpr auto kRequestBound = std::chrono::seconds(2);

std::string natpmp_text(int code) { return "NAT-PMP error " + std::to_string(code); }

// An open libnatpmp handle, closed when it goes.
class Session {
 public:
  Session() { rc_ = initnatpmp(&n_, 0, 0); }
  ~Session() {
    if (rc_ >= 0) closenatpmp(&n_);
  }
  // A copy would close the same socket a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<void, PortMappingError> opened() const {
    if (rc_ >= 0) return {};
    return std::unexpected(PortMappingError(PortMappingError::NoGateway, base::AnyError(natpmp_text(rc_))));
  }

  // Waits for the answer to the request just sent, retrying as the protocol says, at most kRequestBound.
  std::expected<natpmpresp_t, PortMappingError> answer(int sent) {
    // The send has already run as the caller's argument; a negative result means there is no
    // answer to wait for.
    if (sent < 0) return std::unexpected(PortMappingError(PortMappingError::Failed, base::AnyError(natpmp_text(sent))));
    const auto deadline = std::chrono::steady_clock::now() + kRequestBound;
    for (;;) {
      timeval tv{};
      if (getnatpmprequesttimeout(&n_, &tv) < 0) {
        return std::unexpected(PortMappingError(PortMappingError::Failed, base::AnyError("no request pending")));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::unexpected(PortMappingError(PortMappingError::TimedOut));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const long retry_ms = static_cast<long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
      // The wait ends at the next resend or at the deadline, whichever is nearer: after the try at
      // 1,750 ms only 250 ms are left, though its own retry would be 2,000 ms away. The lower
      // limit of 0 matters because poll() takes a negative time-out as endless.
      pollfd p{n_.s, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::clamp<long>(retry_ms, 0, left)));
      natpmpresp_t resp{};
      // Called even when poll() ran out, since this call also does the resending; "try again"
      // leads back to the deadline check.
      const int rc = readnatpmpresponseorretry(&n_, &resp);
      if (rc == NATPMP_TRYAGAIN) continue;
      if (rc < 0) {
        // These four codes are the gateway's own refusals; every other negative code counts as
        // Failed.
        const auto kind = rc == NATPMP_ERR_NOTAUTHORIZED || rc == NATPMP_ERR_OUTOFRESOURCES ||
                                  rc == NATPMP_ERR_UNSUPPORTEDOPCODE || rc == NATPMP_ERR_NETWORKFAILURE
                              ? PortMappingError::Refused
                              : PortMappingError::Failed;
        return std::unexpected(PortMappingError(kind, base::AnyError(natpmp_text(rc))));
      }
      return resp;
    }
  }

  natpmp_t& handle() { return n_; }

 private:
  natpmp_t n_{};
  int rc_ = -1;
};

class NatPmpBackend final : public Backend {
 public:
  std::string_view name() const override { return "nat-pmp"; }

  std::expected<Mapping, PortMappingError> map(std::uint16_t local_port, std::uint16_t external_port) override {
    std::lock_guard l(mu_);
    // Opened anew for each call, so the default gateway is looked up again and a changed route is
    // noticed.
    Session s;
    if (auto ok = s.opened(); !ok) return std::unexpected(ok.error());
    auto address = s.answer(sendpublicaddressrequest(&s.handle()));
    if (!address) return std::unexpected(address.error());
    // The type is tested first because it tells which member of the `pnu` union is valid.
    if (address->type != NATPMP_RESPTYPE_PUBLICADDRESS || address->pnu.publicaddress.addr.s_addr == 0) {
      return std::unexpected(PortMappingError(PortMappingError::NoExternalAddress));
    }
    auto mapped = s.answer(sendnewportmappingrequest(&s.handle(), NATPMP_PROTOCOL_UDP, local_port,
                                                     external_port ? external_port : local_port, kLeaseSeconds));
    if (!mapped) return std::unexpected(mapped.error());
    const auto& nm = mapped->pnu.newportmapping;
    // A lifetime of 0 must not pass: in a Mapping a zero lease means permanent, and renew_after()
    // would wait 3,600 s on it.
    if (mapped->type != NATPMP_RESPTYPE_UDPPORTMAPPING || nm.privateport != local_port || nm.mappedpublicport == 0 ||
        nm.lifetime == 0) {
      return std::unexpected(PortMappingError(PortMappingError::Refused, base::AnyError("unexpected answer")));
    }
    std::array<std::uint8_t, 4> bytes{};
    // s_addr is in network order, so its bytes are already the address's octets from left to
    // right.
    std::memcpy(bytes.data(), &address->pnu.publicaddress.addr.s_addr, 4);
    Mapping m;
    m.external = pemu_base::SocketAddr::v4_of(bytes, nm.mappedpublicport);
    m.local_port = local_port;
    m.lease = std::chrono::seconds(nm.lifetime);
    return m;
  }

  void unmap(const Mapping& mapping) override {
    std::lock_guard l(mu_);
    Session s;
    if (!s.opened()) return;
    // The local port names the mapping to remove; public port and lifetime are both 0 in a
    // removal.
    auto done = s.answer(sendnewportmappingrequest(&s.handle(), NATPMP_PROTOCOL_UDP, mapping.local_port, 0, 0));
    if (!done) logger()->debug("removing the NAT-PMP mapping failed: {}", done.error().to_string());
  }

 private:
  // Held for a whole call. The service may give up on a call that still runs on its blocking
  // thread, and a later call then waits here.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Backend> make_nat_pmp_backend() { return std::make_shared<NatPmpBackend>(); }

}  // namespace pemu::port_mapping
