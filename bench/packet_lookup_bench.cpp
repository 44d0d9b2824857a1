// bench-deps: pemu pemu_testing fixture_packet_relay fixture_relay PkgConfig::CURL
// Finding an endpoint through a packet relay (the test packet relay over HTTPS from its test CA, on loopback).
// 1. A packet lookup (GET, size check, signature verification, record parse) through the packet relay client,
//    next to a bare curl GET of the same URL on a fresh easy handle (same trust blob, the name pinned to
//    127.0.0.1). The test relay closes every connection, so both pay a TCP connect and a TLS handshake each time.
//    The same lookups again on a run time of one worker (the blocking peer runs on one thread), which leaves
//    out the hand-offs between the two workers of the first figure.
// 2. A merged lookup of the packet resolver beside a service that never answers: the time to the first item,
//    next to the packet resolver alone in the registry.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "fixture_packet_relay.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/address_lookup/packet.hpp"
#include "pemu/testing/static_dns.hpp"
#include "pemu_dns/txt_attrs.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace al = pemu::address_lookup;

std::string pem_of(const std::vector<std::uint8_t>& der) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  for (; i + 2 < der.size(); i += 3) {
    const unsigned v = (der[i] << 16) | (der[i + 1] << 8) | der[i + 2];
    b64 += k[(v >> 18) & 63];
    b64 += k[(v >> 12) & 63];
    b64 += k[(v >> 6) & 63];
    b64 += k[v & 63];
  }
  if (i < der.size()) {
    unsigned v = der[i] << 16;
    if (i + 1 < der.size()) v |= der[i + 1] << 8;
    b64 += k[(v >> 18) & 63];
    b64 += k[(v >> 12) & 63];
    b64 += i + 1 < der.size() ? k[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t j = 0; j < b64.size(); j += 64) out += b64.substr(j, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::size_t bare_sink(char*, std::size_t size, std::size_t n, void* p) {
  static_cast<std::string*>(p)->append(static_cast<std::size_t>(size * n), 'x');
  return size * n;
}

// One GET on a fresh easy handle; true for a 200 with a body.
bool bare_get(const std::string& url, const std::string& ca, const std::string& resolve) {
  CURL* h = curl_easy_init();
  curl_slist* r = curl_slist_append(nullptr, resolve.c_str());
  std::string body;
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, r);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &bare_sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode c = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(r);
  return c == CURLE_OK && status == 200 && !body.empty();
}

asio::awaitable<int> lookup_loop(al::PacketRelayClient client, pemu_base::PublicKey id, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    auto resolving = client.resolve(id);
    auto p = co_await std::move(resolving);
    if (!p || !pemu_dns::endpoint_info_from_signed_packet(*p)) ++failures;
  }
  co_return failures;
}

// A service whose lookups never answer.
class Silent final : public al::AddressLookup {
 public:
  std::string debug() const override { return "Silent"; }
  std::unique_ptr<al::LookupSource> resolve(const pemu_base::PublicKey&) override {
    struct Src final : al::LookupSource {
      asio::awaitable<std::optional<std::expected<al::Item, al::Error>>> next() override {
        base::async::Notify never;
        auto waiting = never.notified();
        co_await std::move(waiting);
        co_return std::nullopt;
      }
    };
    return std::make_unique<Src>();
  }
};

// Mean wall time until the first item of `n` lookups, each stream dropped after its first value.
asio::awaitable<double> first_item_loop(al::AddressLookupServices reg, pemu_base::PublicKey id, int n, int* failures) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto stream = reg.resolve(id);
    auto asking = stream.next();
    auto v = co_await std::move(asking);
    if (!v || !std::holds_alternative<al::Item>(*v)) ++*failures;
  }
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto rt = base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "bench", .worker_threads = 2});
  auto identity = fixture_relay::create_identity({"packet.test"});
  auto relay = fixture_packet_relay::Server::start(fixture_packet_relay::Options{.tls = *identity});
  if (!rt || !identity || !relay) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  auto table = std::make_shared<pemu::testing::StaticDnsTable>();
  table->names["packet.test"] = {pemu::testing::loopback_v4()};
  const auto trust = pemu_base::CaTlsConfig::only_roots({identity->ca.cert_der});
  auto client = al::PacketRelayClient::with_proxy((*rt)->handle(), (*relay)->url("packet.test"), trust,
                                                  pemu::testing::static_dns(table), std::nullopt);
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto key = pemu_base::SecretKey::from_bytes(seed);
  pemu_base::EndpointInfo info{key.public_key(), pemu_base::EndpointData(std::vector<pemu_base::TransportAddr>{
                                                     *pemu_base::RelayUrl::parse("https://relay.test/"),
                                                     pemu_base::SocketAddr::v4_of({192, 0, 2, 1}, 4433)})};
  auto packet = pemu_dns::to_signed_packet(info, key, 30);
  if (!client || !packet || !(*rt)->block_on(client->publish(*packet))) {
    std::fprintf(stderr, "publish failed\n");
    return 1;
  }

  constexpr int kN = 300;
  const std::string url = client->url() + "/" + key.public_key().to_z32();
  const std::string ca = pem_of(identity->ca.cert_der);
  const std::string resolve = "packet.test:" + std::to_string((*relay)->port()) + ":127.0.0.1";
  // Warm both paths.
  (void)(*rt)->block_on(lookup_loop(*client, key.public_key(), 10));
  for (int i = 0; i < 10; ++i) (void)bare_get(url, ca, resolve);

  // Interleaved in blocks, so that both sides see the same load of a shared machine.
  constexpr int kBlock = 20;
  double ours_total = 0;
  double bare_total = 0;
  int ours_failures = 0;
  int bare_failures = 0;
  for (int done = 0; done < kN; done += kBlock) {
    auto t0 = Clock::now();
    ours_failures += (*rt)->block_on(lookup_loop(*client, key.public_key(), kBlock));
    ours_total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (!bare_get(url, ca, resolve)) ++bare_failures;
    bare_total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  const double ours_us = ours_total / kN;
  const double bare_us = bare_total / kN;
  std::printf("packet lookup: %.1f us (failures %d); bare curl GET on a fresh handle: %.1f us (failures %d)\n",
              ours_us, ours_failures, bare_us, bare_failures);
  bench::record("packet lookup via the packet relay (GET, verify, parse)", "us", ours_us,
                "bare curl GET, fresh handle", bare_us, bench::Better::Lower);

  // The same lookups on a run time of one worker, as the blocking peer runs on one thread: what the lookup
  // costs without the hand-offs between the workers of a larger run time.
  {
    auto rt1 = base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "bench1", .worker_threads = 1});
    auto client1 = rt1 ? al::PacketRelayClient::with_proxy((*rt1)->handle(), (*relay)->url("packet.test"), trust,
                                                           pemu::testing::static_dns(table), std::nullopt)
                       : std::unexpected(base::AnyError("run time"));
    if (!client1) {
      std::fprintf(stderr, "one-worker client failed\n");
      return 1;
    }
    (void)(*rt1)->block_on(lookup_loop(*client1, key.public_key(), 10));
    double one_total = 0;
    double bare1_total = 0;
    for (int done = 0; done < kN; done += kBlock) {
      auto t0 = Clock::now();
      ours_failures += (*rt1)->block_on(lookup_loop(*client1, key.public_key(), kBlock));
      one_total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i)
        if (!bare_get(url, ca, resolve)) ++bare_failures;
      bare1_total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    std::printf("packet lookup, one worker: %.1f us; bare curl GET on a fresh handle: %.1f us\n", one_total / kN,
                bare1_total / kN);
    bench::record("packet lookup, run time of one worker", "us", one_total / kN, "bare curl GET, fresh handle",
                  bare1_total / kN, bench::Better::Lower);
  }

  al::AddressLookupServices alone;
  alone.add_boxed(std::make_shared<al::PacketResolver>(*client));
  al::AddressLookupServices merged;
  merged.add_boxed(std::make_shared<Silent>());
  merged.add_boxed(std::make_shared<al::PacketResolver>(*client));
  int failures = 0;
  (void)(*rt)->block_on(first_item_loop(alone, key.public_key(), 10, &failures));
  (void)(*rt)->block_on(first_item_loop(merged, key.public_key(), 10, &failures));
  failures = 0;
  double merged_total = 0;
  double alone_total = 0;
  for (int done = 0; done < kN; done += kBlock) {
    merged_total += (*rt)->block_on(first_item_loop(merged, key.public_key(), kBlock, &failures)) * kBlock;
    alone_total += (*rt)->block_on(first_item_loop(alone, key.public_key(), kBlock, &failures)) * kBlock;
  }
  const double merged_us = merged_total / kN;
  const double alone_us = alone_total / kN;
  std::printf("first item, with a silent service beside: %.1f us; the packet resolver alone: %.1f us (failures %d)\n",
              merged_us, alone_us, failures);
  bench::record("merged lookup beside a hung service, first item", "us", merged_us, "the fast service alone", alone_us,
                bench::Better::Lower);
  return ours_failures + bare_failures + failures == 0 ? 0 : 1;
}
