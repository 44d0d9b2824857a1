// bench-deps: pemu pemu_docs pemu_docs_testing bench_tls_peer
// Initial sync of a 10,000-entry document to an empty replica through the endpoint on loopback, between two
// processes (dial, handshake, reconciliation, every received entry's signatures checked and the entries stored;
// in-memory stores on each side) against the same entries, encoded, copied as one file over TLS 1.3 on TCP
// (handshake plus transfer at the measured rate): time, and bytes (UDP payload both ways, as the dialling process
// counts it, against the file's bytes: a floor of what TLS/TCP puts on the wire). Also the floor no sync can go
// below: verifying the entries' 20,000 signatures, on one thread and on the threads a received message uses.
//
// The program runs itself again as the serving process ("--serve"): it holds the document, prints its address
// and the file size on one line, and serves until its standard input ends.
#include "base/encoding.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/sync/validate_batch.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

#include "report.hpp"
#include "tls_tcp_peer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace pemu::docs;

namespace {

constexpr std::size_t kEntries = 10'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "docs_endpoint_sync_bench: %s\n", what);
    std::abort();
  }
}

class Serve final : public pemu::ProtocolHandler {
 public:
  explicit Serve(actor::SyncHandle h) : h_(std::move(h)) {}
  std::string debug() const override { return "Serve"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    auto op = net::handle_connection(h_, std::move(conn), testing::allow_all());
    (void)co_await std::move(op);
    co_return std::expected<void, pemu::AcceptError>{};
  }

 private:
  actor::SyncHandle h_;
};

pemu::Endpoint bind(base::async::Runtime& rt, std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  k.fill(seed);
  auto b = pemu::Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr(
      "127.0.0.1:0");
  check(b.has_value(), "builder");
  auto ep = pemu::Minimal{}.apply(std::move(*b)).bind(rt.handle());
  check(ep.has_value(), "bind");
  return std::move(*ep);
}

const NamespaceSecret& document_secret() {
  static const NamespaceSecret s = testing::namespace_from_seed(7);
  return s;
}

std::vector<SignedEntry> document() {
  const Author author = testing::author_from_seed(1);
  std::vector<SignedEntry> entries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string k = "a/" + std::to_string(1'000'000 + i);
    entries.push_back(testing::make_entry(document_secret(), author, k, 1'000 + i, k));
  }
  return entries;
}

void open_document(testing::ActorHarness& h) {
  auto ns = h.run(h.handle().import_namespace(
      Capability(NamespaceSecret::from_bytes(document_secret().to_bytes().bytes()))));
  check(ns.has_value(), "import");
  actor::OpenOpts o;
  o.sync = true;
  check(h.run(h.handle().open(*ns, std::move(o))).has_value(), "open");
}

std::string addr_hex(const pemu_base::EndpointAddr& a) {
  std::vector<std::uint8_t> b;
  base::codec::Writer w(b);
  a.encode(w);
  return base::to_hex(b);
}

// The serving process: the document, its endpoint and router, until standard input ends.
int serve() {
  const std::vector<SignedEntry> entries = document();
  std::vector<std::uint8_t> file;
  base::codec::Writer w(file);
  for (const auto& e : entries) e.encode(w);

  testing::ActorHarness a;
  open_document(a);
  a.run([](actor::SyncHandle s, const std::vector<SignedEntry>& es) -> asio::awaitable<void> {
    for (const auto& e : es) {
      auto inserting = s.insert_remote(e.namespace_id(), e, sync::PeerId{9}, ContentStatus::Complete);
      auto r = co_await std::move(inserting);
      check(r.has_value(), "insert");
    }
  }(a.handle(), entries));
  pemu::Endpoint ep = bind(*a.rt, 1);
  pemu::Router router = pemu::Router::builder(ep)
                            .accept(pemu::quic::alpn_bytes(net::kAlpn), std::make_shared<Serve>(a.handle()))
                            .spawn(a.rt->handle());
  std::printf("%s %zu\n", addr_hex(ep.addr()).c_str(), file.size());
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  check(a.run(router.shutdown()).has_value(), "router");
  return 0;
}

// The serving process as seen from the dialling one.
class Server {
 public:
  Server() {
    int in[2], out[2];
    check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipes");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe", flag = "--serve";
    char* argv[] = {self.data(), flag.data(), nullptr};
    check(::posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, environ) == 0, "spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "serving process failed");
  }
  // Its first line: address and file size.
  std::pair<pemu_base::EndpointAddr, std::uint64_t> hello() {
    std::string line;
    char ch;
    while (::read(from_, &ch, 1) == 1 && ch != '\n') line += ch;
    std::istringstream in(line);
    std::string hex;
    std::uint64_t file_bytes = 0;
    in >> hex >> file_bytes;
    auto bytes = base::from_hex(hex);
    check(bytes.has_value(), "address line");
    base::codec::Reader r(*bytes);
    auto addr = pemu_base::EndpointAddr::decode(r);
    check(addr.has_value(), "address");
    return {*addr, file_bytes};
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

struct Figures {
  double seconds = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t file_bytes = 0;
};

Figures sync_once() {
  Server server;
  const auto [peer, file_bytes] = server.hello();
  testing::ActorHarness b;
  open_document(b);
  pemu::Endpoint eb = bind(*b.rt, 2);
  pemu::EndpointDialer dialer(eb);
  const auto t0 = Clock::now();
  auto r = b.run(net::connect_and_sync(dialer, b.handle(), document_secret().id(), peer));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  check(r.has_value(), "sync");
  check(r->outcome.entries_received == kEntries, "all entries");
  Figures f{s, eb.metrics().bytes_sent + eb.metrics().bytes_received, file_bytes};
  b.run(eb.close());
  return f;
}

// Seconds to validate every entry of the document as a received message is validated: on one thread, and on
// the threads a message of that size uses.
std::pair<double, double> verification_floor(unsigned* threads) {
  const std::vector<SignedEntry> entries = document();
  std::vector<std::pair<SignedEntry, ContentStatus>> received;
  for (const auto& e : entries) received.emplace_back(e, ContentStatus::Complete);
  std::vector<const std::pair<SignedEntry, ContentStatus>*> ptrs;
  for (const auto& e : received) ptrs.push_back(&e);
  const auto now = system_time_now();
  check(now.has_value(), "clock");
  auto timed = [&](unsigned max_threads) {
    UncachedKeys keys;
    const auto t0 = Clock::now();
    const auto verdicts = sync::validate_entries(*now, keys, document_secret().id(), ptrs, sync::PeerId{}, max_threads);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto v : verdicts) check(v != 0, "valid entries");
    return s;
  };
  *threads = sync::validation_threads(ptrs.size());
  return {timed(1), timed(0)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
  const Figures ours = sync_once();
  const auto hs = bench::peers::tls_tcp_handshakes(50);
  check(hs.has_value(), "tls handshakes");
  const auto tp = bench::peers::tls_tcp_throughput(std::max<std::uint64_t>(ours.file_bytes, 64 << 20));
  check(tp.has_value(), "tls throughput");
  const double peer_s = hs->median_us / 1e6 + static_cast<double>(ours.file_bytes) / (tp->mb_per_s * 1e6);
  unsigned threads = 0;
  const auto [one, many] = verification_floor(&threads);
  std::printf("initial sync of %zu entries between two processes: %.3f s, %llu bytes on the wire; one file of %llu "
              "bytes over TLS 1.3/TCP: %.4f s (%.0f MB/s, handshake %.0f us); validating the entries: %.3f s on one "
              "thread, %.3f s on %u\n",
              kEntries, ours.seconds, static_cast<unsigned long long>(ours.wire_bytes),
              static_cast<unsigned long long>(ours.file_bytes), peer_s, tp->mb_per_s, hs->median_us, one, many,
              threads);
  bench::record("docs initial sync of 10,000 entries, time", "s", ours.seconds, "one file over TLS 1.3/TCP", peer_s,
                bench::Better::Lower);
  bench::record("docs initial sync of 10,000 entries, bytes", "B", static_cast<double>(ours.wire_bytes),
                "one file over TLS 1.3/TCP (file bytes)", static_cast<double>(ours.file_bytes), bench::Better::Lower);
  const std::string on_threads = "validating its entries (20,000 signatures) on " + std::to_string(threads) + " threads";
  bench::record("docs initial sync of 10,000 entries, time against its floor", "s", ours.seconds, on_threads, many,
                bench::Better::Lower);
  bench::record("docs initial sync of 10,000 entries, time against one thread's checks", "s", ours.seconds,
                "validating its entries (20,000 signatures) on one thread", one, bench::Better::Lower);
  return 0;
}
