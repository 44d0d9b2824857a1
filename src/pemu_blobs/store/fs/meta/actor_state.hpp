// The metadata actor's inside: its state, the database wrapper, the command receiver with its put-back slot,
// and the handlers the run loop calls. Included only by the actor's own files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "vorn/db.hpp"

namespace pemu::blobs::store::fs::meta {

const std::shared_ptr<spdlog::logger>& meta_log();
// Whether trace events are on: their texts are built only then.
inline bool tracing() { return meta_log()->should_log(spdlog::level::trace); }

// Holds the open database, or nothing once it was closed. Dropping (or closing) it while it holds the database
// logs "closing database", closes it and logs "database closed".
class DbWrapper {
 public:
  explicit DbWrapper(std::unique_ptr<vorn::db::Database> db) : db_(std::move(db)) {}
  DbWrapper(DbWrapper&&) noexcept = default;
  DbWrapper& operator=(DbWrapper&&) = delete;
  ~DbWrapper() { close(); }
  void close();
  // requires: the database is open (checked: the actor never uses a closed wrapper).
  vorn::db::Database& get();
  bool is_open() const { return db_ != nullptr; }

 private:
  std::unique_ptr<vorn::db::Database> db_;
};

// The command channel's receiving end and at most one command taken out and put back.
class PeekableReceiver {
 public:
  explicit PeekableReceiver(base::async::Receiver<Command> rx) : rx_(std::move(rx)) {}
  // The put-back command, else the next one of the channel; none once it is closed and empty.
  asio::awaitable<std::optional<Command>> recv();
  // The same without waiting: none when nothing is waiting now.
  std::optional<Command> try_recv();
  // try_recv, retried for at most kHandoffGrace of real time: a write batch takes in the commands that are
  // being sent right now instead of committing without them.
  std::optional<Command> try_recv_briefly();
  static constexpr std::chrono::microseconds kHandoffGrace{50};
  // The put-back command, else the next command arriving before `deadline` on `clock`.
  asio::awaitable<std::optional<Command>> recv_until(base::async::Clock& clock, base::async::TimePoint deadline);
  // requires: the slot is empty (it always is where the run loop puts a command back).
  void push_back(Command c);

 private:
  base::async::Receiver<Command> rx_;
  std::optional<Command> slot_;
};

// A command's answer, held back until its batch has ended. Called once: with null when the batch committed (the
// command's own result goes out), or with the batch's error, which then replaces a success.
using Deferred = std::move_only_function<void(const ActorError* batch_failure)>;

struct Outcome {
  Deferred reply;
  // A failure of the database itself: the batch ends uncommitted and all its commands get this error.
  std::optional<ActorError> batch_failure;
};

class ActorState {
 public:
  ActorState(std::unique_ptr<vorn::db::Database> db, base::async::Receiver<Command> cmds, DeleteHandle ds,
             BatchOptions batch, ActorEnv env)
      : db(std::move(db)), cmds(std::move(cmds)), ds(std::move(ds)), batch(batch), env(std::move(env)) {}

  DbWrapper db;
  PeekableReceiver cmds;
  DeleteHandle ds;
  BatchOptions batch;
  ActorEnv env;
  // Hashes set or updated since the last ClearProtected; a delete without force leaves them alone.
  std::unordered_set<Hash> protected_set;
};

// Read-only commands over either table set; `tx` is the command's "tx" span.
Outcome handle_readonly(ActorState& s, const Tables& t, ReadOnlyCommand cmd, const TxnNum& op);
Outcome handle_readonly(ActorState& s, const ReadOnlyTables& t, ReadOnlyCommand cmd, const TxnNum& op);
// Read-write commands inside a write batch.
Outcome handle_readwrite(ActorState& s, Tables& t, ReadWriteCommand cmd, const TxnNum& op);

// The "tx" span of one command: a child of the command's span with op set to the turn; empty when trace events
// are off (nothing would show it).
Span tx_span(const Span& parent, const TxnNum& op);

// Sends `r` on `tx` at the end of the batch; a batch failure replaces a success. A gone caller is ignored.
template <class T, class E, class Convert>
Deferred reply_later(base::async::OneshotSender<std::expected<T, E>> tx, std::expected<T, E> r, Convert convert) {
  return [tx = std::move(tx), r = std::move(r), convert = std::move(convert)](const ActorError* failed) mutable {
    if (failed && r) r = std::unexpected(convert(*failed));
    (void)tx.send(std::move(r));
  };
}

}  // namespace pemu::blobs::store::fs::meta
