// Test and benchmark helpers for reconciliation: deterministic keys, signed entries, and a driver that runs a
// whole exchange between two in-memory stores.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pemu_docs/ranger/memory_store.hpp"
#include "pemu_docs/ranger/process.hpp"

namespace pemu::docs::testing {

// Keys made from one seed byte, so fixtures are stable.
NamespaceSecret namespace_from_seed(uint8_t seed);
Author author_from_seed(uint8_t seed);

// The bytes of a string, and the hash an entry records for that content.
std::vector<uint8_t> bytes(std::string_view s);
Hash hash_of(std::string_view content);

// A signed entry whose content is `content` (its hash and length); `len` overrides the length.
SignedEntry make_entry(const NamespaceSecret& ns, const Author& author, std::string_view key, uint64_t timestamp,
                       std::string_view content, std::optional<uint64_t> len = std::nullopt);
// A deletion marker.
SignedEntry make_marker(const NamespaceSecret& ns, const Author& author, std::string_view key, uint64_t timestamp);

// Runs a coroutine to its end on a private io_context; an exception escapes.
template <class T>
T run(asio::awaitable<T> task);
extern template ranger::Result<std::optional<ranger::Message>> run(
    asio::awaitable<ranger::Result<std::optional<ranger::Message>>>);

// Callbacks that validate as a replica does (both signatures, the namespace, the time), count inserts, and
// report every content as Complete.
ranger::Callbacks validating_callbacks(const NamespaceId& ns, size_t* inserted = nullptr);

struct ExchangeResult {
  size_t messages = 0;        // including the initial one
  size_t bytes = 0;           // encoded reconciliation messages, both ways
  std::optional<ranger::Error> error;
};

// A dials B: A sends init, then the two answer each other until one has nothing to say. Stops with an error
// after max_messages.
ExchangeResult exchange(ranger::Store& a, ranger::Store& b, const ranger::Callbacks& cb_a,
                        const ranger::Callbacks& cb_b, size_t max_messages = 1000);

}  // namespace pemu::docs::testing
