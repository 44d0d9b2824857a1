// bench-deps: pemu_blobs_net pemu_util pemu_blobs_testing
// The downloader over QUIC on loopback: 1,000 downloads of 16 KiB blobs started at once from one provider,
// against the same 1,000 gets run straight on one open connection with 32 in flight; and a warm get_or_connect
// of the connection pool (median), against one request and reply through a bounded channel and a one-shot, the
// floor of any actor round trip.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/async/actor.hpp"
#include "base/async/runtime.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/api/remote/remote.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "report.hpp"

namespace {

using namespace pemu;
using namespace pemu::blobs;
using Clock = std::chrono::steady_clock;
namespace async = base::async;
using pemu_base::PublicKey;

constexpr int kBlobs = 1000;
// The 1,000 blobs come to 16,384,000 bytes in all, so the cost of each request weighs far more
// here than the moving of data.
constexpr std::size_t kBlobSize = 16 * 1024;
constexpr int kInFlight = 32;
constexpr int kRoundTrips = 5000;

// Ends the process on the first failure, in every build, unlike assert under NDEBUG. It is called
// inside spawned coroutines too, so a failed get can't be mistaken for a fast one.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "blob_downloader_bench: %s\n", what);
    std::abort();
  }
}

// The seed fills all 32 bytes of the secret key, so the same seed gives the same endpoint id, and
// the two ends need different seeds (main uses 2 and 1). Port 0 lets the system pick a free port,
// which is why a peer must learn the address after the bind.
Endpoint bind_endpoint(async::Runtime& rt, std::uint8_t seed, std::shared_ptr<address_lookup::AddressLookup> lookup) {
  std::array<std::uint8_t, 32> k;
  k.fill(seed);
  auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr(
      "127.0.0.1:0");
  check(b.has_value(), "builder");
  Builder built = Minimal{}.apply(std::move(*b));
  // The server passes no lookup, as it only accepts; the client needs one because it dials by id
  // alone.
  if (lookup) built = std::move(built).address_lookup(std::move(lookup));
  auto ep = std::move(built).bind(rt.handle());
  check(ep.has_value(), "endpoint");
  return std::move(*ep);
}

// Seconds for every blob to arrive in a fresh store through a downloader, all downloads started at once.
double downloader_seconds(async::Runtime& rt, const std::vector<Hash>& hashes, const Endpoint& client,
                          const PublicKey& provider) {
  pemu::blobs::testing::TempDir dir;
  auto b = store::fs::FsStore::load_blocking(dir.path());
  check(b.has_value(), "store B");
  double secs = 0;
  {
    // The downloader is new in each run and lives in an inner block, so it is destroyed before the
    // store it writes to is shut down. What it has to dial is part of the measured time.
    auto d = api::downloader::store_downloader(b->store(), std::make_shared<EndpointDialer>(client), rt.handle());
    const std::vector<PublicKey> providers{provider};
    const auto t0 = Clock::now();
    std::vector<async::JoinHandle<std::expected<void, base::AnyError>>> runs;
    runs.reserve(hashes.size());
    // Every download is spawned before the first join below; joining inside this loop would run
    // them one after another.
    for (const auto& h : hashes) runs.push_back(rt.spawn(d.download(h, providers).complete()));
    for (auto& r : runs) {
      // Joined in the order of starting, not of finishing. The clock stops after the last join, so
      // the order doesn't change the total.
      auto res = rt.block_on(r.join());
      // Two results to look at: the outer one says whether the task itself ended normally, the
      // inner one whether the download succeeded.
      check(res.has_value() && res->has_value(), "download");
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  check(rt.block_on(b->shutdown()).has_value(), "store B shutdown");
  return secs;
}

// Seconds for the same gets straight on one open connection, 32 in flight.
double direct_seconds(async::Runtime& rt, const std::vector<Hash>& hashes, Connection conn) {
  pemu::blobs::testing::TempDir dir;
  auto b = store::fs::FsStore::load_blocking(dir.path());
  check(b.has_value(), "store B");
  api::remote::Remote remote(b->store());
  // Shared by all workers, which may run on different threads. The atomic fetch_add hands each
  // index to one worker only, so no blob is fetched twice or skipped.
  std::atomic<std::size_t> next{0};
  // The coroutines use this lambda's captured references, so the lambda and the locals it names
  // must outlive them; the joins below see to that.
  auto worker = [&]() -> asio::awaitable<void> {
    pemu::blobs::util::sink::Drain<uint64_t> drain;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // Each worker stops at its first index past the end, so with 1,000 hashes and 32 workers the
      // counter finishes at 1,032.
      if (i >= hashes.size()) co_return;
      auto r = co_await remote.execute_get_sink(conn, protocol::GetRequest::blob(hashes[i]), drain);
      check(r.has_value(), "direct get");
    }
  };
  const auto t0 = Clock::now();
  std::vector<async::JoinHandle<void>> workers;
  for (int w = 0; w < kInFlight; ++w) workers.push_back(rt.spawn(worker()));
  for (auto& w : workers) check(rt.block_on(w.join()).has_value(), "worker");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  check(rt.block_on(b->shutdown()).has_value(), "store B shutdown");
  return secs;
}

// Takes a copy, as it sorts. For an even count it returns the upper of the two middle values: with
// 5,000 samples, v[2500], the 2,501st smallest. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds of one warm get_or_connect (the connection is up), median of many.
double warm_get_or_connect_ns(async::Runtime& rt, const Endpoint& client, const PublicKey& provider) {
  pemu::util::connection_pool::ConnectionPool pool(std::make_shared<EndpointDialer>(client), quic::alpn_bytes(kBlobsAlpn),
                                             api::downloader::store_pool_options(), rt.handle());
  auto go = [&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> ns;
    {
      // Pays for the connect outside the samples; the block drops this result before the timed
      // loop starts.
      auto first = co_await pool.get_or_connect(provider);
      check(first.has_value(), "first connect");
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      auto r = co_await pool.get_or_connect(provider);
      // The clock is read while the argument is worked out, so neither the vector's growth nor the
      // check below is counted.
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      check(r.has_value(), "warm connect");
    }
    co_return ns;
  };
  auto ns = rt.block_on(go());
  rt.block_on(pool.shutdown());
  return median(std::move(ns));
}

// The floor: one request through a bounded channel to an actor and its answer on a one-shot, median of many.
struct Ping {
  int v;
  using Reply = int;
};
using PingMsg = std::variant<async::Call<Ping>>;

double channel_round_trip_ns(async::Runtime& rt) {
  // The caller awaits each answer before sending again, so at most one request is queued and the
  // bound of 100 is never reached.
  auto ends = async::mailbox<PingMsg>(100);
  async::Address<PingMsg> addr = std::move(ends.first);
  auto actor = [](async::Mailbox<PingMsg> box) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await box.recv();
      if (!m) co_return;
      auto& call = std::get<async::Call<Ping>>(*m);
      // Adding one lets the caller tell that the answer was computed from its own request:
      // Ping{41} must bring back 42.
      call.respond(call.request.v + 1);
    }
  };
  auto running = rt.spawn(actor(std::move(ends.second)));
  auto go = [&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> ns;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = Clock::now();
      auto r = co_await addr.call(Ping{i});
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      check(r.has_value() && *r == i + 1, "ping");
    }
    co_return ns;
  };
  auto ns = rt.block_on(go());
  // Replacing the address drops the sending end, on which recv yields nothing and the actor
  // returns. Without this the join below would wait forever.
  addr = async::Address<PingMsg>();
  check(rt.block_on(running.join()).has_value(), "ping actor");
  return median(std::move(ns));
}

}  // namespace

int main() {
  auto rt_r = async::Runtime::multi_thread(async::RuntimeOptions{.name = "bench", .worker_threads = 4, .blocking_threads = 4});
  check(rt_r.has_value(), "run time");
  auto& rt = **rt_r;
  pemu::blobs::testing::TempDir dir;
  auto a = store::fs::FsStore::load_blocking(dir.path() / "a");
  check(a.has_value(), "store A");
  std::vector<Hash> hashes;
  {
    auto go = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBlobs; ++i) {
        // The second argument runs from 100 to 1,099, a different one for each blob, so that the
        // blobs differ and each has a hash of its own to fetch.
        auto p = api::Blobs(a->store()).add_bytes(
            hashweave::Bytes::from_vector(pemu::blobs::testing::test_bytes(kBlobSize, 100 + i)));
        std::string tag = "b";
        tag += std::to_string(i);  // (g++ 12 -O3 misreports "b" + to_string as an overlapping copy)
        auto tagged = co_await std::move(p).with_named_tag(tag);
        check(tagged.has_value(), "add");
        hashes.push_back(tagged->hash);
      }
    };
    rt.block_on(go());
  }
  auto protocol = std::make_shared<BlobsProtocol>(a->store(), std::nullopt, std::nullopt);
  auto server = bind_endpoint(rt, 2, {});
  auto router = Router::builder(server).accept(quic::alpn_bytes(kBlobsAlpn), protocol).spawn(rt.handle());
  address_lookup::MemoryLookup lookup;
  // The server has to be bound by now, since its port is known only then. The client connects with
  // the bare id and finds the address here.
  lookup.add_endpoint_info(server.addr());
  auto client = bind_endpoint(rt, 1, lookup.as_service());
  std::optional<Connection> conn;
  {
    auto go = [&]() -> asio::awaitable<void> {
      auto c = co_await client.connect(pemu_base::EndpointAddr(server.id()), quic::alpn_bytes(kBlobsAlpn));
      check(c.has_value(), "connect");
      conn.emplace(std::move(*c));
    };
    rt.block_on(go());
  }

  double ours = 1e30, peer = 1e30;
  // The two sides take turns, so a slow spell of the machine is likelier to touch both. Each keeps
  // its shortest time of three, and every run fills an empty store.
  for (int run = 0; run < 3; ++run) {
    peer = std::min(peer, direct_seconds(rt, hashes, *conn));
    ours = std::min(ours, downloader_seconds(rt, hashes, client, server.id()));
  }
  // Times become rates here: 0.5 s for the 1,000 blobs would be recorded as 2,000 downloads/s.
  bench::record("1000 downloads of 16 KiB, all at once (downloader)", "downloads/s", kBlobs / ours,
                "execute_get_sink on one connection, 32 in flight", kBlobs / peer);

  const double warm = warm_get_or_connect_ns(rt, client, server.id());
  const double floor = channel_round_trip_ns(rt);
  bench::record("warm get_or_connect, median", "ns", warm, "bounded channel + one-shot round trip", floor,
                bench::Better::Lower);

  // The connection is let go first, then the router stops accepting, and the client endpoint
  // closes last.
  conn.reset();
  (void)rt.block_on(router.shutdown());
  rt.block_on(client.close());
  return 0;
}
