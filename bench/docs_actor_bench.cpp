// bench-deps: pemu_docs pemu_docs_testing
// The document store thread against direct use of its parts: local inserts through the handle from 8 tasks
// against the same inserts on a replica on one thread; get_exact latency under 8 producers against a bare
// request/reply round trip of the run-time kit's actor; one 1,000-entry reconciliation item against two raw
// signature checks per entry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/async/actor.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "pemu_docs/actor/store_view.hpp"
#include "pemu_docs/actor/sync_handle.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using namespace pemu::docs;
using SteadyClock = std::chrono::steady_clock;

// With 10,000 inserts and 8 tasks, each task gets exactly 1,250, so the work divides evenly.
constexpr size_t kInserts = 10'000;
constexpr size_t kTasks = 8;

// The same index gives the same key on every run, so the compared benchmarks work on identical
// data: key_of(12) is the six bytes of "key/12".
std::vector<uint8_t> key_of(size_t i) {
  const std::string k = "key/" + std::to_string(i);
  return {k.begin(), k.end()};
}
// The hash is taken over the key's own bytes, as no content exists here. Both insert benchmarks
// call it inside their timed part, so its cost falls on both sides.
Hash hash_of(size_t i) {
  const auto k = key_of(i);
  return Hash(base::crypto::blake3::hash(k));
}

std::unique_ptr<base::async::Runtime> runtime(size_t workers) {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = workers, .blocking_threads = 1});
  if (!rt) std::abort();
  return std::move(*rt);
}

// Fixed seeds give the same namespace and author each time. Each call of store() returns a new
// in-memory store that knows both but holds no entries, so one measurement can't see another's
// inserts.
struct Doc {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author author = testing::author_from_seed(1);
  std::unique_ptr<store::fs::Store> store() const {
    auto s = store::fs::Store::memory();
    // The capability receives a secret rebuilt from its bytes, which leaves ns in place for later
    // calls and for signing test entries.
    if (!s->import_author(author) || !s->import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes()))))
      std::abort();
    return s;
  }
};

// Each caller gets a handle over a fresh store of its own, and shuts it down itself once its
// measurements are done.
actor::SyncHandle spawn(const Doc& doc) {
  auto h = actor::SyncHandle::spawn(doc.store(), nullptr, "bench");
  if (!h) std::abort();
  return std::move(*h);
}

// Inserts per second through the handle, 8 tasks sharing the keys.
double inserts_through_handle(const Doc& doc, base::async::Runtime& rt) {
  auto h = spawn(doc);
  // The document is opened before the clock starts, so opening is not part of the rate.
  if (!rt.block_on(h.open(doc.ns.id(), actor::OpenOpts{}))) std::abort();
  // One run only: a second would find the keys of the first already in the store and measure
  // something else.
  const double s = bench::best_of(1, [&] {
    std::vector<base::async::JoinHandle<void>> tasks;
    // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters live
    // in the coroutine's frame, while captures would die with the temporary lambda at the end of
    // this statement, before the task has finished.
    for (size_t t = 0; t < kTasks; ++t)
      tasks.push_back(rt.spawn([](actor::SyncHandle h, NamespaceId ns, AuthorId a, size_t t) -> asio::awaitable<void> {
        // Striding by the task count gives each task its own keys: task 3 inserts 3, 11, 19 and so
        // on, and no key is inserted twice.
        for (size_t i = t; i < kInserts; i += kTasks) {
          auto done = co_await h.insert_local(ns, a, key_of(i), hash_of(i), 1);
          if (!done) std::abort();
        }
      }(h, doc.ns.id(), doc.author.id(), t)));
    for (auto& task : tasks) (void)rt.block_on(task.join());
    // The flush comes after all tasks are joined and still inside the timed part, so writes held
    // back until then are paid for. The direct variant flushes at the same point.
    if (!rt.block_on(h.flush_store())) std::abort();
  });
  (void)rt.block_on(h.shutdown());
  return kInserts / s;
}

// The same inserts as the thread performs them (author lookup, sign, put, event), on one thread, directly.
double inserts_direct(const Doc& doc) {
  auto store = doc.store();
  auto info = store->load_replica_info(doc.ns.id());
  if (!info) std::abort();
  sync::ReplicaInfo replica_info(std::move(info->capability));
  const double s = bench::best_of(1, [&] {
    for (size_t i = 0; i < kInserts; ++i) {
      auto author = store->get_author(doc.author.id());
      // The outer check catches a failed lookup, the inner one an author the store does not have.
      if (!author || !*author) std::abort();
      actor::StoreReplicaView view(*store, doc.ns.id());
      sync::Replica r(view, replica_info);
      if (!r.insert_local(key_of(i), **author, hash_of(i), 1)) std::abort();
    }
    if (!store->flush()) std::abort();
  });
  return kInserts / s;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Takes the samples by value because it sorts them. The input must not be empty. For 16,000
// samples p50 is element 8,000 and p99 element 15,840.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

constexpr size_t kCallsPerProducer = 2'000;

// get_exact latency (µs) with 8 producers calling at once.
Percentiles get_exact_latency(const Doc& doc, base::async::Runtime& rt) {
  auto h = spawn(doc);
  if (!rt.block_on(h.open(doc.ns.id(), actor::OpenOpts{}))) std::abort();
  // Exactly these 100 keys are read below, so every lookup must find an entry.
  for (size_t i = 0; i < 100; ++i)
    if (!rt.block_on(h.insert_local(doc.ns.id(), doc.author.id(), key_of(i), hash_of(i), 1))) std::abort();
  std::vector<base::async::JoinHandle<std::vector<double>>> tasks;
  for (size_t t = 0; t < kTasks; ++t)
    tasks.push_back(rt.spawn([](actor::SyncHandle h, NamespaceId ns, AuthorId a, size_t t) -> asio::awaitable<std::vector<double>> {
      std::vector<double> lat;
      lat.reserve(kCallsPerProducer);
      for (size_t i = 0; i < kCallsPerProducer; ++i) {
        // The clock starts before the key is built and stops once the task has resumed, so a
        // sample includes any wait behind the other producers' requests.
        const auto t0 = SteadyClock::now();
        // The offset makes producers ask for different keys at the same step: task 3 starts at key
        // 21 and wraps to key 0 at i = 79.
        auto got = co_await h.get_exact(ns, a, key_of((t * 7 + i) % 100), false);
        if (!got || !*got) std::abort();
        lat.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      }
      co_return lat;
    }(h, doc.ns.id(), doc.author.id(), t)));
  std::vector<double> all;
  for (auto& task : tasks) {
    auto lat = rt.block_on(task.join());
    all.insert(all.end(), lat->begin(), lat->end());
  }
  (void)rt.block_on(h.shutdown());
  return percentiles(std::move(all));
}

// The run-time kit's actor answering a bare request, with the same 8 producers.
struct Echo {
  size_t key;
  using Reply = size_t;
};
using EchoMsg = std::variant<base::async::Call<Echo>>;

// The server runs on a one-thread run time of its own while the producers run on rt, so each
// request and each reply crosses threads.
Percentiles kit_round_trip(base::async::Runtime& rt) {
  auto single = base::async::Runtime::single_thread({.name = "echo"});
  if (!single) std::abort();
  // Each producer awaits its reply before calling again, so at most 8 requests are outstanding.
  auto [addr, box] = base::async::mailbox<EchoMsg>(1024);
  auto server = (*single)->spawn([](base::async::Mailbox<EchoMsg> box) -> asio::awaitable<void> {
    while (auto msg = co_await box.recv()) {
      auto& call = std::get<base::async::Call<Echo>>(*msg);
      call.respond(call.request.key + 1);
    }
  }(std::move(box)));
  std::vector<base::async::JoinHandle<std::vector<double>>> tasks;
  for (size_t t = 0; t < kTasks; ++t)
    tasks.push_back(rt.spawn([](base::async::Address<EchoMsg> a) -> asio::awaitable<std::vector<double>> {
      std::vector<double> lat;
      for (size_t i = 0; i < kCallsPerProducer; ++i) {
        const auto t0 = SteadyClock::now();
        auto r = co_await a.call(Echo{i});
        if (!r) std::abort();
        lat.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      }
      co_return lat;
    }(addr)));
  std::vector<double> all;
  for (auto& task : tasks) {
    auto lat = rt.block_on(task.join());
    all.insert(all.end(), lat->begin(), lat->end());
  }
  // Gives up the last address. Only then does recv() come back empty and end the server's loop;
  // without this the join below would never return.
  addr = {};
  (void)(*single)->block_on(server.join());
  return percentiles(std::move(all));
}

constexpr size_t kItemEntries = 1'000;

// Entries per second of one received item of 1,000 entries into an empty replica over the document database.
double process_item(const Doc& doc) {
  const Author other = testing::author_from_seed(2);
  ranger::RangeItem item;
  // Equal bounds are the usual way in range-based set reconciliation to denote the whole set.
  item.range.start = item.range.end = RecordIdentifier::make(doc.ns.id(), AuthorId{}, {});
  item.is_reply = true;
  for (size_t i = 0; i < kItemEntries; ++i)
    item.entries.emplace_back(testing::make_entry(doc.ns, other, "k" + std::to_string(i), 1000 + i, "v"),
                              ContentStatus::Complete);
  // Every run starts from a fresh store, as the entries must be new to the replica. Creating the
  // store and copying the item into the message are therefore part of the measured time.
  const double s = bench::best_of(3, [&] {
    auto store = doc.store();
    auto info = store->load_replica_info(doc.ns.id());
    sync::ReplicaInfo replica_info(std::move(info->capability));
    actor::StoreReplicaView view(*store, doc.ns.id());
    sync::Replica r(view, replica_info);
    sync::SyncOutcome outcome;
    ranger::Message m;
    m.parts.emplace_back(item);
    auto answer = testing::run(r.sync_process_message(std::move(m), {}, outcome));
    if (!answer || outcome.entries_received != kItemEntries) std::abort();
  });
  return kItemEntries / s;
}

// Two raw signature checks per entry: the floor of validating what arrives.
double raw_verifies(const Doc& doc) {
  // Same seeds, keys and timestamps as in process_item, so both figures concern the same 1,000
  // entries.
  const Author other = testing::author_from_seed(2);
  std::vector<SignedEntry> entries;
  for (size_t i = 0; i < kItemEntries; ++i)
    entries.push_back(testing::make_entry(doc.ns, other, "k" + std::to_string(i), 1000 + i, "v"));
  const auto ns_key = doc.ns.public_key();
  const auto author_key = other.public_key();
  const double s = bench::best_of(3, [&] {
    for (const auto& e : entries) {
      // Both signatures cover the same encoded bytes, so one encoding per entry serves two checks.
      // It is timed too.
      const auto bytes = e.entry.to_vec();
      if (!ns_key.verify(bytes, e.signature.namespace_signature)) std::abort();
      if (!author_key.verify(bytes, e.signature.author_signature)) std::abort();
    }
  });
  return kItemEntries / s;
}

}  // namespace

int main() {
  const Doc doc;
  auto rt = runtime(4);
  const double handle = inserts_through_handle(doc, *rt);
  const double direct = inserts_direct(doc);
  bench::record("docs actor: 10,000 insert_local via SyncHandle, 8 tasks", "entries/s", handle,
                "direct Replica calls, one thread", direct);
  const auto lat = get_exact_latency(doc, *rt);
  const auto kit = kit_round_trip(*rt);
  // Latencies are recorded with Better::Lower; the rates pass no direction.
  bench::record("docs actor: get_exact p50, 8 producers", "us", lat.p50, "kit actor round trip p50", kit.p50,
                bench::Better::Lower);
  bench::record("docs actor: get_exact p99, 8 producers", "us", lat.p99, "kit actor round trip p99", kit.p99,
                bench::Better::Lower);
  const double item = process_item(doc);
  const double verifies = raw_verifies(doc);
  bench::record("docs actor: sync_process_message, one 1,000-entry item", "entries/s", item,
                "two raw verifies per entry", verifies);
  std::printf("insert via handle %.0f/s, direct %.0f/s; get_exact p50 %.1f us p99 %.1f us, kit p50 %.1f p99 %.1f; "
              "item %.0f entries/s, raw verifies %.0f/s\n",
              handle, direct, lat.p50, lat.p99, kit.p50, kit.p99, item, verifies);
  rt->shutdown();
}
