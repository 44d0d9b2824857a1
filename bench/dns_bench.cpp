// bench-deps: pemu_dns fixture_dns PkgConfig::CARES PkgConfig::SODIUM
// Name resolution and signed packets.
// 1. The staggered IPv4+IPv6 lookup (DnsResolver on the run time) against the test DNS server, until its
//    addresses are in, next to a bare c-ares A and AAAA query pair to the same server driven by select().
// 2. Building and verifying a signed packet next to a raw libsodium Ed25519 sign and verify of the same
//    signable bytes.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <sodium.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/async/runtime.hpp"
#include "fixture_dns.hpp"
#include "pemu_dns/message.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_dns/signed_packet.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU time of the calling thread, in microseconds (user and system, including the loopback sends' kernel work).
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class F>
double mean_us(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

struct LoopResult {
  double us;      // mean wall time of a lookup
  double cpu_us;  // mean CPU time of the run time's one thread per lookup
  int failures;
};

// `n` staggered lookups one after another inside a one-thread run time, which runs all of their work.
asio::awaitable<LoopResult> staggered_loop(pemu_dns::DnsResolver r, int n) {
  int failures = 0;
  const double cpu0 = thread_cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto op = r.lookup_ipv4_ipv6_staggered("bench.test", pemu_dns::kLookupTimeout, pemu_dns::kStaggerDelaysMs);
    auto v = co_await std::move(op);
    if (!v || v->v4.size() + v->v6.size() != 2) ++failures;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  co_return LoopResult{us, (thread_cpu_us() - cpu0) / n, failures};
}

// A bare A + AAAA pair on one c-ares channel, processed with select() until both callbacks ran. Each answer is
// parsed into its addresses, as the lookup must do.
struct BarePair {
  ares_channel ch = nullptr;
  explicit BarePair(const pemu_base::SocketAddr& server) {
    ares_library_init(ARES_LIB_INIT_ALL);
    // The lookup's channel settings: two tries of two seconds, sockets kept open between queries.
    ares_options o{};
    o.timeout = 2000;
    o.tries = 2;
    o.flags = ARES_FLAG_STAYOPEN;
    ares_init_options(&ch, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
    ares_addr_port_node n{};
    n.family = AF_INET;
    std::memcpy(&n.addr.addr4, server.ip.data(), 4);
    n.udp_port = n.tcp_port = server.port;
    ares_set_servers_ports(ch, &n);
  }
  ~BarePair() { ares_destroy(ch); }
  struct Reply {
    int* done;
    int* addrs;
    int type;
  };
  static void on_reply(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* r = static_cast<Reply*>(arg);
    ++*r->done;
    if (status != ARES_SUCCESS) return;
    if (r->type == ns_t_a) {
      ares_addrttl t[64];
      int n = 64;
      if (ares_parse_a_reply(abuf, alen, nullptr, t, &n) == ARES_SUCCESS) *r->addrs += n;
    } else {
      ares_addr6ttl t[64];
      int n = 64;
      if (ares_parse_aaaa_reply(abuf, alen, nullptr, t, &n) == ARES_SUCCESS) *r->addrs += n;
    }
  }
  bool once() {
    int done = 0, addrs = 0;
    Reply a{&done, &addrs, ns_t_a}, aaaa{&done, &addrs, ns_t_aaaa};
    ares_query(ch, "bench.test", ns_c_in, ns_t_a, &BarePair::on_reply, &a);
    ares_query(ch, "bench.test", ns_c_in, ns_t_aaaa, &BarePair::on_reply, &aaaa);
    while (done < 2) {
      fd_set r, w;
      FD_ZERO(&r);
      FD_ZERO(&w);
      const int nfds = ares_fds(ch, &r, &w);
      timeval tv{}, *tvp = ares_timeout(ch, nullptr, &tv);
      select(nfds, &r, &w, nullptr, tvp);
      ares_process(ch, &r, &w);
    }
    return addrs == 2;
  }
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  dns->set("bench.test", pemu_dns::kTypeA, {fixture_dns::Answer::v4({{192, 0, 2, 1}})});
  dns->set("bench.test", pemu_dns::kTypeAaaa,
           {fixture_dns::Answer::v6({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})});
  {
    auto rt = base::async::Runtime::single_thread().value();
    const auto resolver = pemu_dns::DnsResolver::builder()
                              .use_system_config(false)
                              .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                              .build();
    BarePair bare(dns->addr());
    constexpr int kRounds = 3000;
    (void)rt->block_on(staggered_loop(resolver, 200));  // warm both up
    for (int i = 0; i < 200; ++i) (void)bare.once();
    const auto [ours, ours_cpu, failures] = rt->block_on(staggered_loop(resolver, kRounds));
    int bare_failures = 0;
    const double cpu0 = thread_cpu_us();
    const double peer = mean_us(kRounds, [&] { bare_failures += !bare.once(); });
    const double peer_cpu = (thread_cpu_us() - cpu0) / kRounds;
    if (failures + bare_failures) std::fprintf(stderr, "dns_bench: %d lookups failed\n", failures + bare_failures);
    std::printf("staggered IPv4+IPv6 lookup: %.1f us; bare c-ares A+AAAA pair: %.1f us (%.2fx)\n", ours, peer,
                ours / peer);
    std::printf("  CPU of the thread doing the work: lookup %.1f us; bare pair %.1f us (%.2fx)\n", ours_cpu,
                peer_cpu, ours_cpu / peer_cpu);
    bench::record("staggered A+AAAA lookup, loopback fixture", "us", ours, "bare c-ares A+AAAA pair", peer,
                  bench::Better::Lower);
  }
  {
    std::array<std::uint8_t, 32> seed;
    seed.fill(7);
    const auto key = pemu_base::SecretKey::from_bytes(seed);
    const std::vector<std::string> texts = {"relay=https://relay.example.test/", "addr=192.0.2.1:4433",
                                            "addr=[2001:db8::1]:4433", "user-data=bench"};
    constexpr int kRounds = 20000;
    const double ours = mean_us(kRounds, [&] {
      auto p = pemu_dns::SignedPacket::from_txt_strings(key, "_pemu", texts, 30).value();
      if (!pemu_dns::SignedPacket::from_bytes(p.as_bytes())) std::abort();
    });
    const auto sample = pemu_dns::SignedPacket::from_txt_strings(key, "_pemu", texts, 30).value();
    const auto signable = pemu_dns::signable_bytes(sample.timestamp(), sample.message());
    unsigned char pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    const double peer = mean_us(kRounds, [&] {
      crypto_sign_detached(sig, nullptr, signable.data(), signable.size(), sk);
      if (crypto_sign_verify_detached(sig, signable.data(), signable.size(), pk) != 0) std::abort();
    });
    std::printf("signed packet build+verify: %.2f us; raw Ed25519 sign+verify: %.2f us (%.2fx)\n", ours, peer,
                ours / peer);
    bench::record("signed packet build+verify", "us", ours, "libsodium Ed25519 sign+verify", peer,
                  bench::Better::Lower);
  }
  return 0;
}
