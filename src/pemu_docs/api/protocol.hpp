// The documents request protocol inside the process: the 26 request kinds in their fixed order, each with its
// fields, its response and whether the reply is single or streamed; the message that travels on the request
// channel (request, reply end, caller's log context); the share options; and the debug forms the request
// actor logs. A request's debug form never shows a secret: authors and namespace secrets print as their ids.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "hashweave/io.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_docs/actor/types.hpp"
#include "pemu_docs/engine/live_event.hpp"
#include "pemu_docs/store/download_policy.hpp"
#include "pemu_docs/store/query.hpp"
#include "pemu_docs/ticket.hpp"

namespace pemu::docs::api {

using actor::Error;
using actor::Result;
using Bytes = hashweave::Bytes;
using engine::LiveEvent;

// Which capability a shared ticket carries.
enum class ShareMode : uint8_t { Read = 0, Write = 1 };
std::string_view debug(ShareMode mode);

// Which of the sharing endpoint's transport addresses a ticket carries.
class AddrInfoOptions {
 public:
  enum Kind : uint8_t { Id = 0, RelayAndAddresses = 1, Relay = 2, Addresses = 3 };
  constexpr AddrInfoOptions(Kind kind = Id) : kind_(kind) {}  // NOLINT: a case converts to its options
  constexpr Kind kind() const { return kind_; }
  // The same id with the chosen addresses, in set order: none (Id), all (RelayAndAddresses, custom ones
  // included), the relay URLs only (Relay) or the IP addresses only (Addresses).
  pemu_base::EndpointAddr apply(const pemu_base::EndpointAddr& addr) const;
  std::string_view debug() const;
  friend bool operator==(const AddrInfoOptions&, const AddrInfoOptions&) = default;

 private:
  Kind kind_;
};

// The failure that crosses the channel: the message chain of the failure it was made from, as plain errors.
Error serializable(const Error& error);

// --- responses ---
struct OpenResponse {};
struct CloseResponse {};
struct StatusResponse { actor::OpenState status; };
using ListResponse = actor::ListResponse;
struct CreateResponse { NamespaceId id; };
struct DropResponse {};
struct ImportResponse { NamespaceId doc_id; };
struct SetResponse { SignedEntry entry; };
struct SetHashResponse {};
struct GetExactResponse { std::optional<SignedEntry> entry; };
struct DelResponse { size_t removed = 0; };
struct StartSyncResponse {};
struct LeaveResponse {};
struct ShareResponse { DocTicket ticket; };
struct SubscribeResponse { LiveEvent event; };
struct GetDownloadPolicyResponse { store::DownloadPolicy policy; };
struct SetDownloadPolicyResponse {};
struct GetSyncPeersResponse { std::optional<std::vector<sync::PeerId>> peers; };
using AuthorListResponse = actor::AuthorListResponse;
struct AuthorCreateResponse { AuthorId author_id; };
struct AuthorGetDefaultResponse { AuthorId author_id; };
struct AuthorSetDefaultResponse {};
struct AuthorImportResponse { AuthorId author_id; };
struct AuthorExportResponse { std::optional<Author> author; };
struct AuthorDeleteResponse {};

// --- requests: each names its kind, its response and whether the reply is streamed ---
#define DC_DOCS_REQUEST(Kind, Resp, Streamed)              \
  static constexpr std::string_view kName = #Kind;         \
  static constexpr bool kStreamed = Streamed;              \
  using Response = Resp;                                   \
  std::string debug() const

struct OpenRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Open, OpenResponse, false); };
struct CloseRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Close, CloseResponse, false); };
struct StatusRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Status, StatusResponse, false); };
struct ListRequest { DC_DOCS_REQUEST(List, ListResponse, true); };
struct CreateRequest { DC_DOCS_REQUEST(Create, CreateResponse, false); };
struct DropRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Drop, DropResponse, false); };
struct ImportRequest { Capability capability; DC_DOCS_REQUEST(Import, ImportResponse, false); };
struct SetRequest {
  NamespaceId doc_id;
  AuthorId author_id;
  Bytes key;
  Bytes value;
  DC_DOCS_REQUEST(Set, SetResponse, false);
};
struct SetHashRequest {
  NamespaceId doc_id;
  AuthorId author_id;
  Bytes key;
  Hash hash;
  uint64_t size = 0;
  DC_DOCS_REQUEST(SetHash, SetHashResponse, false);
};
struct GetManyRequest { NamespaceId doc_id; store::Query query; DC_DOCS_REQUEST(Get, SignedEntry, true); };
struct GetExactRequest {
  NamespaceId doc_id;
  Bytes key;
  AuthorId author;
  bool include_empty = false;
  DC_DOCS_REQUEST(GetExact, GetExactResponse, false);
};
struct DelRequest { NamespaceId doc_id; AuthorId author_id; Bytes prefix; DC_DOCS_REQUEST(Del, DelResponse, false); };
struct StartSyncRequest {
  NamespaceId doc_id;
  std::vector<pemu_base::EndpointAddr> peers;
  DC_DOCS_REQUEST(StartSync, StartSyncResponse, false);
};
struct LeaveRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Leave, LeaveResponse, false); };
struct ShareRequest {
  NamespaceId doc_id;
  ShareMode mode = ShareMode::Read;
  AddrInfoOptions addr_options;
  DC_DOCS_REQUEST(Share, ShareResponse, false);
};
struct SubscribeRequest { NamespaceId doc_id; DC_DOCS_REQUEST(Subscribe, SubscribeResponse, true); };
struct GetDownloadPolicyRequest {
  NamespaceId doc_id;
  DC_DOCS_REQUEST(GetDownloadPolicy, GetDownloadPolicyResponse, false);
};
struct SetDownloadPolicyRequest {
  NamespaceId doc_id;
  store::DownloadPolicy policy;
  DC_DOCS_REQUEST(SetDownloadPolicy, SetDownloadPolicyResponse, false);
};
struct GetSyncPeersRequest { NamespaceId doc_id; DC_DOCS_REQUEST(GetSyncPeers, GetSyncPeersResponse, false); };
struct AuthorListRequest { DC_DOCS_REQUEST(AuthorList, AuthorListResponse, true); };
struct AuthorCreateRequest { DC_DOCS_REQUEST(AuthorCreate, AuthorCreateResponse, false); };
struct AuthorGetDefaultRequest { DC_DOCS_REQUEST(AuthorGetDefault, AuthorGetDefaultResponse, false); };
struct AuthorSetDefaultRequest { AuthorId author_id; DC_DOCS_REQUEST(AuthorSetDefault, AuthorSetDefaultResponse, false); };
// Carries the author's secret key; its debug form shows only the id.
struct AuthorImportRequest { Author author; DC_DOCS_REQUEST(AuthorImport, AuthorImportResponse, false); };
struct AuthorExportRequest { AuthorId author; DC_DOCS_REQUEST(AuthorExport, AuthorExportResponse, false); };
struct AuthorDeleteRequest { AuthorId author; DC_DOCS_REQUEST(AuthorDelete, AuthorDeleteResponse, false); };

#undef DC_DOCS_REQUEST

// The request kinds in protocol order.
using DocsProtocol =
    std::variant<OpenRequest, CloseRequest, StatusRequest, ListRequest, CreateRequest, DropRequest, ImportRequest,
                 SetRequest, SetHashRequest, GetManyRequest, GetExactRequest, DelRequest, StartSyncRequest,
                 LeaveRequest, ShareRequest, SubscribeRequest, GetDownloadPolicyRequest, SetDownloadPolicyRequest,
                 GetSyncPeersRequest, AuthorListRequest, AuthorCreateRequest, AuthorGetDefaultRequest,
                 AuthorSetDefaultRequest, AuthorImportRequest, AuthorExportRequest, AuthorDeleteRequest>;

// Every reply value, single or streamed: the response or the serialisable error.
template <class Req>
using ReplyItem = Result<typename Req::Response>;
// A single reply's one-shot end, or the sending end of a streamed reply.
template <class Req>
using ReplySender = std::conditional_t<Req::kStreamed, base::async::Sender<ReplyItem<Req>>,
                                       base::async::OneshotSender<ReplyItem<Req>>>;

// A request on its way: the request, its reply end, and the caller's log context (printed before the actor's
// lines about it; empty when the caller had none).
template <class Req>
struct Message {
  Req request;
  ReplySender<Req> reply;
  std::string span;
};

// The protocol's messages, in the order of DocsProtocol.
template <class>
struct MessagesOf;
template <class... R>
struct MessagesOf<std::variant<R...>> {
  using type = std::variant<Message<R>...>;
};
using DocsMessage = MessagesOf<DocsProtocol>::type;

// The kind's name as the protocol lists it ("Open", ..., "AuthorDelete").
std::string_view kind_name(const DocsMessage& message);
// "Open(OpenRequest { doc_id: NamespaceId(..) })": the kind and the request's debug form.
std::string debug(const DocsMessage& message);

// Capacity of the request channel.
inline constexpr size_t kRequestCapacity = 64;

}  // namespace pemu::docs::api
