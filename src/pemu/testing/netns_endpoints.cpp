/*
 * Puts threads and run times into a named network namespace, renders and compares path snapshots,
 * and implements both ends of a small stream protocol. The client coroutines echo and transfer
 * open a bidirectional stream and send a mode byte first; EchoHashHandler::accept reads that byte
 * and then echoes or hashes the rest. While it serves a connection, the handler publishes it in
 * the shared Served under its mutex. A transfer reports through the caller's Transfer, where done
 * is stored last so that the plain fields can be read once it is seen set.
 */
#include "pemu/testing/netns_endpoints.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"

namespace pemu::testing::netns {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kHoldPoll = std::chrono::milliseconds(5);
}  // namespace

bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread, and the thread stays in the namespace after the
  // descriptor is closed.
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

std::unique_ptr<base::async::Runtime> runtime_in(const std::string& ns, int threads) {
  // Stays null when the namespace cannot be entered, as the lambda is then skipped. The run time
  // is made inside the lambda because new threads inherit the namespace of the thread that creates
  // them.
  std::unique_ptr<base::async::Runtime> rt;
  (void)in_namespace(ns, [&] { rt = base::async::testing::make_runtime(threads); });
  return rt;
}

std::string output(const std::string& ns, const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("ip netns exec " + ns + " " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string describe(const rm::PathSnapshot& s) {
  std::ostringstream o;
  o << "selected=" << (s.selected ? std::to_string(*s.selected) : std::string("none")) << " paths=[";
  for (const auto& p : s.paths) o << " " << p.id << ":" << p.remote.debug();
  o << " ]" << (s.closed ? " closed" : "");
  return o.str();
}

// The result points into s.paths, so it is valid only as long as the snapshot is. Null also when
// the selected id is not among the paths.
const rm::PathData* selected(const rm::PathSnapshot& s) {
  if (!s.selected) return nullptr;
  for (const auto& p : s.paths)
    if (p.id == *s.selected) return &p;
  return nullptr;
}

bool same_paths(const rm::PathSnapshot& x, const rm::PathSnapshot& y) {
  // Equal sizes are checked first so that indexing y.paths below stays in range. The comparison is
  // by position: the same paths in another order count as different.
  if (x.selected != y.selected || x.paths.size() != y.paths.size()) return false;
  for (std::size_t i = 0; i < x.paths.size(); ++i)
    if (x.paths[i].id != y.paths[i].id || !(x.paths[i].remote == y.paths[i].remote)) return false;
  return true;
}

asio::awaitable<std::expected<void, AcceptError>> EchoHashHandler::accept(Connection conn) const {
  {
    std::lock_guard l(served_->mu);
    served_->conn = conn;
  }
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    // Streams are served one after another: the next is accepted only once the current one has
    // ended.
    auto s = co_await conn.accept_bi();
    if (!s) break;
    std::uint8_t mode = 0;
    if (!co_await s->recv.read_exact(std::span(&mode, 1))) continue;
    base::crypto::blake3::Hasher h;
    for (;;) {
      auto n = co_await s->recv.read(buf);
      // A read error and the end of the stream (an empty optional) both end the loop.
      if (!n || !*n) break;
      if (mode == 'E') {
        if (!co_await s->send.write_all(std::span(buf.data(), **n))) break;
      } else {
        h.update(std::span(buf.data(), **n));
      }
    }
    if (mode == 'X') {
      const auto hash = h.finalize();
      (void)co_await s->send.write_all(hash);
    }
    (void)s->send.finish();
  }
  {
    std::lock_guard l(served_->mu);
    served_->conn.reset();
  }
  co_return std::expected<void, AcceptError>{};
}

asio::awaitable<std::string> echo(Connection c, std::size_t n) {
  auto s = co_await c.open_bi();
  if (!s) co_return "open_bi";
  // One extra byte in front carries the mode: for n = 3, out is 'E', 7, 14, 21 and in has to come
  // back as 7, 14, 21.
  std::vector<std::uint8_t> out(n + 1), in(n);
  out[0] = 'E';
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  if (!co_await s->send.write_all(out)) co_return "write";
  if (!co_await s->recv.read_exact(in)) co_return "read";
  if (!std::equal(in.begin(), in.end(), out.begin() + 1)) co_return "the echo differs";
  (void)s->send.finish();
  (void)co_await s->recv.read_to_end(0);
  co_return "";
}

namespace {

asio::awaitable<void> transfer_steps(Connection c, Transfer& t) {
  auto s = co_await c.open_bi();
  if (!s) {
    t.error = "open_bi";
    co_return;
  }
  const std::uint8_t mode = 'X';
  if (!co_await s->send.write_all(std::span(&mode, 1))) {
    t.error = "write mode";
    co_return;
  }
  base::crypto::blake3::Hasher h;
  std::vector<std::uint8_t> chunk(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Only whole chunks are sent, so a size that is no multiple of 65536 is rounded up: 100000 bytes
  // go out as two chunks, 131072 bytes.
  for (std::uint64_t sent = 0; sent < t.bytes; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      // An xorshift step: a nonzero state never becomes zero, and the fixed start value makes each
      // run send the same bytes.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    h.update(chunk);
    if (!co_await s->send.write_all(chunk)) {
      t.error = "write failed after " + std::to_string(sent) + " bytes";
      co_return;
    }
    if (sent == 0 && t.after_first_write) {
      t.after_first_write();
      t.after_first_write = nullptr;  // nothing it holds outlives its one call
    }
    t.written.store(sent + chunk.size());
    // Tested for equality after each chunk, so hold_at takes effect only at a multiple of 65536
    // that the transfer reaches. The sum is never 0 here, which is why 0 means no hold.
    if (sent + chunk.size() == t.hold_at)
      while (t.hold.load()) co_await base::async::steady_clock().sleep_until(base::async::steady_clock().now() + kHoldPoll);
  }
  t.sent = h.finalize();
  // Ending the send side is what lets the handler leave its read loop and answer with the hash.
  if (!s->send.finish()) {
    t.error = "finish";
    co_return;
  }
  if (!co_await s->recv.read_exact(t.received)) t.error = "no hash from the server";
}

}  // namespace

asio::awaitable<void> transfer(Connection c, Transfer& t) {
  co_await transfer_steps(std::move(c), t);
  // Set here and not in transfer_steps, so that its early returns on error also end with done set,
  // after error is written.
  t.done.store(true);
}

}  // namespace pemu::testing::netns
