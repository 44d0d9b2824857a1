/*
 * Joins two ends through bounded channels held in shared State objects. A sender taken from one
 * end carries that end's address and a weak reference to the other's State, so a send goes
 * straight into the other end's queue, and that end's recv drains it. Once a State is gone, sends
 * toward it report host_unreachable. Failures are switched on by atomic flags in State, which recv
 * reads around its wait.
 */
#include "pemu/testing/custom_pair.hpp"

#include "base/async/channel.hpp"

namespace pemu::testing {

struct CustomEnd::State {
  pemu_base::CustomAddr addr;
  base::async::Sender<socket::CustomDatagram> tx;  // into this end's queue
  base::async::Receiver<socket::CustomDatagram> rx;
  // Weak because each State points at the other: two shared pointers would keep both alive for
  // good.
  std::weak_ptr<State> peer;
  std::atomic<std::size_t> recv_calls{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> throws{false};
};

namespace {

class PairSender final : public socket::CustomSender {
 public:
  PairSender(pemu_base::CustomAddr self, std::weak_ptr<CustomEnd::State> peer)
      : self_(std::move(self)), peer_(std::move(peer)) {}
  bool is_valid_send_addr(const pemu_base::CustomAddr& to) const override {
    auto p = peer_.lock();
    return p && p->addr == to;
  }
  std::expected<void, std::error_code> send(const pemu_base::CustomAddr& to, const std::optional<pemu_base::CustomAddr>&,
                                            std::span<const std::uint8_t> data, std::size_t segment,
                                            std::uint8_t ecn) override {
    auto p = peer_.lock();
    if (!p || !(p->addr == to)) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    // A segment of 0 makes the whole payload one datagram. With 2500 bytes and a segment of 1000
    // the loop queues 1000, 1000 and 500; an empty payload queues nothing and succeeds.
    const std::size_t step = segment ? segment : data.size();
    for (std::size_t off = 0; off < data.size(); off += step) {
      const auto part = data.subspan(off, std::min(step, data.size() - off));
      auto r = p->tx.try_send(socket::CustomDatagram{self_, std::nullopt, {part.begin(), part.end()}, ecn});
      // Segments queued before the refusal stay queued, so sending the whole payload again repeats
      // them.
      if (!r) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return {};
  }

 private:
  pemu_base::CustomAddr self_;
  std::weak_ptr<CustomEnd::State> peer_;
};

pemu_base::CustomAddr make_addr(std::uint64_t id, std::uint8_t side) {
  const std::uint8_t b[1] = {side};
  return pemu_base::CustomAddr{id, pemu_base::CustomAddrBytes::copy_from_slice(b)};
}

}  // namespace

std::pair<std::shared_ptr<CustomEnd>, std::shared_ptr<CustomEnd>> custom_pair(std::uint64_t id, std::size_t queue) {
  auto a = std::make_shared<CustomEnd::State>();
  auto b = std::make_shared<CustomEnd::State>();
  a->addr = make_addr(id, 1);
  b->addr = make_addr(id, 2);
  for (auto* s : {a.get(), b.get()}) {
    auto [tx, rx] = base::async::channel<socket::CustomDatagram>(queue);
    s->tx = std::move(tx);
    s->rx = std::move(rx);
  }
  a->peer = b;
  b->peer = a;
  return {std::make_shared<CustomEnd>(a), std::make_shared<CustomEnd>(b)};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> CustomEnd::recv(std::vector<socket::CustomDatagram>& out,
                                                                             std::size_t max) {
  // Counted before the failure check, so a receive that is refused at once counts too.
  s_->recv_calls.fetch_add(1);
  if (s_->failed.load()) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  auto first = co_await s_->rx.recv();
  // The flags are read again after the wait because setting them wakes nobody: a receive already
  // waiting notices at its next datagram, which is then taken from the queue but not returned.
  if (s_->throws.load()) throw asio::system_error(asio::error::operation_aborted);
  if (!first || s_->failed.load()) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  out.push_back(std::move(*first));
  std::size_t n = 1;
  // Only the first datagram is waited for; the rest are what the queue already holds, up to max in
  // all.
  while (n < max) {
    auto more = s_->rx.try_recv();
    if (!more) break;
    out.push_back(std::move(*more));
    ++n;
  }
  co_return n;
}

std::vector<pemu_base::CustomAddr> CustomEnd::local_addrs() const { return {s_->addr}; }
std::shared_ptr<socket::CustomSender> CustomEnd::sender() { return std::make_shared<PairSender>(s_->addr, s_->peer); }
pemu_base::CustomAddr CustomEnd::addr() const { return s_->addr; }
// Uses this end's own tx, so neither the peer nor its address is involved. False means the queue
// did not take the datagram.
bool CustomEnd::inject(const pemu_base::CustomAddr& from, std::vector<std::uint8_t> data) {
  return s_->tx.try_send(socket::CustomDatagram{from, std::nullopt, std::move(data), 0}).has_value();
}
std::size_t CustomEnd::recv_calls() const { return s_->recv_calls.load(); }
void CustomEnd::fail() { s_->failed.store(true); }
void CustomEnd::throw_on_receive() { s_->throws.store(true); }

}  // namespace pemu::testing
