// The metadata actor's commands: read-only, read-write and top-level, each with its reply channel and the
// caller's span, and the number of a run-loop turn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/oneshot.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/store/fs/meta/error.hpp"
#include "pemu_blobs/store/fs/meta/span.hpp"
#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::store::fs::meta {

class ReadOnlyTables;

template <class T>
using Reply = base::async::OneshotSender<T>;
// A client request's answer: its value or the store's error.
template <class T>
using ApiResult = std::expected<T, api::Error>;
using ActorResult = std::expected<void, ActorError>;
// The hash's state in command form (inline bytes attached), or none when it has no row.
using GetResult = std::expected<std::optional<EntryState>, ActorError>;

// --- read-only ------------------------------------------------------------------------------------------------

struct Get {
  Hash hash;
  Reply<GetResult> tx;
  Span span;
};
// Prints every row of the four tables to standard output.
struct Dump {
  Reply<ActorResult> tx;
  Span span;
};
struct ListTags {
  api::proto::ListTagsRequest request;
  Reply<std::vector<ApiResult<api::proto::TagInfo>>> tx;
  Span span;
};
struct ClearProtected {
  api::proto::ClearProtectedRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
struct GetBlobStatus {
  api::proto::BlobStatusRequest request;
  Reply<ApiResult<api::proto::BlobStatus>> tx;
  Span span;
};
using ReadOnlyCommand = std::variant<Get, Dump, ListTags, ClearProtected, GetBlobStatus>;

// --- read-write -----------------------------------------------------------------------------------------------

// Merges the state into the stored one; `tx` may be empty (nobody waits).
struct Update {
  Hash hash;
  EntryState state;
  Reply<ActorResult> tx;
  Span span;
};
// Replaces the stored state.
struct Set {
  Hash hash;
  EntryState state;
  Reply<ActorResult> tx;
  Span span;
};
struct Delete {
  api::proto::BlobDeleteRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
struct SetTag {
  api::proto::SetTagRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
struct DeleteTags {
  api::proto::DeleteTagsRequest request;
  Reply<ApiResult<uint64_t>> tx;
  Span span;
};
struct RenameTag {
  api::proto::RenameTagRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
struct CreateTag {
  api::proto::CreateTagRequest request;
  Reply<ApiResult<Tag>> tx;
  Span span;
};
using ReadWriteCommand = std::variant<Update, Set, Delete, SetTag, DeleteTags, RenameTag, CreateTag>;

// --- top-level ------------------------------------------------------------------------------------------------

// Answered once every command received before it is committed.
struct SyncDb {
  api::proto::SyncDbRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
// Closes the database, then answers; the actor ends.
struct Shutdown {
  api::proto::ShutdownRequest request;
  Reply<ApiResult<void>> tx;
  Span span;
};
// The tables of a new read transaction, readable for as long as the receiver keeps them.
struct Snapshot {
  Reply<std::expected<std::unique_ptr<ReadOnlyTables>, ActorError>> tx;
  Span span;
};
using TopLevelCommand = std::variant<SyncDb, Shutdown, Snapshot>;

using Command = std::variant<ReadOnlyCommand, ReadWriteCommand, TopLevelCommand>;

// The caller's span carried by a command.
const Span& parent_span(const ReadOnlyCommand& c);
const Span& parent_span(const ReadWriteCommand& c);
const Span& parent_span(const TopLevelCommand& c);

// Debug forms of the trace events: "Get { hash: <hex>, .. }", "Set { hash: Hash(<hex>), state: <short>, .. }",
// "Update { hash: ..., state: ..., tx: true }", "Dump { tx: .., span: .. }", requests in their debug forms.
std::string debug(const ReadOnlyCommand& c);
std::string debug(const ReadWriteCommand& c);
std::string debug(const TopLevelCommand& c);

// One turn of the run loop: a read batch, a write batch or one top-level command. One counter numbers all turns
// from 1. Shown as "r", "w" or "t" followed by the number.
struct TxnNum {
  enum class Kind : uint8_t { Read, Write, TopLevel };
  Kind kind;
  uint64_t n;
  std::string debug() const;
};

}  // namespace pemu::blobs::store::fs::meta
