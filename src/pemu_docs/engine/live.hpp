// The live actor: the one task that owns every syncing document's live state. It joins each document's gossip
// topic, dials and admits syncs with peers (one per peer and document, crossing dials settled by the state
// table), fetches the content of arriving entries, tells its gossip neighbours of finished syncs and fetched
// content, and serves the engine's handle and the sync handler through its inbox.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_docs/actor/sync_handle.hpp"
#include "pemu_docs/engine/gossip.hpp"
#include "pemu_docs/engine/messages.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_gossip/api/api.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu::docs::engine {

// Room of the channel on which the document store hands the actor its documents' insert events.
inline constexpr size_t kReplicaEventsCapacity = 1024;

struct LiveActorParts {
  base::async::RuntimeHandle rt;
  actor::SyncHandle sync;
  // This device's id, its dialer, and the endpoint's lookup registry (the actor's in-memory lookup of addresses
  // named in StartSync is added there; without a registry such addresses are only joined and dialled by id).
  pemu_gossip::net::GossipNet net;
  pemu_gossip::api::GossipApi gossip;
  blobs::api::Store blob_store;
  blobs::api::downloader::Downloader downloader;
  net::SyncOptions sync_options;
  GossipStateOptions gossip_options;
  size_t replica_events_capacity = kReplicaEventsCapacity;
  // While content is missing, it is asked of each document's neighbours again this often (on the gossip
  // options' clock): an announcement that crossed its entry on the way is not the end of it.
  base::async::Duration missing_retry = std::chrono::seconds(5);
  // Awaited at the top of every turn with the turn's number (from 1), before the sources are looked at; tests
  // hold the loop there to make several sources ready at once. Null: none.
  std::function<asio::awaitable<void>(uint32_t)> before_turn;
};

class LiveActor;
struct LiveActorDelete {
  void operator()(LiveActor* a) const;
};
using LiveActorBox = std::unique_ptr<LiveActor, LiveActorDelete>;

// Builds the actor over `inbox`; `self` is a sender of that inbox that the actor hands to its gossip receive
// loops and its accept callbacks.
LiveActorBox make_live_actor(LiveActorParts parts, base::async::Receiver<ToLiveActor> inbox, LiveSender self);

// Runs the actor until a Shutdown (success; its reply is sent last, after the document store was handed back
// and the actor dropped) or until its inbox closes (an error). Queued messages behind the Shutdown are dropped,
// so their requesters see their replies closed.
asio::awaitable<actor::Result<void>> run_live_actor(LiveActorBox actor);

}  // namespace pemu::docs::engine
