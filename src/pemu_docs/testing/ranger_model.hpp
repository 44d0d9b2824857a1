// The seeded model of reconciliation: two replicas built from one seed, reconciled, and checked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::testing {

struct ModelRun {
  bool converged = false;      // both hold the same validly signed entries
  bool needed_second = false;  // the first exchange alone did not make them equal
  bool bad_crossed = false;    // a badly signed entry reached the other side
  size_t exchanges = 1;
  size_t max_messages = 0;     // of the exchanges run
  size_t message_bound = 0;    // 2 ceil(log2 n) + 4
  std::string failure;         // an exchange error or the first differing entry
};

// Builds two replicas of a few hundred entries from `seed` (shared entries, newer and older versions, markers,
// keys that prefix other keys, a few badly signed ones), lets A dial B and, while they still differ, the
// other side dial, up to eight exchanges.
// Every seed must settle within two exchanges, with markers or without.
ModelRun run_model(uint64_t seed, bool markers, size_t entries_per_side = 250);

// The same over stores the factory makes (one per side), e.g. the document database's.
using StoreFactory = std::function<std::unique_ptr<ranger::Store>(const NamespaceId& ns)>;
ModelRun run_model(uint64_t seed, bool markers, size_t entries_per_side, const StoreFactory& make_store);

// Every entry of the store's namespace in key order (an unreadable one is left out).
std::vector<SignedEntry> all_entries(ranger::Store& store);

}  // namespace pemu::docs::testing
