// bench-deps: pemu pemu_docs pemu_docs_testing
// Live sync of fresh writes to two peers: device A writes 1,000 entries, each with 4 KiB of content, while B and
// C are live on the document (joined through A, neighbours in its topic); time from the first write until both
// hold every entry and every blob. Against the direct path: the same writes on a device with no peers, then one
// sync from it to each of two plain receivers at once, then the 1,000 blobs from it through each receiver's
// downloader. Bytes on the wire alongside (the UDP payload the three endpoints sent; on the in-memory node, the
// stream bytes carried). One row on loopback QUIC, one on the in-memory node.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/live_device.hpp"
#include "pemu_docs/testing/quic_live_device.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "report.hpp"

using Clock = std::chrono::steady_clock;
using namespace pemu::docs;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWrites = 1'000;
// The content alone is 1,000 * 4,096 = 4,096,000 bytes, so two peers together must receive at
// least 8,192,000.
constexpr std::size_t kContent = 4 * 1024;

// Works in every build type, unlike assert. It aborts without unwinding, so no device is stopped
// and no temporary directory is removed on failure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "docs_live_bench: %s\n", what);
    std::abort();
  }
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::uint8_t> content(std::size_t i) {
  // Distinct for every write: the blobs are stored and fetched by their hash.
  std::vector<std::uint8_t> v(kContent);
  // This pattern repeats over i: the bytes are taken modulo 256, so i = 0 and i = 256 give the
  // same ones. The next loop makes the difference.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint8_t>(k * 29 + i * 7);
  // Writes i into the first eight bytes, lowest byte first: i = 300 gives 44, 1 and six zeros. No
  // two writes can therefore share their content.
  for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return v;
}

std::vector<std::uint8_t> key(std::size_t i) {
  // The offset keeps the digits at seven: i = 0 gives w/1000000 and i = 999 gives w/1000999. The
  // keys have one length, and their byte order is the order of the writes.
  const std::string k = "w/" + std::to_string(1'000'000 + i);
  return std::vector<std::uint8_t>(k.begin(), k.end());
}

template <class Device>
api::Doc create(Device& d) {
  // The coroutine takes what it needs as parameters, which live in its frame. Captures would live
  // in the lambda object, a temporary that a coroutine must not outlast; the other coroutine
  // lambdas here follow the same rule.
  auto doc = d.run([](api::DocsApi api) -> asio::awaitable<std::optional<api::Doc>> {
    auto id = co_await api.create();
    if (!id) co_return std::nullopt;
    auto opened = co_await api.open(*id);
    // Two layers have to hold: the call itself must succeed, and it must have yielded a document.
    if (!opened || !*opened) co_return std::nullopt;
    co_return std::move(**opened);
  }(d.api()));
  check(doc.has_value(), "create");
  return *doc;
}

// The writes: one entry with its content at a time, through the documents interface.
template <class Device>
void write_all(Device& d, const api::Doc& doc) {
  const AuthorId author = d.run(d.api().default_author_id()).value();
  d.run([](api::Doc doc, AuthorId author) -> asio::awaitable<void> {
    // Each write is awaited before the next, so the entries are written in key order. Making the
    // key and the content is part of the timed loop, at the same cost for the live and the direct
    // path.
    for (std::size_t i = 0; i < kWrites; ++i) {
      auto r = co_await doc.set_bytes(author, key(i), content(i));
      check(r.has_value(), "write");
    }
  }(doc, author));
}

// Whether every entry's content is whole in the store; stops at the first that is not.
asio::awaitable<bool> all_blobs(pemu::blobs::api::Store store, std::vector<Entry> entries) {
  for (const auto& e : entries) {
    // A failed query counts as not whole yet, just like a partial blob, so the poll in live_path
    // asks again instead of giving up.
    auto st = co_await store.blob_status(pemu::blobs::api::proto::BlobStatusRequest{e.record.hash});
    if (!st || !std::holds_alternative<pemu::blobs::api::proto::BlobStatus::Complete>(st->status)) co_return false;
  }
  co_return true;
}

// Whether the device holds every write with its whole content.
template <class Device>
bool holds_all(Device& d, const api::Doc& doc) {
  auto here = d.run(testing::all_entries(doc));
  // The count is tested first, so the blobs are asked about only once all entries are there. The
  // keys are distinct, which makes the count enough.
  if (here.size() != kWrites) return false;
  return d.run(all_blobs(d.blobs(), std::move(here)));
}

// Events of a subscription, as far as the bench needs them.
struct Heard {
  // Guards up: listen appends on a runtime thread while the predicate in live_path reads on the
  // calling thread.
  std::mutex mu;
  // Peers are appended and not taken out again, so has tells that a peer came up at some time, not
  // that it is still up. Duplicates do no harm.
  std::vector<pemu_base::PublicKey> up;
  bool has(const pemu_base::PublicKey& p) {
    std::lock_guard l(mu);
    return std::find(up.begin(), up.end(), p) != up.end();
  }
};

// Runs until the stream ends, which live_path relies on when it joins the readers after stopping
// the devices. The shared pointer keeps the record alive for as long as the reader runs.
asio::awaitable<void> listen(api::LiveEventStream s, std::shared_ptr<Heard> heard) {
  for (;;) {
    auto item = co_await s.next();
    if (!item) co_return;
    // An item without an event is passed over, so it does not end the reader.
    if (!*item) continue;
    if (auto* n = std::get_if<engine::live_event::NeighborUp>(&**item)) {
      std::lock_guard l(heard->mu);
      heard->up.push_back(n->peer);
    }
  }
}

// Polls on the calling thread. A measured time can thus run over by up to about 5 ms of sleep plus
// one run of the predicate.
void wait_until(const std::function<bool()>& pred, const char* what) {
  const auto give_up = Clock::now() + 120s;
  while (!pred()) {
    // The deadline is looked at only after the predicate has said no, so a condition that comes
    // true late still passes.
    check(Clock::now() < give_up, what);
    std::this_thread::sleep_for(5ms);
  }
}

// seconds and write_seconds start at the same moment, so the first includes the second. bytes is
// the difference of two counter readings.
struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  double write_seconds = 0;
};

// The live path on three devices `make(0..2)` made; `bytes()` counts the wire so far.
template <class Device>
Figures live_path(std::vector<std::unique_ptr<Device>>& dev, api::AddrInfoOptions addr_options,
                  const std::function<std::uint64_t()>& bytes, base::async::Runtime& rt) {
  const api::Doc a_doc = create(*dev[0]);
  // A subscribes before the ticket exists, so it cannot miss the events of B and C coming up.
  auto a_events = dev[0]->run(a_doc.subscribe());
  check(a_events.has_value(), "subscribe");
  auto a_heard = std::make_shared<Heard>();
  std::vector<base::async::JoinHandle<void>> readers;
  readers.push_back(rt.spawn(listen(std::move(*a_events), a_heard)));
  // The caller picks what the ticket says of A: full addresses for the QUIC row, the bare id for
  // the in-memory row.
  auto ticket = dev[0]->run(a_doc.share(api::ShareMode::Write, addr_options));
  check(ticket.has_value(), "share");
  std::vector<api::Doc> docs;
  std::vector<std::shared_ptr<Heard>> heard;
  // docs and heard begin with the first peer, so index 0 in them belongs to dev[1] and index 1 to
  // dev[2].
  for (std::size_t i = 1; i < 3; ++i) {
    auto joined = dev[i]->run(dev[i]->api().import_and_subscribe(*ticket));
    check(joined.has_value(), "join");
    docs.push_back(joined->first);
    heard.push_back(std::make_shared<Heard>());
    readers.push_back(rt.spawn(listen(std::move(joined->second), heard.back())));
  }
  // Both peers are A's neighbours in the topic before the first write.
  wait_until(
      [&] {
        // Asks for both directions of the links A to B and A to C. A link between B and C is not
        // needed.
        return a_heard->has(dev[1]->id()) && a_heard->has(dev[2]->id()) && heard[0]->has(dev[0]->id()) &&
               heard[1]->has(dev[0]->id());
      },
      "neighbours");
  // Taken after the join, so the traffic of joining and of finding neighbours stays out of the
  // byte count.
  const std::uint64_t b0 = bytes();
  const auto t0 = Clock::now();
  write_all(*dev[0], a_doc);
  Figures f;
  f.write_seconds = since(t0);
  // Once a peer has been seen whole, it is not asked again. Without this, every poll would walk
  // its 1,000 blobs while the other peer is still catching up.
  bool done[2] = {false, false};
  wait_until(
      [&] {
        for (std::size_t i = 0; i < 2; ++i) done[i] = done[i] || holds_all(*dev[i + 1], docs[i]);
        return done[0] && done[1];
      },
      "live convergence");
  f.seconds = since(t0);
  f.bytes = bytes() - b0;
  // The devices stop first because that ends their event streams; a reader joined earlier would
  // still be waiting for its next event.
  for (auto& d : dev) d->stop();
  for (auto& r : readers) (void)rt.block_on(r.join());
  return f;
}

// Serves the sync protocol with one document store.
class Serve final : public pemu::ProtocolHandler {
 public:
  explicit Serve(actor::SyncHandle h) : h_(std::move(h)) {}
  std::string debug() const override { return "Serve"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    // The result is dropped and accept reports success in any case. direct_path judges a sync by
    // what the dialling side returns.
    auto op = net::handle_connection(h_, std::move(conn), testing::allow_all());
    (void)co_await std::move(op);
    co_return std::expected<void, pemu::AcceptError>{};
  }

 private:
  actor::SyncHandle h_;
};

// Dials the given addresses in full (the receivers' endpoints know no lookups).
class AddrDialer final : public pemu::Dialer {
 public:
  AddrDialer(pemu::Endpoint ep, std::vector<pemu_base::EndpointAddr> known)
      : ep_(std::move(ep)), known_(std::move(known)) {}
  asio::awaitable<std::expected<pemu::Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                           pemu::quic::Bytes alpn) const override {
    // An address with a known id is replaced by the full one, and an unknown id is dialled as
    // given. This is needed since fetch_all names its provider by public key alone.
    for (const auto& k : known_)
      if (k.id() == addr.id()) addr = k;
    pemu::EndpointDialer d(ep_);
    auto op = d.connect(std::move(addr), std::move(alpn));
    co_return co_await std::move(op);
  }

 private:
  pemu::Endpoint ep_;
  std::vector<pemu_base::EndpointAddr> known_;
};

// A plain receiver: a document store, a blob store and a downloader, serving the sync protocol only.
struct Receiver {
  // Declared first and so destroyed last: the members below run on this harness's runtime.
  testing::ActorHarness h;
  testing::TempDir dir;
  std::optional<pemu::blobs::store::fs::FsStore> blobs;
  // on_quic fills ep and router, on_memory fills node. addr, bytes_sent and stop tell the two
  // cases apart by which of them is set, so one of the two calls must come before them.
  std::optional<pemu::Endpoint> ep;
  std::optional<pemu::Router> router;
  std::unique_ptr<pemu::testing::MemoryNode> node;
  std::shared_ptr<const pemu::Dialer> dialer;
  NamespaceId ns;

  // The capability comes from A's ticket, so the receiver holds the same namespace as A. It is
  // opened for sync here, before A dials.
  explicit Receiver(const Capability& cap) {
    auto loaded = pemu::blobs::store::fs::FsStore::load_blocking(dir.path() / "blobs");
    check(loaded.has_value(), "blob store");
    blobs.emplace(std::move(*loaded));
    auto imported = h.run(h.handle().import_namespace(cap));
    check(imported.has_value(), "import");
    ns = *imported;
    actor::OpenOpts o;
    o.sync = true;
    check(h.run(h.handle().open(ns, std::move(o))).has_value(), "open");
  }
  // The seed fills the whole secret key, so each endpoint in a run needs a seed of its own: A has
  // 51, the receivers 52 and 53.
  void on_quic(std::uint8_t seed, const pemu_base::EndpointAddr& provider) {
    std::array<std::uint8_t, 32> k;
    k.fill(seed);
    // Binds to loopback only. Port 0 lets the system pick a free port, so both receivers fit on
    // one machine; addr gives the address of the bound endpoint.
    auto b = pemu::Builder::empty()
                 .clear_ip_transports()
                 .secret_key(pemu_base::SecretKey::from_bytes(k))
                 .bind_addr("127.0.0.1:0");
    check(b.has_value(), "builder");
    auto e = pemu::Minimal{}.apply(std::move(*b)).bind(h.rt->handle());
    check(e.has_value(), "bind");
    ep = std::move(*e);
    // From here on the receiver answers syncs, which direct_path needs before it dials.
    router.emplace(pemu::Router::builder(*ep)
                       .accept(pemu::quic::alpn_bytes(net::kAlpn), std::make_shared<Serve>(h.handle()))
                       .spawn(h.rt->handle()));
    dialer = std::make_shared<AddrDialer>(*ep, std::vector<pemu_base::EndpointAddr>{provider});
  }
  void on_memory(const pemu::quic::memory::Network& net, std::uint8_t seed) {
    node = pemu::testing::MemoryNode::spawn(net, seed, {{std::string(net::kAlpn), std::make_shared<Serve>(h.handle())}},
                                            h.rt->handle());
    // Shares no ownership: the pointer aliases an empty shared_ptr, and the dialer belongs to
    // node. node is declared before dialer, so it is destroyed after it.
    dialer = std::shared_ptr<const pemu::Dialer>(std::shared_ptr<void>(), &node->dialer());
  }
  // On the in-memory network the bare id is enough to be reached.
  pemu_base::EndpointAddr addr() const { return ep ? ep->addr() : pemu_base::EndpointAddr(node->id()); }
  // Zero on the in-memory node, where memory_row reads the network's own counter instead.
  std::uint64_t bytes_sent() const { return ep ? ep->metrics().bytes_sent : 0; }
  // Every hash, at once, from `provider`.
  void fetch_all(const std::vector<Hash>& hashes, const pemu_base::PublicKey& provider) {
    auto d = pemu::blobs::api::downloader::store_downloader(blobs->store(), dialer, h.rt->handle());
    h.run([](pemu::blobs::api::downloader::Downloader d, std::vector<Hash> hashes, pemu_base::PublicKey provider,
             base::async::RuntimeHandle rt) -> asio::awaitable<void> {
      std::vector<base::async::JoinHandle<bool>> running;
      // Starts every download before the first one is joined, so all 1,000 are under way together.
      // Each task gets its own copies, as the loop variable moves on before the task may run.
      for (const auto& hash : hashes)
        running.push_back(rt.spawn(
            [](pemu::blobs::api::downloader::Downloader d, Hash hash, pemu_base::PublicKey p) -> asio::awaitable<bool> {
              std::vector<pemu_base::PublicKey> providers;
              providers.push_back(p);
              auto r = co_await d.download(hash, std::move(providers)).complete();
              co_return r.has_value();
            }(d, hash, provider)));
      // A task that did not finish and a download that failed both stop the run, so no figure
      // comes from an incomplete fetch.
      for (auto& r : running) {
        auto ok = co_await r.join();
        check(ok.has_value() && *ok, "download");
      }
    }(d, hashes, provider, h.rt->handle()));
  }
  // What serves connections is shut down before the blob store. Only the parts that on_quic or
  // on_memory set up are touched.
  void stop() {
    if (router) {
      check(h.run(router->shutdown()).has_value(), "router");
      router.reset();
    }
    if (node) h.run(node->shutdown());
    (void)h.run(blobs->shutdown());
  }
};

// The direct path: writes on `a` (alone), then syncs to both receivers at once, then the blobs.
template <class Device>
Figures direct_path(Device& a, std::vector<std::unique_ptr<Receiver>>& to, std::shared_ptr<const pemu::Dialer> a_dialer,
                    const std::function<std::uint64_t()>& bytes, base::async::Runtime& rt, const api::Doc& doc) {
  // The baseline is read before the writes, as in live_path. No receiver has been dialled yet, so
  // the writes need no traffic to them.
  const std::uint64_t b0 = bytes();
  const auto t0 = Clock::now();
  write_all(a, doc);
  Figures f;
  f.write_seconds = since(t0);
  const NamespaceId ns = doc.id();
  a.run([](std::shared_ptr<const pemu::Dialer> dialer, actor::SyncHandle sync, NamespaceId ns,
           std::vector<pemu_base::EndpointAddr> peers, base::async::RuntimeHandle rt) -> asio::awaitable<void> {
    std::vector<base::async::JoinHandle<bool>> running;
    // Both syncs are spawned before either is joined, so they overlap.
    for (auto& p : peers)
      running.push_back(rt.spawn([](std::shared_ptr<const pemu::Dialer> dialer, actor::SyncHandle sync, NamespaceId ns,
                                    pemu_base::EndpointAddr p) -> asio::awaitable<bool> {
        auto r = co_await net::connect_and_sync(*dialer, sync, ns, std::move(p));
        // Adds both directions, seen from A. The receivers start empty, so A should send 1,000 and
        // receive 0, which meets the bound; a sync that ends early with fewer entries fails.
        co_return r.has_value() && r->outcome.entries_received + r->outcome.entries_sent >= kWrites;
      }(dialer, sync, ns, p)));
    for (auto& r : running) {
      auto ok = co_await r.join();
      check(ok.has_value() && *ok, "direct sync");
    }
  }(a_dialer, a.engine()->sync(), ns, {to[0]->addr(), to[1]->addr()}, rt.handle()));
  // Reading the hashes back from A is inside the timed part, between the syncs and the downloads.
  const auto entries = a.run(testing::all_entries(doc));
  check(entries.size() == kWrites, "entries");
  std::vector<Hash> hashes;
  for (const auto& e : entries) hashes.push_back(e.record.hash);
  // fetch_all blocks its caller, so the second receiver needs a thread of its own for the two to
  // overlap. Both only read hashes, and the join below comes before hashes goes out of scope.
  std::thread other([&] { to[1]->fetch_all(hashes, a.id()); });
  to[0]->fetch_all(hashes, a.id());
  other.join();
  f.seconds = since(t0);
  f.bytes = bytes() - b0;
  return f;
}

// Each path gets its own runtime, so tasks left from one path cannot take worker threads from the
// next.
std::unique_ptr<base::async::Runtime> runtime() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 4});
  check(rt.has_value(), "runtime");
  return std::move(*rt);
}

std::pair<Figures, Figures> quic_row() {
  Figures live, direct;
  {
    auto rt = runtime();
    // The order of declaration matters: dev is destroyed first, then the directories its stores
    // lie in, then the runtime.
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::vector<std::unique_ptr<testing::QuicLiveDevice>> dev;
    for (std::uint8_t i = 0; i < 3; ++i) {
      dirs.push_back(std::make_unique<testing::TempDir>());
      dev.push_back(
          std::make_unique<testing::QuicLiveDevice>(static_cast<std::uint8_t>(41 + i), *rt, dirs.back()->path()));
    }
    // Adds only what each endpoint sent, so a byte between two of them is not counted again at its
    // receiver.
    auto bytes = [&] { return dev[0]->bytes_sent() + dev[1]->bytes_sent() + dev[2]->bytes_sent(); };
    live = live_path(dev, api::AddrInfoOptions::Addresses, bytes, *rt);
  }
  {
    auto rt = runtime();
    testing::TempDir dir;
    testing::QuicLiveDevice a(51, *rt, dir.path());
    const api::Doc doc = create(a);
    // The ticket is not used to join here; the receivers take only its capability.
    auto ticket = a.run(doc.share(api::ShareMode::Write, api::AddrInfoOptions::Addresses));
    check(ticket.has_value(), "share");
    std::vector<std::unique_ptr<Receiver>> to;
    for (std::uint8_t i = 0; i < 2; ++i) {
      to.push_back(std::make_unique<Receiver>(ticket->capability));
      to.back()->on_quic(static_cast<std::uint8_t>(52 + i), a.addr());
    }
    auto bytes = [&] { return a.bytes_sent() + to[0]->bytes_sent() + to[1]->bytes_sent(); };
    direct = direct_path(a, to, std::make_shared<pemu::EndpointDialer>(a.endpoint()), bytes, *rt, doc);
    // The receivers stop while A is still up, and A goes last.
    for (auto& r : to) r->stop();
    a.stop();
  }
  return {live, direct};
}

std::pair<Figures, Figures> memory_row() {
  Figures live, direct;
  {
    auto rt = runtime();
    // Devices reach each other only through a shared Network, so all three get this one. It is
    // declared before them and outlives them.
    pemu::quic::memory::Network net;
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::vector<std::unique_ptr<testing::LiveDevice>> dev;
    for (std::uint8_t i = 0; i < 3; ++i) {
      dirs.push_back(std::make_unique<testing::TempDir>());
      dev.push_back(
          std::make_unique<testing::LiveDevice>(net, static_cast<std::uint8_t>(61 + i), *rt, dirs.back()->path()));
    }
    auto bytes = [&] { return net.stream_bytes(); };
    live = live_path(dev, api::AddrInfoOptions::Id, bytes, *rt);
  }
  {
    auto rt = runtime();
    pemu::quic::memory::Network net;
    testing::TempDir dir;
    testing::LiveDevice a(net, 71, *rt, dir.path());
    const api::Doc doc = create(a);
    auto ticket = a.run(doc.share(api::ShareMode::Write, api::AddrInfoOptions::Id));
    check(ticket.has_value(), "share");
    std::vector<std::unique_ptr<Receiver>> to;
    for (std::uint8_t i = 0; i < 2; ++i) {
      to.push_back(std::make_unique<Receiver>(ticket->capability));
      to.back()->on_memory(net, static_cast<std::uint8_t>(72 + i));
    }
    auto bytes = [&] { return net.stream_bytes(); };
    // Borrows A's dialer without owning it, which holds because a outlives the call.
    direct =
        direct_path(a, to, std::shared_ptr<const pemu::Dialer>(std::shared_ptr<void>(), &a.dialer()), bytes, *rt, doc);
    for (auto& r : to) r->stop();
    a.stop();
  }
  return {live, direct};
}

void report(const char* where, const Figures& live, const Figures& direct) {
  // The ratios are live over direct: 3 s against 2 s prints x1.50, and a value below 1 means that
  // live sync did better. The casts make the counts fit %llu, whatever type uint64_t is.
  std::printf(
      "%s: live %.3f s (writes %.3f s), %llu bytes; direct %.3f s (writes %.3f s), %llu bytes; time x%.2f, "
      "bytes x%.2f\n",
      where, live.seconds, live.write_seconds, static_cast<unsigned long long>(live.bytes), direct.seconds,
      direct.write_seconds, static_cast<unsigned long long>(direct.bytes), live.seconds / direct.seconds,
      static_cast<double>(live.bytes) / static_cast<double>(direct.bytes));
  const std::string figure = std::string("docs live sync of 1,000 writes with 4 KiB content to two peers, ") + where;
  const std::string peer = "writes, then a sync to each peer at once and the blobs through the downloader";
  // Both figures are costs, so they are recorded with lower as better.
  bench::record(figure + ", time", "s", live.seconds, peer, direct.seconds, bench::Better::Lower);
  bench::record(figure + ", bytes", "B", static_cast<double>(live.bytes), peer, static_cast<double>(direct.bytes),
                bench::Better::Lower);
}

}  // namespace

int main() {
  // The rows run one after the other, so they do not compete for the processor.
  const auto [q_live, q_direct] = quic_row();
  report("loopback QUIC", q_live, q_direct);
  const auto [m_live, m_direct] = memory_row();
  report("in-memory node", m_live, m_direct);
  return 0;
}
