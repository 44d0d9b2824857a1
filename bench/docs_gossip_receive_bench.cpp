// bench-deps: pemu_docs pemu_docs_testing
// The live engine's gossip receive loop: 10,000 Put messages, as the gossip layer hands them to a topic's
// subscriber, through the receive loop into the document store, against 10,000 direct insert_remote calls of the
// same entries into a fresh store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "pemu_docs/engine/gossip.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "report.hpp"

namespace {

using namespace pemu::docs;
namespace gapi = pemu_gossip::api;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each measured run gets its own in-memory store, so no run meets entries that an earlier one left
// behind.
actor::SyncHandle open_store(base::async::Runtime& rt, const NamespaceSecret& ns) {
  auto h = actor::SyncHandle::spawn(store::fs::Store::memory(), nullptr, "bench");
  if (!h) std::abort();
  // The import comes before the open, which names the namespace by its id. The capability gets a
  // secret rebuilt from the bytes, so the caller keeps ns for the next store.
  if (!rt.block_on(h->import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes()))))) std::abort();
  actor::OpenOpts opts;
  opts.sync = true;
  if (!rt.block_on(h->open(ns.id(), std::move(opts)))) std::abort();
  return std::move(*h);
}

// Runs after the clock has been read. The keys are all distinct, so a count of n shows that none
// of the entries was dropped on the way.
void check_stored(base::async::Runtime& rt, actor::SyncHandle& h, const NamespaceId& ns, size_t n) {
  if (rt.block_on(testing::all_entries(h, ns)).size() != n) std::abort();
  if (!rt.block_on(h.shutdown())) std::abort();
}

// The sender is taken by value and goes away with this coroutine, which ends the stream for the
// receive loop. The events are only read through the pointer, so the next round can send them
// again; the vector must outlive the coroutine.
asio::awaitable<void> feed(base::async::Sender<gapi::Event> tx, const std::vector<gapi::Event>* events) {
  for (const auto& ev : *events) {
    auto sending = tx.send(ev);
    if (!co_await std::move(sending)) std::abort();
  }
}

asio::awaitable<double> through_loop(actor::SyncHandle h, NamespaceId ns, const std::vector<gapi::Event>* events) {
  auto [tx, rx] = base::async::channel<gapi::Event>(engine::kGossipSubscriptionCapacity);
  // Nothing reads live_rx here, but it stays in scope until the loop is done, so that live_tx
  // keeps a receiver.
  auto [live_tx, live_rx] = base::async::channel<engine::ToLiveActor>(engine::kLiveInboxCapacity);
  const auto t = Clock::now();
  auto feeding = feed(std::move(tx), events);
  auto looping = engine::receive_loop(ns, gapi::GossipReceiver(std::move(rx)), std::move(live_tx), std::move(h));
  using namespace asio::experimental::awaitable_operators;
  // Feeder and loop run side by side, and the joint wait ends when both are done. Feeding
  // everything first could stall on a full channel that nobody reads.
  auto joint = std::move(feeding) && std::move(looping);
  auto both = co_await std::move(joint);
  // The loop must have ended well and counted as many events as were fed, here 10,000.
  if (!both.result || both.events != events->size()) std::abort();
  co_return seconds_since(t);
}

// Awaits each insert before it starts the next, so the calls never overlap.
asio::awaitable<double> direct(actor::SyncHandle h, NamespaceId ns, const std::vector<SignedEntry>* entries,
                               sync::PeerId from) {
  const auto t = Clock::now();
  for (const auto& e : *entries) {
    auto inserting = h.insert_remote(ns, e, from, ContentStatus::Complete);
    if (!co_await std::move(inserting)) std::abort();
  }
  co_return seconds_since(t);
}

}  // namespace

int main() {
  constexpr size_t kEntries = 10'000;
  constexpr int kRounds = 5;
  auto rt = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "bench", .worker_threads = 2, .blocking_threads = 1});
  if (!rt) std::abort();
  const auto ns = testing::namespace_from_seed(1);
  const auto author = testing::author_from_seed(1);
  // The same peer is the sender in the gossip messages and the source of the direct inserts.
  const auto from = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{7}).public_key();
  std::vector<SignedEntry> entries;
  std::vector<gapi::Event> events;
  // Signing and encoding happen here, outside both timings; each event carries the same entry that
  // the direct path inserts.
  for (size_t i = 0; i < kEntries; ++i) {
    entries.push_back(testing::make_entry(ns, author, "key/" + std::to_string(i), 1000 + i, "c" + std::to_string(i)));
    events.push_back(gapi::Received{gapi::Message{gapi::Bytes(engine::encode_put(entries.back())),
                                                  pemu_gossip::proto::plumtree::DeliveryScope::swarm(0), from}});
  }

  double ours_best = 1e9, peer_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto a = open_store(**rt, ns);
    // The coroutine gets a copy of the handle, so a can still be counted and shut down afterwards.
    ours_best = std::min(ours_best, (*rt)->block_on(through_loop(a, ns.id(), &events)));
    check_stored(**rt, a, ns.id(), kEntries);
    auto b = open_store(**rt, ns);
    peer_best = std::min(peer_best, (*rt)->block_on(direct(b, ns.id(), &entries, from.as_bytes())));
    check_stored(**rt, b, ns.id(), kEntries);
  }
  std::printf("receive loop: %.0f entries/s; direct insert_remote: %.0f entries/s\n", kEntries / ours_best,
              kEntries / peer_best);
  bench::record("gossip receive loop into the store (10,000 Put)", "entries/s", kEntries / ours_best,
                "direct insert_remote", kEntries / peer_best);
  return 0;
}
