// Running a list of connection hooks.
#include "pemu/endpoint/hooks.hpp"

namespace pemu {

// Asks the installed hooks one at a time, awaiting each before the next, so a slow hook delays
// that dial or connection; an empty list accepts.
std::string EndpointHooksList::debug() const {
  std::string out = "EndpointHooksList { inner: [";
  for (std::size_t i = 0; i < inner_.size(); ++i) out += (i ? ", " : "") + inner_[i]->debug();
  return out + "] }";
}

asio::awaitable<BeforeConnectOutcome> EndpointHooksList::before_connect(const pemu_base::EndpointAddr& remote,
                                                                        std::span<const std::uint8_t> alpn) const {
  for (const auto& hook : inner_) {
    const BeforeConnectOutcome o = co_await hook->before_connect(remote, alpn);
    if (o == BeforeConnectOutcome::Reject) co_return o;
  }
  co_return BeforeConnectOutcome::Accept;
}

asio::awaitable<AfterHandshakeOutcome> EndpointHooksList::after_handshake(const Connection& conn) const {
  for (const auto& hook : inner_) {
    AfterHandshakeOutcome o = co_await hook->after_handshake(conn);
    // The whole outcome is passed on, because its code and reason are what the peer is sent: a
    // reject with 7 must not become a bare refusal.
    if (o.rejected) co_return o;
  }
  co_return AfterHandshakeOutcome::accept();
}

}  // namespace pemu
