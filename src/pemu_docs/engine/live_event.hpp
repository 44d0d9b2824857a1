// What a document's subscribers hear from the live sync engine: the engine's own events (contents that became
// available, neighbours coming and going, finished syncs), and the merged subscriber-facing LiveEvent that also
// carries the inserts made here or received from a peer; with their compact serialised forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/codec.hpp"
#include "pemu_base/key.hpp"
#include "pemu_docs/engine/state.hpp"
#include "pemu_docs/sync.hpp"

namespace pemu::docs::engine {

struct SyncDetails {
  uint64_t entries_received = 0;
  uint64_t entries_sent = 0;
  friend bool operator==(const SyncDetails&, const SyncDetails&) = default;
};

// One finished sync with a peer. `result` holds the counts, or the failure's display text.
struct SyncEvent {
  pemu_base::PublicKey peer;
  SyncOrigin origin = SyncOrigin::connect(SyncReason::DirectJoin);
  WallClock::time_point finished;
  WallClock::time_point started;
  std::expected<SyncDetails, std::string> result;
  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

namespace live_event {
struct InsertLocal { Entry entry; friend bool operator==(const InsertLocal&, const InsertLocal&) = default; };
struct InsertRemote {
  pemu_base::PublicKey from;
  Entry entry;
  ContentStatus content_status = ContentStatus::Missing;
  friend bool operator==(const InsertRemote&, const InsertRemote&) = default;
};
struct ContentReady { Hash hash; friend bool operator==(const ContentReady&, const ContentReady&) = default; };
struct PendingContentReady { friend bool operator==(const PendingContentReady&, const PendingContentReady&) = default; };
struct NeighborUp { pemu_base::PublicKey peer; friend bool operator==(const NeighborUp&, const NeighborUp&) = default; };
struct NeighborDown { pemu_base::PublicKey peer; friend bool operator==(const NeighborDown&, const NeighborDown&) = default; };
struct SyncFinished { SyncEvent event; friend bool operator==(const SyncFinished&, const SyncFinished&) = default; };
}  // namespace live_event

// The engine's own events to one document's subscribers.
using Event = std::variant<live_event::ContentReady, live_event::NeighborUp, live_event::NeighborDown,
                           live_event::SyncFinished, live_event::PendingContentReady>;

// What a subscriber receives: the store's inserts (entries without their signatures) and the engine's events.
using LiveEvent = std::variant<live_event::InsertLocal, live_event::InsertRemote, live_event::ContentReady,
                               live_event::PendingContentReady, live_event::NeighborUp, live_event::NeighborDown,
                               live_event::SyncFinished>;

LiveEvent to_live_event(Event event);

// The variant name, e.g. "ContentReady".
std::string_view display(const Event& event);
// "InsertLocal", "SyncFinished(ok)", ...: entries and contents are not shown.
std::string debug(const LiveEvent& event);

// Compact serialisation. Times are seconds since the Unix epoch and nanoseconds; a time before the epoch does
// not encode. Decoding carries nanoseconds of one second or more into the seconds and refuses a time the wall
// clock cannot hold, an unknown variant or reason, and key bytes that are no curve point.
base::codec::Result<void> encode(base::codec::Writer& w, const SyncEvent& event);
base::codec::Result<SyncEvent> decode_sync_event(base::codec::Reader& r);
base::codec::Result<void> encode(base::codec::Writer& w, const LiveEvent& event);
base::codec::Result<LiveEvent> decode_live_event(base::codec::Reader& r);
void encode(base::codec::Writer& w, const SyncOrigin& origin);
base::codec::Result<SyncOrigin> decode_sync_origin(base::codec::Reader& r);
base::codec::Result<void> encode_time(base::codec::Writer& w, WallClock::time_point t);
base::codec::Result<WallClock::time_point> decode_time(base::codec::Reader& r);

}  // namespace pemu::docs::engine
