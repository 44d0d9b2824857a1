// The garbage collector: the mark phase (every tagged and temporarily tagged blob and the hashes the hash
// sequences among them list), the sweep phase (every other blob deleted in batches, then one sync), one run of
// both and the loop that repeats runs.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "pemu_blobs/store/fs/options.hpp"

namespace pemu::blobs::store::fs {

// How the collector reaches the store: it hands over one command at a time. A store that has gone drops the
// command, which closes its reply channels; the collector reads that as a failed request.
using GcClient = std::function<asio::awaitable<void>(Command)>;

// A client over a store's command channel that does not keep the channel open: once every other sender is
// gone, each command is dropped.
GcClient gc_client(base::async::WeakSender<Command> tx);

// An item of the mark or the sweep stream. The sweep produces only DebugText and Error.
struct GcEvent {
  struct DebugText {
    std::string text;
  };
  struct Warning {
    std::string text;
    std::optional<api::Error> error;
  };
  // The phase failed; always the last item.
  struct Error {
    api::Error error;
  };
  std::variant<DebugText, Warning, Error> event;
};
using GcMarkEvent = GcEvent;
using GcSweepEvent = GcEvent;

// A phase as a pull-driven stream: nothing is sent before the first next(), and each next() advances the phase
// until it has one event (nullopt once the phase has ended). The stream borrows the live set.
class GcStream {
 public:
  GcStream(GcStream&&) noexcept;
  GcStream& operator=(GcStream&&) noexcept;
  ~GcStream();

  asio::awaitable<std::optional<GcEvent>> next();

  struct State;

 private:
  friend GcStream gc_mark(GcClient client, LiveSet& live);
  friend GcStream gc_sweep(GcClient client, const LiveSet& live);
  explicit GcStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The largest number of hashes one deletion request of the sweep carries.
inline constexpr size_t kGcDeleteBatch = 100;
// The reply capacity of the listing and of the export of a hash sequence.
inline constexpr size_t kGcStreamCapacity = 32;

// Fills `live` with the hashes of every tag and temporary tag and every hash that a HashSeq root lists. Every
// HashSeq root is read whole (even when its hash is live already); any failure to read one, a listing error or
// an export that ends without its end item ends the phase with Error, so the sweep never runs on a partial
// live set.
GcStream gc_mark(GcClient client, LiveSet& live);
// Deletes every listed blob outside `live`, in requests of at most kGcDeleteBatch hashes in listing order, then
// syncs the database; the last DebugText gives the number of hashes handed to deletion.
GcStream gc_sweep(GcClient client, const LiveSet& live);

// One run: clears the store's protected set, marks, sweeps. Events are logged on "pemu_blobs::store::gc".
asio::awaitable<std::expected<void, api::Error>> gc_run_once(GcClient client, LiveSet& live);

// The collector loop: empties the live set, sleeps `config.interval` on `clock`, asks the protect callback and
// runs once; it ends when a run fails or when `stop` is cancelled.
asio::awaitable<void> run_gc(GcClient client, GcConfig config, base::async::Clock& clock,
                             base::async::CancellationToken stop);

// "5s", "1.5s", "500ms", "250µs", "10ns".
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace pemu::blobs::store::fs
