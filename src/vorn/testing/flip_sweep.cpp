// Byte-flip sweep over a cleanly closed database: open and read back after each single-byte flip.
#include "vorn/testing/flip_sweep.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/repair.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn::testing {
namespace {

using U64 = Integer<uint64_t>;
using Tables = std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>>;
// The multimap table "peers": one set large enough for a subtree of several pages, one small set held inline.
const std::map<uint64_t, uint64_t> PEER_SETS = {{5, 1500}, {9, 12}};

// Used both to build the image and to open each damaged copy, so a trial differs from the build by
// its flipped byte and not by its settings.
db::OpenOptions options() {
  db::OpenOptions o;
  o.region_size = uint64_t{1} << 20;
  o.read_cache_size_bytes = uint64_t{1} << 20;
  return o;
}

// Length runs from 8 to 307 bytes and the fill byte follows key and table, so a swapped or
// shortened value shows up. Fill bytes repeat every 256 keys, but lengths then differ: in table 0,
// k = 0 gives 8 bytes of 0 and k = 256 gives 36 bytes of 0.
std::vector<uint8_t> value_for(uint64_t table, uint64_t k) {
  return std::vector<uint8_t>(static_cast<size_t>(8 + (k * 13 + table) % 300), static_cast<uint8_t>(k * 7 + table));
}

// A database of three tables (one spanning several levels of pages) and a multimap table, cleanly closed.
std::vector<uint8_t> build(Tables& model) {
  auto disk = std::make_shared<CrashBackend>();
  {
    // The database is destroyed at the end of this block, before the image is taken below. The
    // shared disk outlives it.
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), options());
    if (!d) throw std::runtime_error("open failed");
    // Keys are multiples of 3, so the tables end at keys 5997, 117 and 0.
    const uint64_t rows[] = {2000, 40, 1};
    for (uint64_t t = 0; t < 3; ++t) {
      auto w = (*d)->begin_write();
      if (!w) throw std::runtime_error("begin_write failed");
      {
        // The table handle goes out of scope before the commit.
        const std::string name = fmt::format("table-{}", t);
        auto table = open_table<U64, ByteString>(**w, name);
        if (!table) throw std::runtime_error("open_table failed");
        for (uint64_t k = 0; k < rows[t]; ++k) {
          auto v = value_for(t, k);
          if (!table->insert(k * 3, Bytes(v))) throw std::runtime_error("insert failed");
          model[name][k * 3] = v;
        }
      }
      if (!(*w)->commit()) throw std::runtime_error("commit failed");
    }
    auto w = (*d)->begin_write();
    if (!w) throw std::runtime_error("begin_write failed");
    {
      auto peers = open_multimap_table<U64, U64>(**w, "peers");
      if (!peers) throw std::runtime_error("open_multimap_table failed");
      // These pairs do not go into `model`; read_back recomputes them from PEER_SETS, so the
      // factor 7 must be the same in both places.
      for (const auto& [k, n] : PEER_SETS)
        for (uint64_t v = 0; v < n; ++v)
          if (!peers->insert(k, v * 7)) throw std::runtime_error("multimap insert failed");
    }
    if (!(*w)->commit()) throw std::runtime_error("commit failed");
  }
  return disk->durable_image();
}

// Reads every table back; false on the first error. Wrong data is recorded in `wrong`.
bool read_back(db::Database& d, const Tables& model, std::string& wrong) {
  // False means a reported error. True means the reads ran without one, and the caller must then
  // look at `wrong` to tell right data from silently wrong data.
  auto r = d.begin_read();
  if (!r) return false;
  for (const auto& [name, rows] : model) {
    auto t = open_table<U64, ByteString>(**r, name);
    if (!t) return false;
    auto it = t->iter();
    if (!it) return false;
    // Walks the model in step with the table, which works because both yield keys in ascending
    // order.
    auto want = rows.begin();
    for (;;) {
      auto n = it->next();
      if (!n) return false;
      if (!*n) break;
      auto k = (*n)->first.value();
      if (!k) return false;
      const Bytes v = (*n)->second.bytes();
      // The end test comes first because `want` must not be dereferenced there; it also catches
      // surplus rows. The four-iterator std::equal compares lengths too.
      if (want == rows.end() || *k != want->first || !std::equal(v.begin(), v.end(), want->second.begin(),
                                                                  want->second.end())) {
        wrong = fmt::format("{}: key {} differs", name, *k);
        return true;
      }
      ++want;
    }
    if (want != rows.end()) {
      wrong = fmt::format("{}: rows missing from key {}", name, want->first);
      return true;
    }
    // Point lookups besides the scan, covering hits and misses: key 0 is in each table, 3 is
    // missing from table-2, and 2997 (999 * 3) is in table-0 alone.
    for (uint64_t probe : {uint64_t{0}, uint64_t{3}, uint64_t{2997}}) {
      auto got = t->get(probe);
      if (!got) return false;
      auto m = rows.find(probe);
      if (got->has_value() != (m != rows.end())) {
        wrong = fmt::format("{}: get {} presence differs", name, probe);
        return true;
      }
      // Presence already matched the model, so `m` is a valid row here.
      if (*got) {
        const Bytes v = (*got)->bytes();
        if (!std::equal(v.begin(), v.end(), m->second.begin(), m->second.end())) {
          wrong = fmt::format("{}: get {} differs", name, probe);
          return true;
        }
      }
    }
  }
  auto peers = open_multimap_table<U64, U64>(**r, "peers");
  if (!peers) return false;
  for (const auto& [k, n] : PEER_SETS) {
    auto values = peers->get(k);
    if (!values) return false;
    uint64_t want = 0;
    for (;;) {
      auto v = values->next();
      if (!v) return false;
      if (!*v) break;
      auto got = (*v)->value();
      if (!got) return false;
      // Values must come back ascending as 0, 7, 14 and so on. For key 9, with 12 values, the last
      // is 77 and a thirteenth is reported as wrong.
      if (want == n || *got != want * 7) {
        wrong = fmt::format("peers: key {} value {} differs", k, *got);
        return true;
      }
      ++want;
    }
    if (want != n) {
      wrong = fmt::format("peers: key {} has {} of {} values", k, want, n);
      return true;
    }
  }
  return true;
}

}  // namespace

// Each trial ends in exactly one outcome, so `trials` equals the four counters plus the size of
// `wrong`. `stride` must be at least 1 for the loop to advance; a `first` at or past the image's
// end gives no trials.
FlipSweepResult run_flip_sweep(uint64_t first, uint64_t stride, bool integrity_check) {
  Tables model;
  const std::vector<uint8_t> image = build(model);
  FlipSweepResult out;
  for (uint64_t off = first; off < image.size(); off += stride) {
    // A fresh copy per trial keeps flips from piling up.
    std::vector<uint8_t> flipped = image;
    // XOR with a nonzero mask changes the byte whatever it held: 0x00 becomes 0xa5 and 0xff
    // becomes 0x5a.
    flipped[off] ^= 0xa5;
    ++out.trials;
    auto disk = std::make_shared<CrashBackend>(std::move(flipped));
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), options());
    if (!d) {
      ++out.open_failed;
      continue;
    }
    if (integrity_check) {
      auto verified = db::primary_verifies(db::DatabaseInternals::memory(**d));
      // An error during the check and a clean "does not verify" both count as damage found.
      if (!verified || !*verified) {
        ++out.check_failed;
        continue;
      }
    }
    std::string wrong;
    // The return value is tested first, since `wrong` has a meaning only when the reads finished
    // without an error.
    if (!read_back(**d, model, wrong)) ++out.read_failed;
    else if (!wrong.empty()) out.wrong.push_back(fmt::format("offset {}: {}", off, wrong));
    else ++out.intact;
  }
  return out;
}

}  // namespace vorn::testing
