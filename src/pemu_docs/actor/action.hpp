// The vocabulary of the document store's thread: the store-wide actions, the per-replica actions, their reply
// channels, and the display forms the thread logs them by.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "pemu_docs/actor/types.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/download_policy.hpp"
#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/store/query.hpp"
#include "pemu_docs/sync/replica.hpp"

namespace pemu::docs::actor {

// Messages are plain structs that pair a request's arguments with the channel its answer goes back
// on. A requester fills one in, the store's thread takes it from a queue, and the handler answers
// through the struct's own reply member. Requests about one namespace are a variant of their own,
// wrapped in an envelope that carries the namespace id, so the outer variant stays short and
// routing takes two steps. Most answers are a single value or error; listings and queries go item
// by item into a stream the requester supplies.
class SyncHandle;

// A one-shot reply: the handler sends either the value or the error through it, and a requester
// that has gone shows up as a failed send.
template <class T>
using Reply = base::async::OneshotSender<Result<T>>;
// Items written straight into the requester's channel; an error item carries the failure's message chain.
template <class T>
using ReplyStream = base::async::Sender<Result<T>>;

namespace replica_action {
struct Open { OpenOpts opts; Reply<void> reply; };
struct Close { Reply<bool> reply; };
struct GetState { Reply<OpenState> reply; };
struct SetSync { bool sync = false; Reply<void> reply; };
struct Subscribe { sync::EventSender sender; Reply<void> reply; };
// The sender names the subscription to remove, so it has to belong to the channel that was
// subscribed.
struct Unsubscribe { sync::EventSender sender; Reply<void> reply; };
// Only the content's hash and length travel here. The length is the caller's figure, and it is
// also what the local size counter adds.
struct InsertLocal { AuthorId author; std::vector<uint8_t> key; Hash hash; uint64_t len = 0; Reply<void> reply; };
struct DeletePrefix { AuthorId author; std::vector<uint8_t> prefix; Reply<size_t> reply; };
struct InsertRemote { SignedEntry entry; sync::PeerId from{}; ContentStatus content_status{}; Reply<void> reply; };
struct SyncInitialMessage { Reply<ranger::Message> reply; };
struct SyncProcessMessage {
  ranger::Message message;
  sync::PeerId from{};
  // Running totals of the exchange: passed in with each message, updated while it is processed and
  // handed back in the reply for the next one.
  sync::SyncOutcome state;
  Reply<std::pair<std::optional<ranger::Message>, sync::SyncOutcome>> reply;
};
struct GetSyncPeers { Reply<std::optional<std::vector<sync::PeerId>>> reply; };
struct RegisterUsefulPeer { sync::PeerId peer{}; Reply<void> reply; };
struct GetExact { AuthorId author; std::vector<uint8_t> key; bool include_empty = false; Reply<std::optional<SignedEntry>> reply; };
// A replica that is not open is reported as an item of this stream, so queueing the action can
// succeed while the query fails.
struct GetMany { store::Query query; ReplyStream<SignedEntry> reply; };
struct DropReplica { Reply<void> reply; };
struct ExportSecretKey { Reply<NamespaceSecret> reply; };
struct HasNewsForUs { heads::AuthorHeads heads; Reply<std::optional<uint64_t>> reply; };
struct SetDownloadPolicy { store::DownloadPolicy policy; Reply<void> reply; };
struct GetDownloadPolicy { Reply<store::DownloadPolicy> reply; };
}  // namespace replica_action

using ReplicaAction =
    std::variant<replica_action::Open, replica_action::Close, replica_action::GetState, replica_action::SetSync,
                 replica_action::Subscribe, replica_action::Unsubscribe, replica_action::InsertLocal,
                 replica_action::DeletePrefix, replica_action::InsertRemote, replica_action::SyncInitialMessage,
                 replica_action::SyncProcessMessage, replica_action::GetSyncPeers, replica_action::RegisterUsefulPeer,
                 replica_action::GetExact, replica_action::GetMany, replica_action::DropReplica,
                 replica_action::ExportSecretKey, replica_action::HasNewsForUs, replica_action::SetDownloadPolicy,
                 replica_action::GetDownloadPolicy>;

namespace action {
struct NewAuthor { Author author; Reply<AuthorId> reply; };
struct ExportAuthor { AuthorId author; Reply<std::optional<Author>> reply; };
struct DeleteAuthor { AuthorId author; Reply<void> reply; };
struct NewReplica { Capability capability; Reply<NamespaceId> reply; };
struct ListAuthors { ReplyStream<AuthorListResponse> reply; };
struct ListReplicas { ReplyStream<ListResponse> reply; };
struct ContentHashes { Reply<store::fs::ContentHashesIterator> reply; };
struct FlushStore { Reply<void> reply; };
struct Replica { NamespaceId namespace_id; ReplicaAction action; };
// The reply is optional: without one the thread still flushes and stops, and the store is dropped
// there instead of being handed back.
struct Shutdown { std::optional<base::async::OneshotSender<ShutdownOutcome>> reply; };
}  // namespace action

// A struct derived from the variant gives the type a name of its own; code that visits it casts to
// the `variant` base first.
struct Action : std::variant<action::NewAuthor, action::ExportAuthor, action::DeleteAuthor, action::NewReplica,
                             action::ListAuthors, action::ListReplicas, action::ContentHashes, action::FlushStore,
                             action::Replica, action::Shutdown> {
  using variant::variant;
};

// Queues `action` for `ns` without waiting for its answer (which travels on the action's own reply).
asio::awaitable<Result<void>> send_replica(const SyncHandle& handle, NamespaceId ns, ReplicaAction action);

// "Open", "GetMany", ...
std::string_view display(const ReplicaAction& a);
// "NewAuthor", ..., "Replica(0123456789, GetMany)".
std::string display(const Action& a);

}  // namespace pemu::docs::actor
