// The document database "docs.vorn": opening, the one current transaction (a write transaction reused while at
// most 500 ms old, or a read snapshot), flushing and snapshots, and the store's operations on authors,
// namespaces, entries, useful peers and download policies. Secret columns are sealed under an at-rest key.
//
// One owner thread at a time; no locks of its own (the public-key cache locks itself). Engine types stay out of
// this header: Tables and ReadOnlyTables are defined in tables.hpp for the .cpp files that work on rows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "pemu_docs/capability.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/store/download_policy.hpp"
#include "pemu_docs/store/pubkeys/pubkeys.hpp"
#include "pemu_docs/store/query.hpp"
#include "pemu_docs/sync.hpp"

namespace base::async {
class Clock;
}
namespace vorn {
class StorageBackend;
namespace db {
class Database;
}
}  // namespace vorn

namespace pemu::docs::store::fs {

using Error = base::AnyError;
template <class T>
using Result = std::expected<T, Error>;

struct Tables;
struct ReadOnlyTables;
class QueryIterator;
class ContentHashesIterator;

// A write transaction older than this is committed at the next access (exactly this old is still reused).
inline constexpr std::chrono::nanoseconds kMaxTransactionAge = std::chrono::milliseconds(500);
// The most useful peers a namespace keeps.
inline constexpr size_t kMaxUsefulPeers = 5;

inline constexpr std::string_view kUpgradeMessage =
    "Opening the database failed: Upgrading from vorn {} no longer supported. Use an older vorn version first.";
inline constexpr std::string_view kTupleMismatchMessage =
    "Opening the database failed: this store was written by pemu-docs 0.94..=0.98 (vorn 2.x) and needs migration. "
    "Enable the `vorn-v2-migration` feature on pemu-docs and re-open to migrate.";
inline constexpr std::string_view kUnsealMessage = "secret cannot be unsealed: wrong key or damaged row";

// Loading a replica: NotFound ("Replica not found") or Other (the wrapped error, also the cause).
enum class OpenErrorKind { NotFound, Other };
std::string_view describe(OpenErrorKind kind);
struct OpenError : base::Error<OpenErrorKind> {
  using Error::Error;
  using enum OpenErrorKind;
  static OpenError other(base::AnyError e) {
    auto text = e.message();
    return OpenError(OpenErrorKind::Other, std::string(text), std::move(e));
  }
  // "NotFound" or "Other(<debug of the wrapped error>)".
  std::string debug() const;
};

// Whether the error or one of its causes is the engine's table-type mismatch (tables of an older tuple encoding).
bool is_vorn_v2_tuple_mismatch(const Error& e);

enum class ImportNamespaceOutcome { Inserted, Upgraded, NoChange };

// What loading a replica yields from the store: the capability held for it.
struct ReplicaInfo {
  Capability capability;
};

// The 32-byte key that seals secret columns; the owner derives it (the node from its key box).
using AtRestKey = base::SecretArray<32>;

struct StoreOptions {
  // Monotonic clock for the transaction age; the steady clock when null.
  base::async::Clock* clock = nullptr;
  // Wall clock for useful-peer times; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

class Store final : public PublicKeyStore {
 public:
  // "docs.vorn" in a data directory: created 0600 when missing; the upgrade and tuple-encoding messages above
  // for files of older layouts; the engine's lock error while another handle holds the file.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, const AtRestKey& key,
                                             StoreOptions options = {});
  // Over any engine backend (tests: fault-injecting and crash-cutting disks).
  static Result<std::unique_ptr<Store>> open_backend(std::unique_ptr<vorn::StorageBackend> backend,
                                                     const AtRestKey& key, StoreOptions options = {});
  // In memory, with a random at-rest key; stops the program with "failed to create memory store" on failure.
  static std::unique_ptr<Store> memory(StoreOptions options = {});

  // Flushes; a failure is logged as "failed to trigger final flush: {:?}" and the changes are lost.
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- the current transaction ---
  // The tables of the open write transaction (begun or renewed under the age rule). Valid until the next
  // operation of the store. Fails in the failed state.
  Result<Tables*> tables();
  // Runs `op(Tables&)` (returning Result<T>) as one atomic operation in the write transaction: on error its
  // own changes are undone and the earlier ones of the transaction stay.
  template <class F>
  auto modify(F&& op) -> std::invoke_result_t<F, Tables&>;
  // The current read snapshot (commits a pending write first); reused until the next write-path access.
  Result<const ReadOnlyTables*> snapshot();
  // A fresh read snapshot owned by the caller, after a flush; blind to later writes; may move to other threads.
  Result<std::shared_ptr<const ReadOnlyTables>> snapshot_owned();
  // Commits a write transaction or releases a snapshot; the store then holds no transaction.
  Result<void> flush();
  // A commit failed: its changes are lost, so every later write and flush fails naming it until reopened.
  // Committed data stays readable through snapshots.
  bool failed() const { return failed_.has_value(); }

  // --- authors and namespaces ---
  Result<std::optional<Author>> get_author(const AuthorId& id);
  Result<void> import_author(const Author& author);
  Result<void> delete_author(const AuthorId& id);
  Result<ImportNamespaceOutcome> import_namespace(const Capability& capability);
  // Marks the namespace open; NotFound when no capability is stored.
  std::expected<ReplicaInfo, OpenError> load_replica_info(const NamespaceId& id);
  // Marks the namespace closed (the document store's thread, when it closes the replica).
  void close_replica(const NamespaceId& id) { open_replicas_.erase(id); }
  bool is_open(const NamespaceId& id) const { return open_replicas_.contains(id); }
  // Commits what is pending, then removes the namespace's rows (latest-by-author rows stay) in a transaction
  // of its own, aborted on failure. "replica is not closed" while it is open.
  Result<void> remove_replica(const NamespaceId& id);
  // Every entry's content hash, all namespaces, over an owned snapshot.
  Result<ContentHashesIterator> content_hashes();
  Result<std::vector<Result<Author>>> list_authors();
  Result<std::vector<Result<std::pair<NamespaceId, CapabilityKind>>>> list_namespaces();

  // --- entries ---
  Result<std::optional<SignedEntry>> get_exact(const NamespaceId& ns, const AuthorId& author,
                                               std::vector<uint8_t> key, bool include_empty);
  // A query over an owned snapshot.
  Result<QueryIterator> get_many(const NamespaceId& ns, Query query);

  // --- heads, useful peers, policies ---
  Result<std::optional<size_t>> has_news_for_us(const NamespaceId& ns, const heads::AuthorHeads& heads);
  Result<void> register_useful_peer(const NamespaceId& ns, const std::array<uint8_t, 32>& peer);
  // Newest first; none when the namespace has no useful peer.
  Result<std::optional<std::vector<std::array<uint8_t, 32>>>> get_sync_peers(const NamespaceId& ns);
  Result<DownloadPolicy> get_download_policy(const NamespaceId& ns);
  Result<void> set_download_policy(const NamespaceId& ns, DownloadPolicy policy);

  // Key lookups of entry validation, through the bounded cache.
  std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(std::span<const uint8_t, 32> id) override {
    return pubkeys_->public_key(id);
  }
  const std::shared_ptr<pubkeys::MemPublicKeyStore>& public_keys() const { return pubkeys_; }

  // Tests: the n-th row write from now (1-based) fails with an injected storage error; with `sticky` every
  // later one too, the restores of an undo included.
  void fail_nth_write_for_testing(uint64_t n, bool sticky = false);
  struct WriteFault {
    uint64_t countdown = 0;  // 0: none
    bool sticky = false;
    bool tripped = false;
  };

  // Internal state, defined in store.cpp.
  struct Current;

 private:
  Store(std::unique_ptr<vorn::db::Database> db, const AtRestKey& key, StoreOptions options);
  static Result<std::unique_ptr<Store>> new_impl(std::unique_ptr<vorn::db::Database> db, const AtRestKey& key,
                                                 StoreOptions options);
  using ErasedOp = Result<void> (*)(void* ctx, Tables& tables);
  Result<void> modify_erased(void* ctx, ErasedOp op);
  Result<void> check_writable() const;
  void set_failed(const Error& cause);
  // Commits the open write transaction; a failure sets the failed state.
  Result<void> commit_current();
  // Drops the open write transaction unfinished, losing its changes, and sets the failed state.
  void abort_current(const Error& why);
  base::async::Clock& clock() const;
  Result<std::chrono::system_clock::time_point> wall_now() const;

  std::unique_ptr<vorn::db::Database> db_;
  std::unique_ptr<Current> current_;  // released before db_
  std::set<NamespaceId> open_replicas_;
  std::shared_ptr<pubkeys::MemPublicKeyStore> pubkeys_;
  std::shared_ptr<const AtRestKey> key_;
  StoreOptions options_;
  std::optional<Error> failed_;
  WriteFault write_fault_;
};

template <class F>
auto Store::modify(F&& op) -> std::invoke_result_t<F, Tables&> {
  using R = std::invoke_result_t<F, Tables&>;
  struct Ctx {
    F* op;
    std::optional<R> out;
  } ctx{&op, std::nullopt};
  auto done = modify_erased(&ctx, [](void* p, Tables& t) -> Result<void> {
    auto* c = static_cast<Ctx*>(p);
    c->out.emplace((*c->op)(t));
    if (*c->out) return {};
    return std::unexpected(Error(c->out->error()));
  });
  if (ctx.out && !*ctx.out) return std::move(*ctx.out);
  if (!done) return std::unexpected(done.error());
  return std::move(*ctx.out);
}

}  // namespace pemu::docs::store::fs
