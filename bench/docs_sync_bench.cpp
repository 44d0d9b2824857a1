// bench-deps: pemu_docs pemu_docs_testing
// Sync exchanges end to end: two file-backed document stores, each on its own thread, over the in-process
// transport (frames, flow control). Against the naive exchange over the same transport, in which each side
// sends every entry it holds in one frame and the other validates and stores all of them: 10,000 vs 10,000
// entries that differ in 10 (5 per side), and 10,000 entries to an empty store (the naive side pushes once).
// Time and stream bytes; the stores are checked equal after every exchange.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "report.hpp"

namespace {

using namespace pemu::docs;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kEntries = 10'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "docs_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// One device: a store file in its own directory, its thread, the namespace open for sync.
struct Device {
  Device(const NamespaceSecret& ns, uint8_t key_fill) {
    testing::HarnessOptions o;
    auto store = store::fs::Store::open(dir.file("docs.vorn"), testing::at_rest_key(key_fill));
    if (!store) fail("cannot open a store");
    o.store = std::move(*store);
    h.emplace(std::move(o));
    if (!h->run(h->handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))))
      fail("import");
    actor::OpenOpts opts;
    opts.sync = true;
    if (!h->run(h->handle().open(ns.id(), std::move(opts)))) fail("open");
  }
  void insert(const std::vector<SignedEntry>& entries) {
    h->run([&]() -> asio::awaitable<void> {
      for (const auto& e : entries) {
        auto r = co_await h->handle().insert_remote(e.namespace_id(), e, sync::PeerId{9}, ContentStatus::Complete);
        if (!r) fail("insert: " + r.error().to_string());
      }
    }());
  }
  testing::TempDir dir;
  std::optional<testing::ActorHarness> h;
};

std::vector<SignedEntry> shared_entries(const NamespaceSecret& ns) {
  const Author author = testing::author_from_seed(1);
  std::vector<SignedEntry> out;
  out.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    const std::string k = "docs/" + std::to_string(i);
    out.push_back(testing::make_entry(ns, author, k, 1'000'000 + i, "content of " + k));
  }
  return out;
}

std::vector<SignedEntry> own_entries(const NamespaceSecret& ns, char side, size_t n) {
  const Author author = testing::author_from_seed(side == 'a' ? 2 : 3);
  std::vector<SignedEntry> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::string(1, side) + "/" + std::to_string(i);
    out.push_back(testing::make_entry(ns, author, k, 2'000'000 + i, "only on " + k));
  }
  return out;
}

// A pair of devices holding the shared entries (Bob only when `bob_shares`) and `own` entries of each side.
struct Setup {
  Setup(const NamespaceSecret& ns, bool bob_shares, size_t own) : alice(ns, 1), bob(ns, 2) {
    auto shared = shared_entries(ns);
    alice.insert(shared);
    alice.insert(own_entries(ns, 'a', own));
    if (bob_shares) bob.insert(shared);
    bob.insert(own_entries(ns, 'b', own));
  }
  Device alice, bob;
};

struct Figures {
  double seconds = 0;
  uint64_t bytes = 0;
};

void check_equal(base::async::Runtime& rt, Setup& s, const NamespaceId& ns) {
  auto a = rt.block_on(testing::all_entries(s.alice.h->handle(), ns));
  auto b = rt.block_on(testing::all_entries(s.bob.h->handle(), ns));
  if (a != b || a.size() < kEntries) fail("the stores differ after the exchange");
}

// Ours: Alice dials Bob and they reconcile.
Figures reconcile(base::async::Runtime& rt, Setup& s, const NamespaceId& ns) {
  testing::SyncPeers peers;
  const auto t0 = SteadyClock::now();
  auto r = rt.block_on(peers.exchange(s.alice.h->handle(), s.bob.h->handle(), ns, testing::allow_all()));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!r.alice) fail("exchange (dialler): " + r.alice.error().debug());
  if (!r.bob) fail("exchange (acceptor): " + r.bob.error().debug());
  check_equal(rt, s, ns);
  return {seconds, peers.network().stream_bytes()};
}

// One side of the naive exchange on an open bidirectional stream: sends everything it holds (when `send`) in one
// frame, finishes, then stores every entry of the frame the other side sent (when there is one).
asio::awaitable<void> naive_side(actor::SyncHandle h, NamespaceId ns, pemu::quic::SendStream send,
                                 pemu::quic::RecvStream recv, bool send_all) {
  const net::codec::SyncCodec codec;
  // The other side's frame is read while ours is written: each is larger than a stream's window.
  auto rt = base::async::RuntimeHandle::current();
  if (!rt) fail("no run time");
  auto reading = rt->spawn([](pemu::quic::RecvStream& recv) -> asio::awaitable<std::vector<uint8_t>> {
    auto got = co_await recv.read_to_end(net::codec::SyncCodec::kDefaultReceiveCap);
    if (!got) fail("read: " + got.error().to_string());
    co_return std::move(*got);
  }(recv));
  if (send_all) {
    auto entries = co_await testing::all_entries(h, ns);
    const auto all = ranger::Key::make(ns, AuthorId{}, {});
    ranger::RangeItem item{ranger::Range{all, all}, {}, true};
    item.entries.reserve(entries.size());
    for (auto& e : entries) item.entries.emplace_back(std::move(e), ContentStatus::Complete);
    std::vector<uint8_t> frame;
    const net::codec::Message m = net::codec::Sync{ranger::Message{{std::move(item)}}};
    if (!codec.encode(m, frame)) fail("encode");
    if (!co_await send.write_all(frame)) fail("write");
  }
  if (!send.finish()) fail("finish");
  auto got = co_await reading.join();
  if (!got) fail("reading task");
  if (got->empty()) co_return;
  auto m = codec.decode_eof(*got);
  if (!m || !*m) fail("decode");
  auto* sync = std::get_if<net::codec::Sync>(&**m);
  if (!sync) fail("not a sync frame");
  auto step = co_await h.sync_process_message(ns, std::move(sync->message), sync::PeerId{7}, {});
  if (!step) fail("store: " + step.error().to_string());
}

// The naive exchange: both send all (`both`), or Alice alone pushes.
Figures naive(base::async::Runtime& rt, Setup& s, const NamespaceId& ns, bool both) {
  testing::SyncPeers peers;
  const auto t0 = SteadyClock::now();
  auto bob = rt.spawn([](testing::SyncPeers& peers, actor::SyncHandle h, NamespaceId ns, bool both)
                          -> asio::awaitable<void> {
    pemu::Connection c = co_await peers.accept_raw();
    auto s = co_await c.accept_bi();
    if (!s) fail("accept");
    co_await naive_side(std::move(h), ns, std::move(s->send), std::move(s->recv), both);
  }(peers, s.bob.h->handle(), ns, both));
  rt.block_on([](testing::SyncPeers& peers, actor::SyncHandle h, NamespaceId ns) -> asio::awaitable<void> {
    pemu::Connection c = co_await peers.dial_raw();
    auto s = co_await c.open_bi();
    if (!s) fail("open");
    co_await naive_side(std::move(h), ns, std::move(s->send), std::move(s->recv), true);
  }(peers, s.alice.h->handle(), ns));
  if (!rt.block_on(bob.join())) fail("the accepting side failed");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  check_equal(rt, s, ns);
  return {seconds, peers.network().stream_bytes()};
}

void record(const std::string& label, const std::string& peer, const Figures& ours, const Figures& theirs) {
  bench::record("docs sync " + label + ": wall time", "s", ours.seconds, peer, theirs.seconds, bench::Better::Lower);
  bench::record("docs sync " + label + ": stream bytes", "B", static_cast<double>(ours.bytes), peer,
                static_cast<double>(theirs.bytes), bench::Better::Lower);
  std::printf("%s: %.3f s, %llu B (%s %.3f s, %llu B)\n", label.c_str(), ours.seconds,
              static_cast<unsigned long long>(ours.bytes), peer.c_str(), theirs.seconds,
              static_cast<unsigned long long>(theirs.bytes));
}

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 4});
  if (!rt) fail("run time");
  const auto ns = testing::namespace_from_seed(5);
  {
    Setup mine(ns, true, 5), theirs(ns, true, 5);
    const Figures ours = reconcile(**rt, mine, ns.id());
    const Figures full = naive(**rt, theirs, ns.id(), true);
    record("10,000 vs 10,000 (10 differ)", "naive full exchange", ours, full);
  }
  {
    Setup mine(ns, false, 0), theirs(ns, false, 0);
    const Figures ours = reconcile(**rt, mine, ns.id());
    const Figures push = naive(**rt, theirs, ns.id(), false);
    record("10,000 to an empty store", "naive push", ours, push);
  }
  return 0;
}
