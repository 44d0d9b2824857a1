// The metadata actor: opening, the run loop with its read and write batches, and the top-level commands.
#include "pemu_blobs/store/fs/meta/actor.hpp"

#include <exception>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "pemu_blobs/store/fs/meta/actor_state.hpp"
#include "vorn/storage_backend.hpp"

namespace pemu::blobs::store::fs::meta {

// Runs the metadata database from one command queue. Each turn takes one command: a top-level one
// is handled at once, any other is put back into a one-place slot and opens a read or write batch,
// which takes it out again and goes on collecting. Read batches answer as they go, while write
// batches hold their answers until the commit has succeeded or failed. The slot is read before the
// channel, so a command that ends a batch is the first one of the next turn. ActorThread gives the
// actor a thread of its own and waits for it to end.
const std::shared_ptr<spdlog::logger>& meta_log() {
  static const auto l = base::log::logger("pemu_blobs::store::fs::meta");
  return l;
}

// Without trace logging an empty span is returned, which saves building the text for each command.
Span tx_span(const Span& parent, const TxnNum& op) {
  if (!meta_log()->should_log(spdlog::level::trace)) return {};
  return Span::make("tx", "op=" + op.debug(), parent);
}

// --- DbWrapper and PeekableReceiver -----------------------------------------------------------------------

void DbWrapper::close() {
  // A second call does nothing, so closing after a Shutdown has already closed the database is
  // harmless.
  if (!db_) return;
  meta_log()->debug("closing database");
  db_.reset();
  meta_log()->debug("database closed");
}

// Must not be called after close: that ends the process. The run loop keeps to this by stopping
// right after Shutdown.
vorn::db::Database& DbWrapper::get() {
  if (!db_) {
    meta_log()->error("database not open");
    std::terminate();
  }
  return *db_;
}

asio::awaitable<std::optional<Command>> PeekableReceiver::recv() {
  // The slot goes first, or a command that was put back would be overtaken by later ones. The
  // exchange also empties it.
  if (slot_) co_return std::exchange(slot_, std::nullopt);
  co_return co_await rx_.recv();
}

std::optional<Command> PeekableReceiver::try_recv() {
  if (slot_) return std::exchange(slot_, std::nullopt);
  auto c = rx_.try_recv();
  // Only says that nothing can be had now. The end of the channel is noticed by recv in the run
  // loop.
  if (!c) return std::nullopt;
  return std::move(*c);
}

asio::awaitable<std::optional<Command>> PeekableReceiver::recv_until(base::async::Clock& clock,
                                                                     base::async::TimePoint deadline) {
  // A command in the slot is handed out even if the deadline has passed.
  if (slot_) co_return std::exchange(slot_, std::nullopt);
  auto r = co_await base::async::timeout_at(clock, deadline, rx_.recv());
  // A timeout and a closed channel both come out as nullopt; the read batch ends in either case.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::optional<Command> PeekableReceiver::try_recv_briefly() {
  // Senders woken by the last batch's answers are on their way; a commit costs milliseconds, this a few
  // microseconds at most.
  const auto until = std::chrono::steady_clock::now() + kHandoffGrace;
  // The body runs before the time is checked, so there is at least one yield and one try.
  do {
    std::this_thread::yield();
    if (auto c = try_recv()) return c;
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// The slot holds one command and emplace would discard another, so call this only after taking a
// command out, as the run loop and the batches do.
void PeekableReceiver::push_back(Command c) { slot_.emplace(std::move(c)); }

// --- opening ------------------------------------------------------------------------------------------------

namespace {

std::expected<std::unique_ptr<Actor>, ActorError> open_tables(std::unique_ptr<vorn::db::Database> db,
                                                              std::unique_ptr<ActorState>& out,
                                                              base::async::Receiver<Command> cmds, DeleteHandle ds,
                                                              BatchOptions batch, ActorEnv env);

// A file in a format that is too old gets advice instead of the bare error: with file version 2
// the text begins "migration from vorn v2". Other errors are wrapped as they are.
ActorError database_error(const vorn::DatabaseError& e) {
  if (e.kind() == vorn::DatabaseErrorKind::UpgradeRequired)
    return ActorError::other("migration from vorn v" + std::to_string(e.file_version()) +
                             " no longer supported; upgrade with an older vorn version first");
  return ActorError(ActorErrorKind::Database, base::AnyError(e));
}

}  // namespace

Actor::Actor(std::unique_ptr<ActorState> s) : s_(std::move(s)) {}
Actor::~Actor() = default;

// Opens the database at a path or creates it. The tables are set up before an actor is returned,
// so a caller that gets one can start it directly.
std::expected<std::unique_ptr<Actor>, ActorError> Actor::create(const std::filesystem::path& path,
                                                                base::async::Receiver<Command> cmds,
                                                                DeleteHandle ds, BatchOptions batch, ActorEnv env) {
  meta_log()->debug("creating or opening meta database at {}", path.string());
  auto db = vorn::db::Database::create(path.string());
  if (!db) return std::unexpected(database_error(db.error()));
  std::unique_ptr<ActorState> state;
  return open_tables(std::move(*db), state, std::move(cmds), std::move(ds), batch, std::move(env));
}

// Same as create, but over a storage backend that the database takes over.
std::expected<std::unique_ptr<Actor>, ActorError> Actor::create_on(std::unique_ptr<vorn::StorageBackend> backend,
                                                                   base::async::Receiver<Command> cmds,
                                                                   DeleteHandle ds, BatchOptions batch,
                                                                   ActorEnv env) {
  meta_log()->debug("creating or opening meta database at {}", backend->debug());
  auto db = vorn::db::Database::open(std::move(backend));
  if (!db) return std::unexpected(database_error(db.error()));
  std::unique_ptr<ActorState> state;
  return open_tables(std::move(*db), state, std::move(cmds), std::move(ds), batch, std::move(env));
}

namespace {

std::expected<std::unique_ptr<Actor>, ActorError> open_tables(std::unique_ptr<vorn::db::Database> db,
                                                              std::unique_ptr<ActorState>& out,
                                                              base::async::Receiver<Command> cmds, DeleteHandle ds,
                                                              BatchOptions batch, ActorEnv env) {
  // The state is owned by the caller's variable, so on an early return the write transaction here
  // is gone before the database it came from.
  out = std::make_unique<ActorState>(std::move(db), std::move(cmds), std::move(ds), batch, std::move(env));
  auto w = out->db.get().begin_write();
  if (!w) return std::unexpected(ActorError(ActorErrorKind::Transaction, base::AnyError(w.error())));
  {
    // Nothing is queued in it: dropped without a commit.
    FileTransaction ftx = out->ds.begin_write();
    // Done once before the actor exists, so that trouble with the tables is reported by create and
    // not by the first batch. The tables end with this block, ahead of the commit.
    auto tables = Tables::create(**w, ftx);
    if (!tables) return std::unexpected(ActorError(ActorErrorKind::Table, base::AnyError(tables.error())));
  }
  if (auto c = (*w)->commit(); !c) return std::unexpected(ActorError(ActorErrorKind::Commit, base::AnyError(c.error())));
  return std::unique_ptr<Actor>(new Actor(std::move(out)));
}

}  // namespace

// --- the run loop -------------------------------------------------------------------------------------------

namespace {

// Index 0 is the read-only family, 1 read-write and 2 top-level. The checks rely on that order in
// the Command variant.
bool is_read_only(const Command& c) { return c.index() == 0; }
bool is_top_level(const Command& c) { return c.index() == 2; }

// Answers a command that never ran because its batch could not begin.
void fail_unstarted(ActorState& s, Command cmd, const ActorError& e) {
  // The outer visit finds the family, the inner one the command in it. Commands with a request
  // field are answered with an API error, the others with the actor's own error.
  std::visit(
      [&](auto& family) {
        std::visit(
            [&](auto& c) {
              using C = std::decay_t<decltype(c)>;
              if constexpr (requires { c.request; }) {
                if constexpr (std::is_same_v<C, ListTags>)
                  (void)c.tx.send({std::unexpected(to_api_error(e))});
                else
                  (void)c.tx.send(std::unexpected(to_api_error(e)));
              } else {
                (void)c.tx.send(std::unexpected(e));
              }
            },
            family);
      },
      cmd);
  (void)s;
}

// A read batch: read-only commands from one read transaction, answered as they run; ends after max_read_batch
// commands, when its time is up, or when a command of another family comes (it is put back).
asio::awaitable<void> read_batch(ActorState& s, uint64_t n) {
  const TxnNum op{TxnNum::Kind::Read, n};
  auto txn = s.db.get().begin_read();
  if (!txn) {
    // There is a command to take, because the run loop put one back just before the call. Only
    // this one fails; those still queued get a new batch and a new try.
    auto first = s.cmds.try_recv();
    fail_unstarted(s, std::move(*first), ActorError(ActorErrorKind::Transaction, base::AnyError(txn.error())));
    co_return;
  }
  auto tables = ReadOnlyTables::create(std::move(*txn));
  if (!tables) {
    auto first = s.cmds.try_recv();
    fail_unstarted(s, std::move(*first), ActorError(ActorErrorKind::Table, base::AnyError(tables.error())));
    co_return;
  }
  base::async::Clock& clock = *s.env.clock;
  const auto deadline = clock.now() + s.batch.max_read_duration;
  uint64_t count = 0;
  for (;;) {
    // The first command is exempt from the time limit. With a duration of 0 the batch would
    // otherwise end with the command still in the slot, and the run loop would start the same
    // batch over and over.
    if (count > 0 && clock.now() >= deadline) break;
    std::optional<Command> next = s.cmds.try_recv();
    // Waiting up to the deadline lets commands that arrive shortly after share this read
    // transaction.
    if (!next) next = co_await s.cmds.recv_until(clock, deadline);
    if (!next) break;
    if (!is_read_only(*next)) {
      // Goes back to the slot, so the next turn starts with it and picks the right kind of batch.
      s.cmds.push_back(std::move(*next));
      break;
    }
    Outcome out = handle_readonly(s, **tables, std::get<ReadOnlyCommand>(std::move(*next)), op);
    // Null means no batch error. A read has no commit to wait for, so it is answered at once.
    out.reply(nullptr);
    // Counted before the comparison: with a limit of 3 the batch ends after the third command, and
    // with 0 it still runs one.
    if (++count >= s.batch.max_read_batch) break;
  }
  meta_log()->debug("batch {} ended after {} commands", op.debug(), count);
}

// A write batch: read-write commands and the read-only ones among them in one write transaction, committed when
// no command is waiting, after max_write_batch commands, when its time is up, or before a top-level command.
// Every answer goes out after the commit; if the batch cannot begin or commit, each of its commands gets that
// error and none of its files is removed.
void write_batch(ActorState& s, uint64_t n) {
  const TxnNum op{TxnNum::Kind::Write, n};
  // Collects the file work of this batch apart from the database, to be carried out only if the
  // commit succeeds.
  FileTransaction ftx = s.ds.begin_write();
  auto w = s.db.get().begin_write();
  if (!w) {
    auto first = s.cmds.try_recv();
    fail_unstarted(s, std::move(*first), ActorError(ActorErrorKind::Transaction, base::AnyError(w.error())));
    return;
  }
  auto opened = Tables::create(**w, ftx);
  if (!opened) {
    auto first = s.cmds.try_recv();
    fail_unstarted(s, std::move(*first), ActorError(ActorErrorKind::Table, base::AnyError(opened.error())));
    return;
  }
  // Optional, so that the tables can be ended before the commit although the loop below fills
  // them.
  std::optional<Tables> tables(std::move(*opened));
  base::async::Clock& clock = *s.env.clock;
  const auto deadline = clock.now() + s.batch.max_write_duration;
  // A client must not hear of success before the commit, so the answers are collected here in the
  // order of their commands.
  std::vector<Deferred> replies;
  std::optional<ActorError> failure;
  uint64_t count = 0;
  for (;;) {
    if (count > 0 && clock.now() >= deadline) break;
    std::optional<Command> next = s.cmds.try_recv();
    // Unlike a read batch, this does not wait for the deadline: the answers collected so far
    // depend on the commit, so only a short grace is given.
    if (!next) next = s.cmds.try_recv_briefly();
    if (!next) break;
    if (is_top_level(*next)) {
      s.cmds.push_back(std::move(*next));
      break;
    }
    // Reads that arrive among writes run in the write transaction and so see the changes made
    // earlier in the batch.
    Outcome out = is_read_only(*next)
                      ? handle_readonly(s, *tables, std::get<ReadOnlyCommand>(std::move(*next)), op)
                      : handle_readwrite(s, *tables, std::get<ReadWriteCommand>(std::move(*next)), op);
    replies.push_back(std::move(out.reply));
    ++count;
    // An error that spoils the whole batch, not just one command. If the third command reports it,
    // the first two are not committed either and all three get this error.
    if (out.batch_failure) {
      failure = std::move(out.batch_failure);
      break;
    }
    if (count >= s.batch.max_write_batch) break;
  }
  // The tables were opened on the transaction and the file transaction, so they go before either
  // is finished.
  tables.reset();
  if (!failure) {
    auto c = (*w)->commit();
    if (!c) {
      failure = ActorError(ActorErrorKind::Commit, base::AnyError(c.error()));
    } else {
      // The commit itself stands in this case, so the clients are still told of success and the
      // file work goes ahead.
      if (c->cleanup_error)
        meta_log()->warn("batch {} committed; the database refuses writes until reopened: {}", op.debug(),
                         c->cleanup_error->to_string());
      // Comes after the database commit: were files removed first and the commit then failed, the
      // metadata would still refer to them.
      std::move(ftx).commit();
    }
  }
  // On failure this gives up the uncommitted transaction before any client is answered.
  w->reset();
  if (failure) meta_log()->error("write batch {} failed: {}", op.debug(), failure->to_string());
  meta_log()->debug("batch {} ended after {} commands", op.debug(), count);
  // The pointer refers to a local, so a reply may use it only during the call.
  for (auto& r : replies) r(failure ? &*failure : nullptr);
}

enum class Next { Continue, Stop };

Next top_level(ActorState& s, uint64_t n, TopLevelCommand cmd) {
  const TxnNum op{TxnNum::Kind::TopLevel, n};
  const Span span = tx_span(parent_span(cmd), op);
  if (tracing())
    meta_log()->trace("{}{}", span.prefix(), debug(cmd));
  // Nothing is left to do: a write batch commits before it returns, so earlier writes are settled
  // by the time this command is reached.
  if (auto* c = std::get_if<SyncDb>(&cmd)) {
    (void)c->tx.send(ApiResult<void>{});
    return Next::Continue;
  }
  if (auto* c = std::get_if<Shutdown>(&cmd)) {
    // Closed before the answer, so whoever receives it finds the database closed.
    s.db.close();
    (void)c->tx.send(ApiResult<void>{});
    return Next::Stop;
  }
  auto& snap = std::get<Snapshot>(cmd);
  auto txn = s.db.get().begin_read();
  if (!txn) {
    (void)snap.tx.send(std::unexpected(ActorError(ActorErrorKind::Transaction, base::AnyError(txn.error()))));
    return Next::Continue;
  }
  // The read transaction moves into the tables and leaves with them, so the receiver can go on
  // reading while this actor starts new batches.
  auto tables = ReadOnlyTables::create(std::move(*txn));
  if (!tables) {
    (void)snap.tx.send(std::unexpected(ActorError(ActorErrorKind::Table, base::AnyError(tables.error()))));
    return Next::Continue;
  }
  (void)snap.tx.send(std::move(*tables));
  return Next::Continue;
}

}  // namespace

asio::awaitable<void> Actor::run(std::unique_ptr<Actor> self) {
  ActorState& s = *self->s_;
  // The number goes into the names of transactions in the log. It counts top-level commands as
  // well as batches.
  for (uint64_t turn = 1;; ++turn) {
    std::optional<Command> cmd = co_await s.cmds.recv();
    // The senders are gone and nothing is queued, so the actor ends without a Shutdown.
    if (!cmd) break;
    if (is_top_level(*cmd)) {
      if (top_level(s, turn, std::get<TopLevelCommand>(std::move(*cmd))) == Next::Stop) break;
      continue;
    }
    // Worked out before the command is moved into the slot on the next line.
    const bool read = is_read_only(*cmd);
    s.cmds.push_back(std::move(*cmd));
    if (read)
      co_await read_batch(s, turn);
    else
      write_batch(s, turn);
  }
  // The database closes (if Shutdown did not close it already) and queued commands are dropped unanswered.
  self.reset();
}

// --- a thread of its own ------------------------------------------------------------------------------------

ActorThread::ActorThread(std::unique_ptr<base::async::Runtime> rt, std::future<void> done)
    : rt_(std::move(rt)), done_(std::move(done)) {}
// Moving a future leaves the source without one, so joining the moved-from object does not wait.
ActorThread::ActorThread(ActorThread&&) noexcept = default;
ActorThread& ActorThread::operator=(ActorThread&& o) noexcept {
  if (this != &o) {
    // The actor held so far has to end before its runtime is replaced.
    join();
    rt_ = std::move(o.rt_);
    done_ = std::move(o.done_);
  }
  return *this;
}
ActorThread::~ActorThread() { join(); }

void ActorThread::join() {
  // Blocks until the actor has ended, which takes a Shutdown or the loss of its senders; with
  // neither this does not return. After a move or an earlier join there is no future and the wait
  // is skipped.
  if (done_.valid()) done_.wait();
  done_ = {};
  rt_.reset();
}

namespace {
// Keeps the promise out of Actor::run and fulfils it once the actor has been destroyed, with its
// database closed.
asio::awaitable<void> run_and_signal(std::unique_ptr<Actor> actor, std::shared_ptr<std::promise<void>> done) {
  co_await Actor::run(std::move(actor));
  done->set_value();
}
}  // namespace

std::expected<ActorThread, ActorError> ActorThread::spawn(std::unique_ptr<Actor> actor) {
  // One thread for this actor alone, since write batches spin and commit without suspending and
  // would hold up anything else running there.
  auto rt = base::async::Runtime::single_thread(base::async::RuntimeOptions{.name = "blobs-meta"});
  if (!rt) return std::unexpected(ActorError::other("cannot start the metadata thread: " + rt.error().to_string()));
  auto done = std::make_shared<std::promise<void>>();
  // Fetched before the promise moves into the coroutine.
  std::future<void> f = done->get_future();
  (*rt)->spawn(run_and_signal(std::move(actor), std::move(done)));
  return ActorThread(std::move(*rt), std::move(f));
}

}  // namespace pemu::blobs::store::fs::meta
