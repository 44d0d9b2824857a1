// The store's commands: each client request with the channels its answer goes back on and the caller's span.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "hashweave/stream.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"
#include "pemu_blobs/store/fs/meta/proto.hpp"
#include "pemu_blobs/store/fs/meta/span.hpp"

namespace pemu::blobs::store::fs {

namespace cmd {

namespace proto = api::proto;
template <class T>
using Reply = base::async::OneshotSender<T>;
template <class T>
using Items = base::async::Sender<T>;
template <class T>
using Updates = base::async::Receiver<T>;
template <class T>
using ApiResult = std::expected<T, api::Error>;

struct List { proto::ListRequest request; Items<ApiResult<Hash>> tx; meta::Span span; };
struct Batch { proto::BatchRequest request; Reply<ApiResult<proto::Scope>> tx; Updates<proto::BatchResponse> rx; meta::Span span; };
struct BlobDelete { proto::BlobDeleteRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct ImportWeave { proto::ImportWeaveRequest request; Updates<ImportWeaveItem> rx; Reply<ImportWeaveResult> tx; meta::Span span; };
struct ExportWeave { proto::ExportWeaveRequest request; Items<hashweave::EncodedItem> tx; meta::Span span; };
struct ExportRanges { proto::ExportRangesRequest request; Items<proto::ExportRangesItem> tx; meta::Span span; };
struct Observe { proto::ObserveRequest request; Items<proto::Bitfield> tx; meta::Span span; };
struct BlobStatus { proto::BlobStatusRequest request; Reply<ApiResult<proto::BlobStatus>> tx; meta::Span span; };
struct ImportBytes { proto::ImportBytesRequest request; Items<proto::AddProgressItem> tx; meta::Span span; };
struct ImportByteStream { proto::ImportByteStreamRequest request; Updates<proto::ImportByteStreamUpdate> rx; Items<proto::AddProgressItem> tx; meta::Span span; };
struct ImportPath { proto::ImportPathRequest request; Items<proto::AddProgressItem> tx; meta::Span span; };
struct ExportPath { proto::ExportPathRequest request; Items<proto::ExportProgressItem> tx; meta::Span span; };
struct ListTags { proto::ListTagsRequest request; Reply<std::vector<ApiResult<proto::TagInfo>>> tx; meta::Span span; };
struct SetTag { proto::SetTagRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct DeleteTags { proto::DeleteTagsRequest request; Reply<ApiResult<uint64_t>> tx; meta::Span span; };
struct RenameTag { proto::RenameTagRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct CreateTag { proto::CreateTagRequest request; Reply<ApiResult<Tag>> tx; meta::Span span; };
struct ListTempTags { proto::ListTempTagsRequest request; Reply<ApiResult<std::vector<HashAndFormat>>> tx; meta::Span span; };
struct CreateTempTag { proto::CreateTempTagRequest request; Reply<ApiResult<HashAndFormat>> tx; meta::Span span; };
struct SyncDb { proto::SyncDbRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct WaitIdle { proto::WaitIdleRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct Shutdown { proto::ShutdownRequest request; Reply<ApiResult<void>> tx; meta::Span span; };
struct ClearProtected { proto::ClearProtectedRequest request; Reply<ApiResult<void>> tx; meta::Span span; };

}  // namespace cmd

// The 23 commands in the order of the request protocol.
using Command =
    std::variant<cmd::List, cmd::Batch, cmd::BlobDelete, cmd::ImportWeave, cmd::ExportWeave, cmd::ExportRanges,
                 cmd::Observe, cmd::BlobStatus, cmd::ImportBytes, cmd::ImportByteStream, cmd::ImportPath,
                 cmd::ExportPath, cmd::ListTags, cmd::SetTag, cmd::DeleteTags, cmd::RenameTag, cmd::CreateTag,
                 cmd::ListTempTags, cmd::CreateTempTag, cmd::SyncDb, cmd::WaitIdle, cmd::Shutdown,
                 cmd::ClearProtected>;

// Answers a command with `error` on its reply channel (a stream gets an error item where its items have one;
// otherwise the stream ends empty). Used for requests the store refuses.
void refuse(Command& command, const api::Error& error);

// The span of the caller that made the command (empty when it made it outside any).
const meta::Span& parent_span(const Command& command);
// "(SetTagRequest { ... }, tx)": the request and its channels, for trace events.
std::string debug(const Command& command);

}  // namespace pemu::blobs::store::fs
