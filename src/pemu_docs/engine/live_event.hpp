// The events a document's subscribers receive from the live sync engine: inserts made here or received from a
// peer, contents that became available, neighbours coming and going, and finished sync exchanges.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "pemu_base/key.hpp"
#include "pemu_docs/engine/state.hpp"
#include "pemu_docs/sync.hpp"
#include "pemu_docs/sync/event.hpp"

namespace pemu::docs::engine {

// One finished sync exchange with a peer; `error` holds the failure's message chain when it failed.
struct SyncEvent {
  pemu_base::PublicKey peer;
  SyncOrigin origin = SyncOrigin::connect(SyncReason::DirectJoin);
  uint64_t entries_received = 0;
  uint64_t entries_sent = 0;
  std::optional<std::string> error;
  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

namespace live_event {
struct InsertLocal { SignedEntry entry; friend bool operator==(const InsertLocal&, const InsertLocal&) = default; };
struct InsertRemote {
  sync::PeerId from{};
  SignedEntry entry;
  ContentStatus content_status = ContentStatus::Missing;
  friend bool operator==(const InsertRemote&, const InsertRemote&) = default;
};
struct ContentReady { Hash hash; friend bool operator==(const ContentReady&, const ContentReady&) = default; };
struct PendingContentReady { friend bool operator==(const PendingContentReady&, const PendingContentReady&) = default; };
struct NeighborUp { pemu_base::PublicKey peer; friend bool operator==(const NeighborUp&, const NeighborUp&) = default; };
struct NeighborDown { pemu_base::PublicKey peer; friend bool operator==(const NeighborDown&, const NeighborDown&) = default; };
struct SyncFinished { SyncEvent event; friend bool operator==(const SyncFinished&, const SyncFinished&) = default; };
}  // namespace live_event

using LiveEvent = std::variant<live_event::InsertLocal, live_event::InsertRemote, live_event::ContentReady,
                               live_event::PendingContentReady, live_event::NeighborUp, live_event::NeighborDown,
                               live_event::SyncFinished>;

// "InsertLocal", "SyncFinished(ok)", ...: entries and contents are not shown.
std::string debug(const LiveEvent& event);

}  // namespace pemu::docs::engine
