// The Db handle's calls.
#include "pemu_blobs/store/fs/meta/db.hpp"

#include "pemu_blobs/store/fs/meta/tables.hpp"

namespace pemu::blobs::store::fs::meta {

namespace {
// The text names the step that failed: "send ..." when the channel refused the command, "receive
// ..." when it was queued but its reply sender was dropped without an answer.
api::IoError other(const char* text) { return api::IoError(api::IoKind::Other, text); }
api::IoError from_api(const api::Error& e) { return e.io_error(); }
}  // namespace

// The receiver goes to Actor::create. The actor's task ends once every Db is gone and the channel
// is drained, so a Db kept somewhere keeps it running.
std::pair<Db, base::async::Receiver<Command>> command_channel(size_t capacity) {
  auto ends = base::async::channel<Command>(capacity);
  return {Db(std::move(ends.first)), std::move(ends.second)};
}

// Success means the command is in the channel, not that it ran. A caller who wants the result
// keeps the receiving end of the command's oneshot and waits on it.
asio::awaitable<std::expected<void, api::IoError>> Db::send(Command cmd) {
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("actor down"));
  co_return std::expected<void, api::IoError>{};
}

asio::awaitable<std::expected<std::optional<EntryState>, api::IoError>> Db::get(Hash hash, Span span) {
  auto ends = base::async::oneshot<GetResult>();
  Command cmd{ReadOnlyCommand{Get{hash, std::move(ends.first), std::move(span)}}};
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("send get"));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(other("receive get"));
  if (!*reply) co_return std::unexpected(to_io_error(reply->error()));
  // The outer level is the oneshot's, the inner one the actor's result. What goes out is the
  // optional, empty when the hash has no entry, which is not an error.
  co_return std::move(**reply);
}

// The actor answers a write after its batch's commit, so success means the entry is committed. A
// failed commit arrives here as an error even if the set itself went well.
asio::awaitable<std::expected<void, api::IoError>> Db::set(Hash hash, EntryState state, Span span) {
  auto ends = base::async::oneshot<ActorResult>();
  Command cmd{ReadWriteCommand{Set{hash, std::move(state), std::move(ends.first), std::move(span)}}};
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("send update"));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(other("receive update"));
  if (!*reply) co_return std::unexpected(to_io_error(reply->error()));
  co_return std::expected<void, api::IoError>{};
}

asio::awaitable<std::expected<void, api::IoError>> Db::update(Hash hash, EntryState state, Span span) {
  // The empty braces stand where Set carries its reply sender: nobody waits for this answer. A
  // later failure, such as a validated size of 100 updated to 200, is not returned to the caller.
  Command cmd{ReadWriteCommand{Update{hash, std::move(state), {}, std::move(span)}}};
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("send update"));
  co_return std::expected<void, api::IoError>{};
}

// As a top-level command it runs between transactions, so the tables show every set answered
// before the call. The caller owns them.
asio::awaitable<std::expected<std::unique_ptr<ReadOnlyTables>, api::IoError>> Db::snapshot(Span span) {
  auto ends = base::async::oneshot<std::expected<std::unique_ptr<ReadOnlyTables>, ActorError>>();
  Command cmd{TopLevelCommand{Snapshot{std::move(ends.first), std::move(span)}}};
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("send snapshot"));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(other("receive snapshot"));
  if (!*reply) co_return std::unexpected(to_io_error(reply->error()));
  co_return std::move(**reply);
}

namespace {
template <class Cmd>
asio::awaitable<std::expected<void, api::IoError>> call_top_level(base::async::Sender<Command>& tx, Span span) {
  auto ends = base::async::oneshot<ApiResult<void>>();
  Command cmd{TopLevelCommand{Cmd{{}, std::move(ends.first), std::move(span)}}};
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("actor down"));
  auto reply = co_await ends.second.recv();
  // Reached when the command was queued but dropped, for example a sync waiting behind a Shutdown.
  if (!reply) co_return std::unexpected(other("actor down"));
  if (!*reply) co_return std::unexpected(from_api(reply->error()));
  co_return std::expected<void, api::IoError>{};
}
}  // namespace

// Ends the open batch, so writes queued ahead of it have been committed or have failed by the time
// it is answered.
asio::awaitable<std::expected<void, api::IoError>> Db::sync(Span span) {
  return call_top_level<SyncDb>(tx_, std::move(span));
}

// The answer comes after the database is closed. Commands queued behind it are dropped, and later
// calls fail at their send.
asio::awaitable<std::expected<void, api::IoError>> Db::shutdown(Span span) {
  return call_top_level<Shutdown>(tx_, std::move(span));
}

// Doesn't use call_top_level because it is a read-only command, which can share a batch with gets,
// and its reply carries an ActorError instead of an api::Error.
asio::awaitable<std::expected<void, api::IoError>> Db::dump(Span span) {
  auto ends = base::async::oneshot<ActorResult>();
  Command cmd{ReadOnlyCommand{Dump{std::move(ends.first), std::move(span)}}};
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("actor down"));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(other("actor down"));
  if (!*reply) co_return std::unexpected(to_io_error(reply->error()));
  co_return std::expected<void, api::IoError>{};
}

}  // namespace pemu::blobs::store::fs::meta
