// Two custom transports joined in process: what one end sends to the other's address arrives there with the
// sender's address as its source. Each end holds a bounded queue (a full one refuses sends with
// resource_unavailable_try_again) and can be made to fail its receives.
#pragma once

#include "pemu/socket/custom_transport.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace pemu::testing {

class CustomEnd;

// Ends with addresses {id, [side]} for side 1 and 2.
std::pair<std::shared_ptr<CustomEnd>, std::shared_ptr<CustomEnd>> custom_pair(std::uint64_t id,
                                                                              std::size_t queue = 64);

class CustomEnd final : public socket::CustomTransport {
 public:
  struct State;
  explicit CustomEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<socket::CustomDatagram>& out,
                                                                    std::size_t max) override;
  std::vector<pemu_base::CustomAddr> local_addrs() const override;
  std::shared_ptr<socket::CustomSender> sender() override;
  std::size_t max_transmit_segments() const override { return 1; }

  pemu_base::CustomAddr addr() const;
  // Puts a datagram in this end's queue as though `from` had sent it.
  bool inject(const pemu_base::CustomAddr& from, std::vector<std::uint8_t> data);
  // Receive calls begun so far (the socket's receive task calls again once it has queued what it got).
  std::size_t recv_calls() const;
  // From now on receives fail.
  void fail();
  // From now on receives throw, as a wait does in a task that is being aborted.
  void throw_on_receive();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pemu::testing
