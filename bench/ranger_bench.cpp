// bench-deps: pemu_docs pemu_docs_testing
// Range-based reconciliation of in-memory stores of signed entries (signatures checked) against a naive full
// exchange in which each side sends every entry in one message and the other validates and puts all of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pemu_docs/testing/ranger_sim.hpp"
#include "report.hpp"

namespace {

using namespace pemu::docs;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds up both directions of the naive exchange.
struct Naive {
  size_t bytes = 0;
  double seconds = 0;
};

// Sends every entry of `from` to `to` in one message; `to` validates and puts each.
size_t push(ranger::MemoryStore& from, ranger::MemoryStore& to, const ranger::Callbacks& cb) {
  // Equal bounds denote the whole key space in range-based reconciliation, so this one item covers
  // every entry.
  ranger::RangeItem item{ranger::Range{*from.get_first(), *from.get_first()}, {}, true};
  for (auto& e : from.entries()) item.entries.emplace_back(e, ContentStatus::Complete);
  ranger::Message m{{std::move(item)}};
  const size_t bytes = m.encoded_size();
  // The loop reads the entries out of the message, because item was moved into it. An entry that
  // fails validation is not put.
  for (const auto& [e, status] : std::get<ranger::RangeItem>(m.parts[0]).entries)
    if (cb.validate(to, e, status)) (void)ranger::put(to, e);
  return bytes;
}

// Both stores share n entries, and differing is split evenly: 10 gives 5 entries only in a and 5
// only in b. With to_empty, b starts with nothing and differing has no effect.
void compare(size_t n, size_t differing, bool to_empty) {
  const auto ns = testing::namespace_from_seed(1);
  const auto author = testing::author_from_seed(1);
  const auto cb = testing::validating_callbacks(ns.id());
  ranger::MemoryStore a(ns.id()), b(ns.id());
  for (size_t i = 0; i < n; ++i) {
    // The entry is made once and put into both stores, so the shared part is identical on both
    // sides.
    auto e = testing::make_entry(ns, author, "key/" + std::to_string(i), 1000 + i, "content " + std::to_string(i));
    (void)a.entry_put(e);
    if (!to_empty) (void)b.entry_put(e);
  }
  for (size_t i = 0; i < differing / 2 && !to_empty; ++i) {
    (void)a.entry_put(testing::make_entry(ns, author, "only-a/" + std::to_string(i), 5, "a"));
    (void)b.entry_put(testing::make_entry(ns, author, "only-b/" + std::to_string(i), 5, "b"));
  }
  // The copies must be taken before the exchange, which changes a and b; the naive run then starts
  // from the same state.
  ranger::MemoryStore na = a, nb = b;

  auto t = Clock::now();
  auto r = testing::exchange(a, b, cb, cb);
  const double ours = seconds_since(t);
  // Both stores must end up equal, otherwise the program exits before recording a figure for a
  // failed run.
  if (r.error || a.entries() != b.entries()) {
    std::fprintf(stderr, "reconciliation failed\n");
    std::exit(1);
  }
  t = Clock::now();
  Naive naive;
  naive.bytes += push(na, nb, cb);
  // An empty side has nothing to send back, so there a single push is the full exchange.
  if (!to_empty) naive.bytes += push(nb, na, cb);
  naive.seconds = seconds_since(t);

  // Gives "10000 vs 10000" or "10000 to empty", which keeps the two cases apart in the records.
  const std::string label = std::to_string(n) + (to_empty ? " to empty" : " vs " + std::to_string(n));
  bench::record("reconcile " + label + ": wall time", "s", ours, "naive full exchange", naive.seconds,
                bench::Better::Lower);
  bench::record("reconcile " + label + ": bytes both ways", "B", static_cast<double>(r.bytes), "naive full exchange",
                static_cast<double>(naive.bytes), bench::Better::Lower);
  std::printf("%s: %zu messages, %zu bytes (naive %zu), %.3f s (naive %.3f s)\n", label.c_str(), r.messages, r.bytes,
              naive.bytes, ours, naive.seconds);
}

}  // namespace

int main() {
  compare(10'000, 10, false);
  compare(10'000, 0, true);
  // Setting the variable to any value, even an empty one, turns the large case on.
  if (std::getenv("DC_BENCH_LARGE")) compare(100'000, 10, false);
  return 0;
}
