// The live engine's two shared messages: ToLiveActor, what the engine's handle, the sync handler, the gossip
// receive loops and the engine's own tasks send to the live actor (requests carry one-shot replies), and Op,
// what the engine puts on a document's gossip topic, with its byte encoding.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/codec.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_docs/engine/subscribers.hpp"
#include "pemu_docs/actor/types.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/sync.hpp"

namespace pemu::docs::engine {

// A neighbour finished a sync of `namespace_id` that brought it new entries; `heads` are the author heads it
// received, in the encoding of AuthorHeads.
struct SyncReport {
  NamespaceId namespace_id;
  std::vector<uint8_t> heads;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// The most heads bytes a SyncReport may carry so that the whole Op (the variant byte, 32 namespace bytes, the
// heads' length and the heads) fits the gossip layer's content budget.
size_t sync_report_heads_limit(size_t content_budget);
// The gossip layer's content budget at its default frame limit (4,096), and the heads room it leaves.
inline constexpr size_t kGossipContentBudget = 4055;
inline constexpr size_t kSyncReportHeadsLimit = 4020;

namespace op {
struct Put { SignedEntry entry; friend bool operator==(const Put&, const Put&) = default; };
struct ContentReady { Hash hash; friend bool operator==(const ContentReady&, const ContentReady&) = default; };
struct Report { SyncReport report; friend bool operator==(const Report&, const Report&) = default; };
}  // namespace op

// Index 0 Put (to the whole swarm), 1 ContentReady and 2 SyncReport (to direct neighbours).
using Op = std::variant<op::Put, op::ContentReady, op::Report>;

std::vector<uint8_t> encode(const Op& op);
// The bytes of Put with `entry`, without building the Op (the local-insert broadcast).
std::vector<uint8_t> encode_put(const SignedEntry& entry);
// The variant index is a 32-bit varint of at most five bytes, at most 2; bytes after a whole Op are ignored.
base::codec::Result<Op> decode_op(std::span<const uint8_t> bytes);
// "Put", "ContentReady" or "SyncReport", with the namespace or hash in short form.
std::string debug(const Op& op);

namespace to_live {
struct StartSync {
  NamespaceId namespace_id;
  std::vector<pemu_base::EndpointAddr> peers;
  base::async::OneshotSender<actor::Result<void>> reply;
};
struct Leave {
  NamespaceId namespace_id;
  bool kill_subscribers = false;
  base::async::OneshotSender<actor::Result<void>> reply;
};
struct Shutdown { base::async::OneshotSender<std::monostate> reply; };
struct Subscribe {
  NamespaceId namespace_id;
  EventSender sender;
  base::async::OneshotSender<actor::Result<void>> reply;
};
struct HandleConnection { Connection conn; };
struct AcceptSyncRequest {
  NamespaceId namespace_id;
  pemu_base::PublicKey peer;
  base::async::OneshotSender<net::AcceptOutcome> reply;
};
struct IncomingSyncReport { pemu_base::PublicKey from; SyncReport report; };
struct NeighborContentReady { NamespaceId namespace_id; pemu_base::PublicKey node; Hash hash; };
struct NeighborUp { NamespaceId namespace_id; pemu_base::PublicKey peer; };
struct NeighborDown { NamespaceId namespace_id; pemu_base::PublicKey peer; };
}  // namespace to_live

using ToLiveActor = std::variant<to_live::StartSync, to_live::Leave, to_live::Shutdown, to_live::Subscribe,
                                 to_live::HandleConnection, to_live::AcceptSyncRequest, to_live::IncomingSyncReport,
                                 to_live::NeighborContentReady, to_live::NeighborUp, to_live::NeighborDown>;

// Room of the live actor's inbox.
inline constexpr size_t kLiveInboxCapacity = 64;

// The variant name, e.g. "NeighborContentReady".
std::string_view display(const ToLiveActor& msg);

}  // namespace pemu::docs::engine
