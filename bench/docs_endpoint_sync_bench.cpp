// bench-deps: pemu pemu_docs pemu_docs_testing bench_tls_peer
// Initial sync of a 10,000-entry document to an empty replica through the endpoint on loopback (dial, handshake,
// reconciliation; each side with its own endpoint, UDP socket and store thread, in one process) against the same
// entries, encoded, copied as one file over TLS 1.3 on TCP (handshake plus transfer at the measured rate): time,
// and bytes (UDP payload both ways against the file's bytes, a floor of what TLS/TCP puts on the wire).
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

#include "report.hpp"
#include "tls_tcp_peer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

struct Figures {
  double seconds = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t file_bytes = 0;
};

Figures sync_once() {
  const NamespaceSecret secret = testing::namespace_from_seed(7);
  const Author author = testing::author_from_seed(1);
  std::vector<SignedEntry> entries;
  std::vector<std::uint8_t> file;
  base::codec::Writer w(file);
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string k = "a/" + std::to_string(1'000'000 + i);
    entries.push_back(testing::make_entry(secret, author, k, 1'000 + i, k));
    entries.back().encode(w);
  }
  testing::ActorHarness a, b;
  for (auto* h : {&a, &b}) {
    auto ns = h->run(h->handle().import_namespace(Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes()))));
    check(ns.has_value(), "import");
    actor::OpenOpts o;
    o.sync = true;
    check(h->run(h->handle().open(*ns, std::move(o))).has_value(), "open");
  }
  a.run([](actor::SyncHandle s, std::vector<SignedEntry> es) -> asio::awaitable<void> {
    for (auto& e : es) {
      auto inserting = s.insert_remote(e.namespace_id(), e, sync::PeerId{9}, ContentStatus::Complete);
      auto r = co_await std::move(inserting);
      check(r.has_value(), "insert");
    }
  }(a.handle(), entries));
  auto& rt = *a.rt;
  pemu::Endpoint ea = bind(rt, 1), eb = bind(rt, 2);
  pemu::Router router = pemu::Router::builder(ea)
                            .accept(pemu::quic::alpn_bytes(net::kAlpn), std::make_shared<Serve>(a.handle()))
                            .spawn(rt.handle());
  pemu::EndpointDialer dialer(eb);
  const auto t0 = Clock::now();
  auto r = rt.block_on(net::connect_and_sync(dialer, b.handle(), secret.id(), ea.addr()));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  check(r.has_value(), "sync");
  check(r->outcome.entries_received == kEntries, "all entries");
  Figures f{s, eb.metrics().bytes_sent + ea.metrics().bytes_sent, file.size()};
  check(rt.block_on(router.shutdown()).has_value(), "router");
  rt.block_on(eb.close());
  return f;
}

}  // namespace

int main() {
  const Figures ours = sync_once();
  const auto hs = bench::peers::tls_tcp_handshakes(50);
  check(hs.has_value(), "tls handshakes");
  const auto tp = bench::peers::tls_tcp_throughput(std::max<std::uint64_t>(ours.file_bytes, 64 << 20));
  check(tp.has_value(), "tls throughput");
  const double peer_s = hs->median_us / 1e6 + static_cast<double>(ours.file_bytes) / (tp->mb_per_s * 1e6);
  std::printf("initial sync of %zu entries: %.3f s, %llu bytes on the wire; one file of %llu bytes over TLS 1.3/TCP: "
              "%.4f s (%.0f MB/s, handshake %.0f us)\n",
              kEntries, ours.seconds, static_cast<unsigned long long>(ours.wire_bytes),
              static_cast<unsigned long long>(ours.file_bytes), peer_s, tp->mb_per_s, hs->median_us);
  bench::record("docs initial sync of 10,000 entries, time", "s", ours.seconds, "one file over TLS 1.3/TCP", peer_s,
                bench::Better::Lower);
  bench::record("docs initial sync of 10,000 entries, bytes", "B", static_cast<double>(ours.wire_bytes),
                "one file over TLS 1.3/TCP (file bytes)", static_cast<double>(ours.file_bytes), bench::Better::Lower);
  return 0;
}
