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

struct Settings {
  // A sub-range with at most this many local entries goes as its entries, otherwise as a fingerprint.
  size_t whole_range_limit = 1;
  // Sub-ranges a differing range splits into; at least 2.
  size_t split_count = 2;
};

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
// the store's namespace and an inconsistent store end it with an error; entries inserted before stay.
asio::awaitable<Result<std::optional<Message>>> process_message(Store& store, const Settings& settings,
                                                                Message message, const Callbacks& callbacks);

}  // namespace pemu::docs::ranger
