// The document database: opening, the current transaction under the age rule, snapshots, flushing, the
// atomic operation of `modify` and the failed state after a lost commit.
#include "pemu_docs/store/fs/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "pemu_docs/store/fs/migrations.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "vorn/db.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace pemu::docs::store::fs {

namespace {
auto& store_log() {
  static auto l = base::log::logger("pemu_docs::store::fs");
  return l;
}
// The outer text of every failed state, whether a commit failed or pending changes were aborted;
// the cause attached to it tells which.
constexpr std::string_view kFailedMessage = "document store failed: a commit was lost; reopen the store";
}  // namespace

std::string_view describe(OpenErrorKind kind) {
  switch (kind) {
    case OpenErrorKind::NotFound: return "Replica not found";
    case OpenErrorKind::Other: return "Other";
  }
  return "Other";
}

std::string OpenError::debug() const {
  if (kind() == NotFound) return "NotFound";
  return "Other(" + (cause() ? cause()->to_string() : std::string(message())) + ")";
}

// Walks the whole cause chain, because the engine's error may sit below wrappers added on the way
// up.
bool is_vorn_v2_tuple_mismatch(const Error& e) {
  for (const Error* p = &e; p; p = p->cause())
    if (auto* t = p->as<vorn::TableError>(); t && t->kind() == vorn::TableError::TableTypeMismatch) return true;
  return false;
}

// The current transaction: none, a read snapshot, or a write transaction with its tables.
struct Store::Current {
  std::unique_ptr<vorn::WriteTransaction> txn;
  std::optional<Tables> tables;  // declared after txn: released first
  // Set when the transaction begins and not renewed on use, so even a constantly used transaction
  // reaches its age limit.
  base::async::TimePoint created{};
  // Not held together with `txn`: tables() drops it before beginning a write, and snapshot()
  // commits the write before reading.
  std::optional<ReadOnlyTables> snapshot;
};

Store::Store(std::unique_ptr<vorn::db::Database> db, const AtRestKey& key, StoreOptions options)
    : db_(std::move(db)),
      current_(std::make_unique<Current>()),
      pubkeys_(std::make_shared<pubkeys::MemPublicKeyStore>()),
      key_(std::make_shared<const AtRestKey>(key)),
      options_(std::move(options)) {}

Store::~Store() {
  if (auto ok = flush(); !ok) store_log()->warn("failed to trigger final flush: {}", ok.error().to_string());
  // Releases whatever transaction or snapshot is left while `db_` is still alive. In the failed
  // state the flush above returns early, so this step cannot rely on it.
  current_.reset();
}

base::async::Clock& Store::clock() const { return options_.clock ? *options_.clock : base::async::steady_clock(); }

Result<std::chrono::system_clock::time_point> Store::wall_now() const {
  return options_.wall_clock ? options_.wall_clock() : std::chrono::system_clock::now();
}

namespace {
Result<std::unique_ptr<vorn::db::Database>> open_db(std::unique_ptr<vorn::StorageBackend> backend) {
  auto db = vorn::db::Database::builder().open(std::move(backend));
  if (db) return std::move(*db);
  if (db.error().kind() == vorn::DatabaseError::UpgradeRequired) {
    std::string text(kUpgradeMessage);
    // Relies on the message containing "{}"; without it `find` returns npos and `replace` throws.
    text.replace(text.find("{}"), 2, std::to_string(db.error().file_version()));
    return std::unexpected(Error(std::move(text)));
  }
  return std::unexpected(Error(db.error()));
}
}  // namespace

Result<std::unique_ptr<Store>> Store::new_impl(std::unique_ptr<vorn::db::Database> db, const AtRestKey& key,
                                               StoreOptions options) {
  {
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(wrap(txn.error()));
    {
      // The inner scope releases the table handles before the commit, the same order
      // commit_current() keeps. Migrations start only after this transaction has ended, since they
      // work on the database itself.
      auto tables = Tables::open(**txn);
      if (!tables) return std::unexpected(tables.error());
    }
    auto committed = (*txn)->commit();
    if (!committed) return std::unexpected(wrap(committed.error()));
  }
  if (auto ok = run_migrations(*db, key); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Store>(new Store(std::move(db), key, std::move(options)));
}

Result<std::unique_ptr<Store>> Store::open_backend(std::unique_ptr<vorn::StorageBackend> backend, const AtRestKey& key,
                                                   StoreOptions options) {
  auto db = open_db(std::move(backend));
  if (!db) return std::unexpected(db.error());
  auto store = new_impl(std::move(*db), key, std::move(options));
  // Checked here because opening the tables and migrating both happen in new_impl(), so a mismatch
  // from either gets the migration message.
  if (!store && is_vorn_v2_tuple_mismatch(store.error())) return std::unexpected(Error(std::string(kTupleMismatchMessage)));
  return store;
}

// The mode counts only when the call creates the file; an existing file keeps the permissions it
// has.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path, const AtRestKey& key,
                                           StoreOptions options) {
  // Owner-only from the start: the file holds capabilities and entry metadata.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(wrap(vorn::StorageError::io(vorn::IoError::from_errno(errno))));
  return open_backend(vorn::tree_store::page_store::FileBackend::from_file(fd), key, std::move(options));
}

std::unique_ptr<Store> Store::memory(StoreOptions options) {
  AtRestKey key;
  if (auto ok = base::random::fill(key.mutable_bytes()); !ok) {
    std::fprintf(stderr, "failed to create memory store: no random at-rest key\n");
    std::abort();
  }
  auto db = open_db(std::make_unique<vorn::tree_store::page_store::InMemoryBackend>());
  Result<std::unique_ptr<Store>> store = db ? new_impl(std::move(*db), key, std::move(options))
                                            : Result<std::unique_ptr<Store>>(std::unexpected(db.error()));
  if (!store) {
    std::fprintf(stderr, "failed to create memory store: %s\n", store.error().to_string().c_str());
    std::abort();
  }
  return std::move(*store);
}

// Replaces any fault armed earlier. Open tables hold a pointer to `write_fault_`, so arming also
// affects a transaction already under way.
void Store::fail_nth_write_for_testing(uint64_t n, bool sticky) { write_fault_ = WriteFault{n, sticky, false}; }

// The first cause is kept. Later failures follow from it and would hide the real reason.
void Store::set_failed(const Error& cause) {
  if (!failed_) failed_.emplace(std::string(kFailedMessage), cause);
}

Result<void> Store::check_writable() const {
  if (failed_) return std::unexpected(*failed_);
  return {};
}

// Needs an open write transaction, as `txn` is used without a check. It is moved out of `current_`
// before the commit, so the store holds no transaction afterwards, whichever way the commit ends.
Result<void> Store::commit_current() {
  auto& c = *current_;
  c.tables.reset();
  auto txn = std::move(c.txn);
  auto committed = txn->commit();
  txn.reset();
  if (!committed) {
    Error e = wrap(committed.error());
    set_failed(e);
    return std::unexpected(e);
  }
  // Durable, but the engine refuses further writes until reopened.
  if (committed->cleanup_error) set_failed(wrap(*committed->cleanup_error));
  // A cleanup error still returns success, because this data is committed; the next write or flush
  // is the one that reports the failed state.
  return {};
}

// Earlier operations in the same transaction are lost too, so the store has to enter the failed
// state. The result of the abort is ignored because that state is set either way.
void Store::abort_current(const Error& why) {
  auto& c = *current_;
  c.tables.reset();
  if (c.txn) (void)c.txn->abort();
  c.txn.reset();
  set_failed(Error("pending changes were aborted", why));
}

Result<Tables*> Store::tables() {
  if (auto ok = check_writable(); !ok) return std::unexpected(ok.error());
  auto& c = *current_;
  if (c.txn) {
    // At 500 ms the transaction is reused; at 501 ms it is committed and a new one begun. Age is
    // checked only on access, so an idle transaction stays open until the next call.
    if (clock().now() - c.created <= kMaxTransactionAge) return &*c.tables;
    store_log()->debug("committing transaction because it's too old");
    if (auto ok = commit_current(); !ok) return std::unexpected(ok.error());
  }
  c.snapshot.reset();
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(wrap(txn.error()));
  auto t = Tables::open(**txn);
  // Nothing has been placed in `current_` yet, so a failure here drops the local transaction and
  // leaves the store holding none.
  if (!t) return std::unexpected(t.error());
  // Moving the unique_ptr leaves the transaction object at its address, so the tables opened on it
  // stay valid.
  c.txn = std::move(*txn);
  c.tables.emplace(std::move(*t));
  c.tables->txn = c.txn.get();
  c.tables->write_fault = &write_fault_;
  c.created = clock().now();
  return &*c.tables;
}

Result<void> Store::modify_erased(void* ctx, ErasedOp op) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  Tables& tables = **t;
  // The log covers one operation only. If two operations succeed and a third fails, just the third
  // is undone and the first two stay pending.
  tables.undo_log.clear();
  auto done = op(ctx, tables);
  if (done) {
    tables.undo_log.clear();
    return {};
  }
  // A poisoned transaction cannot be repaired by undoing rows, so all of it is dropped, earlier
  // operations included.
  if (tables.txn->is_poisoned()) {
    abort_current(Error("the write transaction was poisoned", done.error()));
    return done;
  }
  // Undoing writes rows as well and can itself fail. The operation would then be half undone, so
  // the whole transaction is aborted rather than committed later.
  if (auto undone = tables.undo(); !undone || tables.txn->is_poisoned()) {
    abort_current(undone ? Error("the write transaction was poisoned") : undone.error());
  }
  // The caller gets the operation's own error even when the undo failed; the failed state shows at
  // the next write.
  return done;
}

// Does not check the failed state, so committed data stays readable. If the commit here fails,
// that call returns the error, and the next finds no transaction and reads what was committed
// before.
Result<const ReadOnlyTables*> Store::snapshot() {
  auto& c = *current_;
  if (c.snapshot) return &*c.snapshot;
  if (c.txn)
    if (auto ok = commit_current(); !ok) return std::unexpected(ok.error());
  auto rt = db_->begin_read();
  if (!rt) return std::unexpected(wrap(rt.error()));
  auto tables = ReadOnlyTables::open(**rt, key_);
  if (!tables) return std::unexpected(tables.error());
  c.snapshot.emplace(std::move(*tables));
  return &*c.snapshot;
}

Result<std::shared_ptr<const ReadOnlyTables>> Store::snapshot_owned() {
  // In the failed state nothing is pending: what is committed stays readable.
  if (failed_) current_->snapshot.reset();
  else if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  // This read transaction is not kept in `current_`, so later writes and flushes do not end it.
  auto rt = db_->begin_read();
  if (!rt) return std::unexpected(wrap(rt.error()));
  auto tables = ReadOnlyTables::open(**rt, key_);
  if (!tables) return std::unexpected(tables.error());
  return std::make_shared<const ReadOnlyTables>(std::move(*tables));
}

Result<void> Store::flush() {
  auto& c = *current_;
  // Done before the failed check, so a snapshot is released even when the flush then returns an
  // error.
  c.snapshot.reset();
  if (auto ok = check_writable(); !ok) return ok;
  if (c.txn) return commit_current();
  return {};
}

}  // namespace pemu::docs::store::fs
