// Endpoints in the network-namespace rig: threads and run times inside a namespace, bounded waits, the paths of a
// connection as its watcher shows them, and the one service the namespace tests and benches talk to (per stream an
// echo, or a hash of a bulk transfer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "base/testing/eventually.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"

namespace pemu::testing::netns {

using base::testing::eventually;

// Moves the calling thread into namespace `ns` (its full name); false when it cannot.
bool enter(const std::string& ns);

// Runs `f` on a thread of its own inside namespace `ns` (sockets and threads it makes stay there); false when it
// cannot enter.
template <class F>
bool in_namespace(const std::string& ns, F f) {
  bool entered = false;
  std::thread t([&] {
    entered = enter(ns);
    if (entered) f();
  });
  t.join();
  return entered;
}

// A run time whose threads live in namespace `ns`; null when it cannot enter.
std::unique_ptr<base::async::Runtime> runtime_in(const std::string& ns, int threads = 2);

// `cmd` run in namespace `ns` through a shell; its standard output.
std::string output(const std::string& ns, const std::string& cmd);

namespace rm = pemu::socket::remote_map;

// "selected=<id> paths=[ <id>:<remote> ... ]", for checks and failure messages.
std::string describe(const rm::PathSnapshot& s);
const rm::PathData* selected(const rm::PathSnapshot& s);
// The same paths (ids and remotes) and the same selection.
bool same_paths(const rm::PathSnapshot& x, const rm::PathSnapshot& y);

// The service side: the connection last accepted (for its path watcher).
struct Served {
  std::mutex mu;
  std::optional<Connection> conn;
  std::optional<Connection> get() {
    std::lock_guard l(mu);
    return conn;
  }
};

// Per stream, a first byte says what to do: 'E' echoes until the stream ends; 'X' reads to the end and answers with
// the BLAKE3 hash of what it read.
class EchoHashHandler final : public ProtocolHandler {
 public:
  explicit EchoHashHandler(std::shared_ptr<Served> served) : served_(std::move(served)) {}
  std::string debug() const override { return "EchoHashHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;

 private:
  std::shared_ptr<Served> served_;
};

// One echo of `n` bytes on a new stream; empty when it went through intact, otherwise what failed.
asio::awaitable<std::string> echo(Connection c, std::size_t n);

// A bulk transfer to the service: `bytes` of a fixed pseudo-random sequence on one stream in 64 KiB writes, then the
// service's hash of what it read. Written by the transfer's task: the test reads `error`, `sent` and `received` once
// `done` is set.
struct Transfer {
  std::uint64_t bytes = 256ull << 20;
  std::function<void()> after_first_write;  // optional; called once, on the transfer's task, then dropped
  // While `hold` is set, the transfer waits once `hold_at` bytes are written (0: never), for the test to move the
  // paths meanwhile.
  std::uint64_t hold_at = 0;
  std::atomic<bool> hold{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> done{false};
  std::string error;  // empty when every step went through
  base::crypto::blake3::Hash sent{};
  base::crypto::blake3::Hash received{};
};
asio::awaitable<void> transfer(Connection c, Transfer& t);

}  // namespace pemu::testing::netns
