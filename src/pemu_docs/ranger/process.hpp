// Processing one received reconciliation message into the answer, with the caller's validation, insertion and
// content-status callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "pemu_docs/ranger/ranger.hpp"

namespace pemu::docs::ranger {

// Bounds on what one received message may ask of the store. An honest message's ranges never share a key
// (each answer part lies inside the received part it answers, and splitting gives disjoint sub-ranges), so its
// listings together read each local entry a few times at most, like the first message of an exchange does.
// The bounds sit above anything an honest exchange sends within the default frame cap: a part takes at least
// 133 bytes there, and an answer larger than a frame could not be received.
inline constexpr size_t kMaxReceivedParts = size_t{1} << 19;
inline constexpr size_t kMaxListedEntries = size_t{1} << 26;
// A 64 MiB frame less the sync message's variant index.
inline constexpr size_t kMaxAnswerBytes = (size_t{64} << 20) - 1;

struct Settings {
  // A sub-range with at most this many local entries goes as its entries, otherwise as a fingerprint.
  size_t whole_range_limit = 1;
  // Sub-ranges a differing range splits into; at least 2.
  size_t split_count = 2;
  // Parts of one received message.
  size_t max_parts = kMaxReceivedParts;
  // Entries listed from the store for one received message, over all its listings.
  size_t max_listed = kMaxListedEntries;
  // Encoded size of the answer to one received message.
  size_t max_answer_bytes = kMaxAnswerBytes;
};

// Encoded size of one part; of an item over `range` holding `entries`, each with its status.
size_t encoded_size(const MessagePart& part);
size_t item_encoded_size(const Range& range, std::span<const SignedEntry> entries);

// A received message's shape, before the store is touched: at most `max_parts` parts, and no key in two of its
// ranges (a repeated range, a range inside another, two that overlap, the whole set with anything else).
Result<void> check_received_parts(const Message& message, size_t max_parts = kMaxReceivedParts);

// How many content-status lookups of one list run at once.
inline constexpr size_t kMaxConcurrentStatusLookups = 64;

using ValidateCallback = std::function<bool(Store&, const SignedEntry&, ContentStatus)>;
using ReceivedEntry = std::pair<SignedEntry, ContentStatus>;
// The verdicts of a batch validation, which may still be being worked out.
class BatchVerdicts {
 public:
  virtual ~BatchVerdicts() = default;
  // Whether entry i of the batch is valid, waiting for the verdict if need be. Asked once per entry, in order.
  virtual bool valid(size_t i) = 0;
};
// The span and the entries stay alive and unchanged until the returned verdicts are destroyed.
using ValidateBatchCallback =
    std::function<std::unique_ptr<BatchVerdicts>(Store&, std::span<const ReceivedEntry* const>)>;
using InsertCallback = std::function<asio::awaitable<void>(Store&, const SignedEntry&, ContentStatus)>;
using ContentStatusCallback = std::function<asio::awaitable<ContentStatus>(const SignedEntry&)>;

struct Callbacks {
  ValidateCallback validate;
  // When set, used instead of `validate`: called once per message with every entry of its items, items in
  // message order and entries in item order, before any of them is inserted; each entry is inserted only once
  // its verdict says valid. Lets a caller check many signatures at once, or while earlier entries are being
  // stored; validation must not depend on what the message's own insertions change.
  ValidateBatchCallback validate_batch;
  InsertCallback on_insert;
  ContentStatusCallback content_status;
};

// The answer to `message`, or nullopt when there is nothing to send. Store failures, a received range outside
// the store's namespace, a message that fails check_received_parts or goes past a bound of `settings`, and an
// inconsistent store end it with an error; entries inserted before stay.
asio::awaitable<Result<std::optional<Message>>> process_message(Store& store, const Settings& settings,
                                                                Message message, const Callbacks& callbacks);

}  // namespace pemu::docs::ranger
