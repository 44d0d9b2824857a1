// Test and benchmark helpers for reconciliation.
#include "pemu_docs/testing/ranger_sim.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/crypto/blake3.hpp"

namespace pemu::docs::testing {

namespace {
// The tag keeps a namespace and an author of the same seed from sharing a secret; the remaining 30
// bytes stay zero.
std::array<uint8_t, 32> seed_bytes(uint8_t tag, uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b[0] = tag;
  b[1] = seed;
  return b;
}
}  // namespace

NamespaceSecret namespace_from_seed(uint8_t seed) { return NamespaceSecret::from_bytes(seed_bytes('n', seed)); }
Author author_from_seed(uint8_t seed) { return Author::from_bytes(seed_bytes('a', seed)); }

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Hash hash_of(std::string_view content) {
  return Hash(base::crypto::blake3::hash(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
}

SignedEntry make_entry(const NamespaceSecret& ns, const Author& author, std::string_view key, uint64_t timestamp,
                       std::string_view content, std::optional<uint64_t> len) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  auto key_bytes = std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // `len` changes only the recorded length. The hash still covers `content`, so a test can make a
  // record whose two parts disagree.
  Record rec{len.value_or(content.size()), Hash(base::crypto::blake3::hash(bytes)), timestamp};
  Entry e{RecordIdentifier::make(ns.id(), author.id(), key_bytes), rec};
  return e.sign(ns, author);
}

// Empty content is what marks a deletion: length 0 and the hash of no bytes.
SignedEntry make_marker(const NamespaceSecret& ns, const Author& author, std::string_view key, uint64_t timestamp) {
  return make_entry(ns, author, key, timestamp, "");
}

// The task has to finish on this context alone, since `io.run()` returns once no work is left
// there and the result is then taken.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Thrown inside the handler, it leaves through `io.run()` and so reaches the caller.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}
// The header declares this instance extern and the template body is only here, so another result
// type needs its own instantiation.
template ranger::Result<std::optional<ranger::Message>> run(
    asio::awaitable<ranger::Result<std::optional<ranger::Message>>>);

// `inserted` is kept as a pointer and must outlive the callbacks; null turns counting off.
ranger::Callbacks validating_callbacks(const NamespaceId& ns, size_t* inserted) {
  ranger::Callbacks cb;
  cb.validate = [ns](ranger::Store&, const SignedEntry& e, ContentStatus status) {
    UncachedKeys keys;
    auto now = system_time_now();
    // An unreadable clock makes the entry invalid.
    return now && validate_entry(*now, keys, ns, e, SyncOrigin{{}, status}).has_value();
  };
  cb.on_insert = [inserted](ranger::Store&, const SignedEntry&, ContentStatus) -> asio::awaitable<void> {
    if (inserted) ++*inserted;
    co_return;
  };
  cb.content_status = [](const SignedEntry&) -> asio::awaitable<ContentStatus> { co_return ContentStatus::Complete; };
  return cb;
}

// Messages pass directly from one store to the other, one at a time; an empty answer ends the
// exchange. On an error the counts so far are kept.
ExchangeResult exchange(ranger::Store& a, ranger::Store& b, const ranger::Callbacks& cb_a,
                        const ranger::Callbacks& cb_b, size_t max_messages) {
  ExchangeResult r;
  auto first = ranger::init(a);
  if (!first) {
    r.error = first.error();
    return r;
  }
  std::optional<ranger::Message> msg = std::move(*first);
  ranger::Store* receiver = &b;
  const ranger::Callbacks* cb = &cb_b;
  while (msg) {
    // The message is counted before it is processed, so with a limit of 1000 the 1001st is refused
    // and `messages` reads 1001.
    if (++r.messages > max_messages) {
      r.error = ranger::Error("exchange does not end");
      return r;
    }
    // Measured before the message is moved into processing.
    r.bytes += msg->encoded_size();
    auto answer = run(ranger::process_message(*receiver, ranger::Settings{}, std::move(*msg), *cb));
    if (!answer) {
      r.error = answer.error();
      return r;
    }
    msg = std::move(*answer);
    // The store and its callbacks must switch together, or one side would process with the other's
    // callbacks.
    receiver = receiver == &a ? &b : &a;
    cb = cb == &cb_a ? &cb_b : &cb_a;
  }
  return r;
}

}  // namespace pemu::docs::testing
