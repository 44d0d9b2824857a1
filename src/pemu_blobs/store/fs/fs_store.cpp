// The file-system blob store: start-up on its own run time, the main actor's loop and routing, and shutdown.
#include "pemu_blobs/store/fs/fs_store.hpp"

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "pemu_blobs/store/fs/batch.hpp"
#include "pemu_blobs/store/fs/delete_set.hpp"
#include "pemu_blobs/store/fs/entity_manager.hpp"
#include "pemu_blobs/store/fs/gc.hpp"
#include "pemu_blobs/store/fs/import_tasks.hpp"
#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"
#include "pemu_blobs/store/fs/meta/list_blobs.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "pemu_blobs/store/fs/spans.hpp"
#include "pemu_blobs/store/fs/temp_tags.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;
namespace proto = api::proto;

namespace {

const auto& log() {
  static const auto l = base::log::logger("pemu_blobs::store::fs");
  return l;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

asio::awaitable<void> nothing() { co_return; }

// The metadata actor as the entities see it; Update waits for its commit.
class DbEntryStore final : public EntryStore {
 public:
  explicit DbEntryStore(meta::Db db) : db_(std::move(db)) {}
  asio::awaitable<std::expected<std::optional<EntryState>, IoError>> get(Hash hash) override {
    co_return co_await db_.get(hash);
  }
  asio::awaitable<std::expected<void, IoError>> set(Hash hash, EntryState state) override {
    co_return co_await db_.set(hash, std::move(state));
  }
  asio::awaitable<std::expected<void, IoError>> update(Hash hash, EntryState state) override {
    auto ends = async::oneshot<meta::ActorResult>();
    meta::Command cmd{meta::ReadWriteCommand{meta::Update{hash, std::move(state), std::move(ends.first), {}}}};
    auto sent = co_await db_.send(std::move(cmd));
    if (!sent) co_return std::unexpected(IoError(IoKind::Other, "send update"));
    auto reply = co_await ends.second.recv();
    if (!reply) co_return std::unexpected(IoError(IoKind::Other, "receive update"));
    if (!*reply) co_return std::unexpected(meta::to_io_error(reply->error()));
    co_return std::expected<void, IoError>{};
  }

 private:
  meta::Db db_;
};

struct MainActor {
  std::shared_ptr<const EntityContext> ctx;
  meta::Db db;
  async::Receiver<Command> cmd_rx;
  // The main actor keeps a sender, so the internal channel never closes while it runs.
  async::Sender<FsInternalCommand> internal_tx;
  async::Receiver<FsInternalCommand> internal_rx;
  TempTags temp_tags;
  std::unique_ptr<async::JoinSet<void>> tasks;
  std::unique_ptr<EntityManager> em;
  std::vector<cmd::Reply<cmd::ApiResult<void>>> idle_waiters;
  bool closing = false;
};

void log_task_result(const async::JoinNext<void>& done) {
  if (!done.result) log()->error("task failed: {}", done.result.error().to_string());
}

void wake_idle_waiters(MainActor& a) {
  auto waiters = std::move(a.idle_waiters);
  a.idle_waiters.clear();
  for (auto& w : waiters) w.send(cmd::ApiResult<void>{});
}

asio::awaitable<void> route(MainActor& a, Hash id, EntityTask task) {
  auto loop = co_await a.em->spawn(id, std::move(task));
  if (loop) a.tasks->spawn(std::move(*loop));
}

asio::awaitable<void> forward(MainActor& a, meta::Command command) {
  auto sent = co_await a.db.send(std::move(command));
  if (!sent) log()->warn("metadata actor is gone: {}", sent.error().to_string());
}

asio::awaitable<void> route(MainActor& a, Hash id, EntityTask task);

// Ends an import: the empty blob at once, with a tag counted in no scope; any other through its entity, with
// a tag counted in the import's scope.
asio::awaitable<void> finish_import_command(MainActor& a, FinishImport c) {
  log()->trace("{}", c.debug());
  if (a.closing) {
    finish_import_refused(std::move(c), IoError(IoKind::Other, "store is shutting down"));
    co_return;
  }
  const HashAndFormat value{c.entry.hash, c.entry.format};
  if (value.hash == Hash::empty()) {
    // Delivered by a task of its own: the main actor never waits for a client's room.
    auto deliver = [](cmd::Items<proto::AddProgressItem> tx, HashAndFormat v) -> asio::awaitable<void> {
      proto::AddProgressItem item{proto::AddProgressItem::Finished{TempTag(v)}};
      (void)co_await tx.send(std::move(item));
    };
    a.tasks->spawn(deliver(std::move(c.tx), value));
    co_return;
  }
  TempTag tag = a.temp_tags.create(c.entry.scope, value);
  EntityTask task = [tag = std::move(tag), c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
    if (arg.active()) return finish_import(std::move(arg.state), std::move(tag), std::move(c));
    finish_import_refused(std::move(c), arg.error());
    return nothing();
  };
  co_await route(a, value.hash, std::move(task));
}

asio::awaitable<void> handle_internal(MainActor& a, FsInternalCommand command) {
  if (auto* finish = std::get_if<FinishImport>(&command)) {
    co_await finish_import_command(a, std::move(*finish));
    co_return;
  }
  const auto& c = std::get<ClearScope>(command);
  log()->trace("{}", c.debug());
  a.temp_tags.end_scope(c.scope);
}

ImportContext import_context(const MainActor& a) {
  return ImportContext{a.ctx->options, a.ctx->fs, a.internal_tx, a.ctx->closing};
}

// The store's orderly end: refuse from now on, stop every entity softly, await every task, commit and close
// the metadata.
asio::awaitable<cmd::ApiResult<void>> close_store(MainActor& a) {
  a.closing = true;
  a.ctx->closing.cancel();
  co_await a.em->shutdown();
  // Batch tasks still end their scopes while the others finish, so a full internal channel cannot stall them.
  while (!a.tasks->empty()) {
    auto ev = co_await async::select(async::recv(a.internal_rx), async::join_next(*a.tasks));
    if (ev.index() == 0) {
      if (auto& internal = std::get<0>(ev)) co_await handle_internal(a, std::move(*internal));
    } else {
      log_task_result(std::get<1>(ev));
    }
  }
  while (auto internal = a.internal_rx.try_recv()) co_await handle_internal(a, std::move(*internal));
  wake_idle_waiters(a);
  auto closed = co_await a.db.shutdown();
  if (!closed) co_return std::unexpected(api::Error(closed.error()));
  co_return cmd::ApiResult<void>{};
}

asio::awaitable<void> handle_command(MainActor& a, Command command) {
  // Handled inside the caller's span: the events logged here carry its prefix.
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", parent_span(command).prefix(), debug(command));
  if (a.closing) {
    refuse(command, api::Error::io(IoKind::Other, "store is shutting down"));
    co_return;
  }
  switch (command.index()) {
    case 0: {  // List: a task over a snapshot of the metadata
      auto& c = std::get<cmd::List>(command);
      auto tables = co_await a.db.snapshot();
      if (!tables) {
        c.tx.try_send(std::unexpected(api::Error(tables.error())));
        co_return;
      }
      a.tasks->spawn(meta::list_blobs(std::move(*tables), std::move(c.tx), std::move(c.span), a.ctx->closing));
      co_return;
    }
    case 1: {  // Batch: a new scope, then a task that ends it when the client lets go
      auto c = std::move(std::get<cmd::Batch>(command));
      auto [id, scope] = a.temp_tags.create_scope();
      a.tasks->spawn(handle_batch(std::move(c), id, std::move(scope), a.internal_tx, a.ctx->closing));
      co_return;
    }
    case 2: {
      auto& c = std::get<cmd::BlobDelete>(command);
      meta::Command m{meta::ReadWriteCommand{meta::Delete{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 3: {
      auto c = std::move(std::get<cmd::ImportWeave>(command));
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active())
          return import_weave(std::move(arg.state), c.request, std::move(c.rx), std::move(c.tx), std::move(c.span));
        c.rx.reset();
        c.tx.send(ImportWeaveResult(std::unexpected(api::Error(arg.error()))));
        return nothing();
      };
      co_await route(a, id, std::move(task));
      co_return;
    }
    case 4: {
      auto c = std::move(std::get<cmd::ExportWeave>(command));
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active())
          return export_weave(std::move(arg.state), std::move(c.request), std::move(c.tx), std::move(c.span));
        c.tx.try_send(hashweave::EncodedItem{hashweave::EncodeError::io(to_hashweave(arg.error()))});
        return nothing();
      };
      co_await route(a, id, std::move(task));
      co_return;
    }
    case 5: {
      auto c = std::move(std::get<cmd::ExportRanges>(command));
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active())
          return export_ranges(std::move(arg.state), std::move(c.request), std::move(c.tx), std::move(c.span));
        c.tx.try_send(proto::ExportRangesItem{proto::ExportRangesItem::Failed{api::Error(arg.error())}});
        return nothing();
      };
      co_await route(a, id, std::move(task));
      co_return;
    }
    case 6: {
      auto c = std::move(std::get<cmd::Observe>(command));
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active()) return observe(std::move(arg.state), c.request, std::move(c.tx), std::move(c.span));
        return nothing();  // the observer's stream ends empty
      };
      co_await route(a, id, std::move(task));
      co_return;
    }
    case 7: {
      auto& c = std::get<cmd::BlobStatus>(command);
      meta::Command m{meta::ReadOnlyCommand{meta::GetBlobStatus{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 12: {
      auto& c = std::get<cmd::ListTags>(command);
      meta::Command m{meta::ReadOnlyCommand{meta::ListTags{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 13: {
      auto& c = std::get<cmd::SetTag>(command);
      meta::Command m{meta::ReadWriteCommand{meta::SetTag{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 14: {
      auto& c = std::get<cmd::DeleteTags>(command);
      meta::Command m{meta::ReadWriteCommand{meta::DeleteTags{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 15: {
      auto& c = std::get<cmd::RenameTag>(command);
      meta::Command m{meta::ReadWriteCommand{meta::RenameTag{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 16: {
      auto& c = std::get<cmd::CreateTag>(command);
      meta::Command m{meta::ReadWriteCommand{meta::CreateTag{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 17: {
      auto& c = std::get<cmd::ListTempTags>(command);
      c.tx.send(cmd::ApiResult<std::vector<HashAndFormat>>(a.temp_tags.list()));
      co_return;
    }
    case 18: {
      // The reply carries the value, not the tag: the count stays in its scope until the scope ends.
      auto& c = std::get<cmd::CreateTempTag>(command);
      auto tag = a.temp_tags.create(c.request.scope, c.request.value);
      tag.leak();
      c.tx.send(cmd::ApiResult<HashAndFormat>(tag.hash_and_format()));
      co_return;
    }
    case 19: {
      auto& c = std::get<cmd::SyncDb>(command);
      meta::Command m{meta::TopLevelCommand{meta::SyncDb{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 20: {
      auto& c = std::get<cmd::WaitIdle>(command);
      if (a.tasks->empty()) c.tx.send(cmd::ApiResult<void>{});
      else a.idle_waiters.push_back(std::move(c.tx));
      co_return;
    }
    case 21: {
      auto& c = std::get<cmd::Shutdown>(command);
      auto result = co_await close_store(a);
      c.tx.send(std::move(result));
      co_return;
    }
    case 22: {
      auto& c = std::get<cmd::ClearProtected>(command);
      meta::Command m{meta::ReadOnlyCommand{meta::ClearProtected{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 8: {
      auto c = std::move(std::get<cmd::ImportBytes>(command));
      a.tasks->spawn(import_bytes(import_context(a), std::move(c)));
      co_return;
    }
    case 9: {
      auto c = std::move(std::get<cmd::ImportByteStream>(command));
      a.tasks->spawn(import_byte_stream(import_context(a), std::move(c)));
      co_return;
    }
    case 10: {
      auto c = std::move(std::get<cmd::ImportPath>(command));
      a.tasks->spawn(import_path(import_context(a), std::move(c)));
      co_return;
    }
    case 11: {
      auto c = std::move(std::get<cmd::ExportPath>(command));
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active()) return export_path(std::move(arg.state), std::move(c.request), std::move(c.tx));
        c.tx.try_send(proto::ExportProgressItem{proto::ExportProgressItem::Failed{arg.error()}});
        return nothing();
      };
      co_await route(a, id, std::move(task));
      co_return;
    }
    default:
      refuse(command, api::Error::io(IoKind::Unsupported, "unsupported"));
      co_return;
  }
}

size_t random_start() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng();
}

asio::awaitable<void> run_main(std::unique_ptr<MainActor> a, std::shared_ptr<std::promise<void>> done) {
  struct SignalDone {
    std::shared_ptr<std::promise<void>> p;
    ~SignalDone() { p->set_value(); }
  } signal{std::move(done)};
  for (;;) {
    auto ev = co_await async::select_from(random_start(), async::when(!a->closing, async::recv(a->em->internal_receiver())),
                                          async::recv(a->cmd_rx),
                                          async::when(!a->tasks->empty(), async::join_next(*a->tasks)),
                                          async::recv(a->internal_rx));
    if (ev.index() == 0) {
      auto& internal = std::get<0>(ev);
      if (internal)
        if (auto loop = a->em->handle_internal(std::move(*internal))) a->tasks->spawn(std::move(*loop));
    } else if (ev.index() == 1) {
      auto& command = std::get<1>(ev);
      if (!command) break;
      co_await handle_command(*a, std::move(*command));
    } else if (ev.index() == 2) {
      // What a task sent before it ended is handled before its end is seen (a batch's scope is gone once
      // its task is).
      while (auto internal = a->internal_rx.try_recv()) co_await handle_internal(*a, std::move(*internal));
      log_task_result(std::get<2>(ev));
      if (a->tasks->empty()) wake_idle_waiters(*a);
    } else {
      if (auto& internal = std::get<3>(ev)) co_await handle_internal(*a, std::move(*internal));
    }
  }
  // Every client handle is gone.
  if (!a->closing) {
    auto closed = co_await close_store(*a);
    if (!closed) log()->warn("closing the store: {}", closed.error().to_string());
  }
}

asio::awaitable<void> persist_on_shutdown(EntityState state, ShutdownCause cause) {
  const meta::Span span = op_span("persist", state.id, {});
  log()->trace("{}persist {} due to {}", span.prefix(), state.id.debug(), debug(cause));
  persist(state);
  co_return;
}

std::atomic<uint64_t> g_thread_counter{0};

void empty_temp_dir(FileSystem& fs, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    if (auto r = fs.remove_file(e.path()); !r) log()->warn("removing temp file: {}", r.error().to_string());
  }
}

}  // namespace

void refuse(Command& command, const api::Error& error) {
  auto fail = [&error]() { return std::unexpected(error); };
  std::visit(Overloaded{
                 [&](cmd::List& c) { c.tx.try_send(fail()); },
                 [&](cmd::ImportWeave& c) {
                   c.rx.reset();
                   c.tx.send(fail());
                 },
                 [&](cmd::ExportWeave& c) {
                   c.tx.try_send(hashweave::EncodedItem{hashweave::EncodeError::io(to_hashweave(error.io_error()))});
                 },
                 [&](cmd::ExportRanges& c) { c.tx.try_send(proto::ExportRangesItem{proto::ExportRangesItem::Failed{error}}); },
                 [&](cmd::Observe&) {},
                 [&](cmd::ImportBytes& c) { c.tx.try_send(proto::AddProgressItem{proto::AddProgressItem::Failed{error.io_error()}}); },
                 [&](cmd::ImportByteStream& c) {
                   c.rx.reset();
                   c.tx.try_send(proto::AddProgressItem{proto::AddProgressItem::Failed{error.io_error()}});
                 },
                 [&](cmd::ImportPath& c) { c.tx.try_send(proto::AddProgressItem{proto::AddProgressItem::Failed{error.io_error()}}); },
                 [&](cmd::ExportPath& c) {
                   c.tx.try_send(proto::ExportProgressItem{proto::ExportProgressItem::Failed{error.io_error()}});
                 },
                 [&](cmd::ListTags& c) {
                   std::vector<cmd::ApiResult<proto::TagInfo>> v;
                   v.push_back(fail());
                   c.tx.send(std::move(v));
                 },
                 [&](auto& c) { c.tx.send(fail()); },
             },
             command);
}

const meta::Span& parent_span(const Command& command) {
  return std::visit([](const auto& c) -> const meta::Span& { return c.span; }, command);
}

std::string debug(const Command& command) {
  return std::visit(
      [](const auto& c) {
        std::string out = "(" + proto::debug(proto::Request{c.request});
        if constexpr (requires { c.rx; }) out += ", rx";
        return out + ", tx)";
      },
      command);
}

struct FsStore::Shared {
  async::Sender<Command> tx;
  std::unique_ptr<async::Runtime> rt;
  std::optional<meta::ActorThread> meta;
  std::shared_future<void> main_done;
  bool collects = false;

  ~Shared() {
    tx.reset();  // the main actor sees the channel closed and shuts the store down
    auto finish = [rt = std::move(rt), meta = std::move(meta), done = main_done]() mutable {
      if (done.valid()) done.wait();
      rt.reset();
      meta.reset();
    };
    // A store thread must not wait for the store to end (it may be the one to run the shutdown): a thread of
    // its own does.
    if (async::current_thread_name().starts_with("pemu-blob-store-")) std::thread(std::move(finish)).detach();
    else finish();
  }
};

namespace {

async::RuntimeOptions store_runtime_options() {
  async::RuntimeOptions ro;
  ro.name = "pemu-blob-store";
  ro.thread_name = [] { return "pemu-blob-store-" + std::to_string(g_thread_counter.fetch_add(1)); };
  return ro;
}

// Everything but the run time itself: the directories, the metadata actor on its thread, the channels, and the
// main actor started on `rt`. Blocking (files and the database); nothing is left running when it fails.
std::expected<std::shared_ptr<FsStore::Shared>, IoError> start_store(async::RuntimeHandle rt,
                                                                     const std::filesystem::path& db_path,
                                                                     Options options, std::shared_ptr<FileSystem> fs) {
  log()->trace("creating data directory: {}", options.path.data_dir.string());
  if (auto r = fs->create_dir_all(options.path.data_dir); !r) return std::unexpected(r.error());
  log()->trace("creating temp directory: {}", options.path.temp_dir.string());
  if (auto r = fs->create_dir_all(options.path.temp_dir); !r) return std::unexpected(r.error());
  log()->trace("creating parent directory for db file{}", db_path.parent_path().string());
  if (auto r = fs->create_dir_all(db_path.parent_path()); !r) return std::unexpected(r.error());

  auto meta_ends = meta::command_channel();
  auto delete_set = DeleteSet::pair(options.path);
  auto actor = meta::Actor::create(db_path, std::move(meta_ends.second), std::move(delete_set.first), options.batch);
  if (!actor) return std::unexpected(meta::to_io_error(actor.error()));
  // The database's lock is ours now, so no other opening of this store runs: whatever an earlier run left in
  // temp/ belongs to no import any more. (Before the lock, a second opening would take a running store's files.)
  empty_temp_dir(*fs, options.path.temp_dir);
  auto meta_thread = meta::ActorThread::spawn(std::move(*actor));
  if (!meta_thread) return std::unexpected(meta::to_io_error(meta_thread.error()));

  std::optional<GcConfig> gc = options.gc;
  auto shared_options = std::make_shared<const Options>(std::move(options));
  ProtectHandle protect = delete_set.second;
  auto ctx = std::make_shared<EntityContext>(EntityContext{
      shared_options, fs, std::make_shared<DbEntryStore>(meta_ends.first),
      [protect](const Hash& h) { protect.protect(h, kAllFileKinds); }});
  auto cmd_ends = async::channel<Command>(kStoreCommandCapacity);
  auto main = std::make_unique<MainActor>();
  main->ctx = ctx;
  main->db = meta_ends.first;
  main->cmd_rx = std::move(cmd_ends.second);
  auto internal_ends = async::channel<FsInternalCommand>(kInternalCommandCapacity);
  main->internal_tx = std::move(internal_ends.first);
  main->internal_rx = std::move(internal_ends.second);
  main->tasks = std::make_unique<async::JoinSet<void>>(rt);
  main->em = std::make_unique<EntityManager>(ctx, persist_on_shutdown, rt);
  auto done = std::make_shared<std::promise<void>>();
  auto shared = std::make_shared<FsStore::Shared>();
  shared->main_done = done->get_future().share();
  shared->tx = std::move(cmd_ends.first);
  shared->meta.emplace(std::move(*meta_thread));
  rt.spawn(run_main(std::move(main), std::move(done)));
  // The collector holds a sender that does not count, so the last client handle still ends the store; the
  // store's closing ends its pause.
  if (gc) {
    rt.spawn(run_gc(gc_client(shared->tx.downgrade()), std::move(*gc), async::steady_clock(), ctx->closing));
    shared->collects = true;
  }
  return shared;
}

asio::awaitable<std::expected<std::shared_ptr<FsStore::Shared>, IoError>> start_store_task(
    async::RuntimeHandle rt, std::filesystem::path db_path, Options options, std::shared_ptr<FileSystem> fs) {
  co_return start_store(std::move(rt), db_path, std::move(options), std::move(fs));
}

}  // namespace

asio::awaitable<std::expected<FsStore, IoError>> FsStore::load(std::filesystem::path root) {
  Options options = Options::make(root);
  std::filesystem::path db_path = root / kDbFileName;
  std::shared_ptr<FileSystem> fs = real_file_system();
  co_return co_await load_with_opts(std::move(db_path), std::move(options), std::move(fs));
}

asio::awaitable<std::expected<FsStore, IoError>> FsStore::load_with_opts(std::filesystem::path db_path,
                                                                         Options options,
                                                                         std::shared_ptr<FileSystem> fs) {
  auto rt = async::Runtime::multi_thread(store_runtime_options());
  if (!rt) co_return std::unexpected(IoError(IoKind::Other, "run time: " + rt.error().to_string()));
  // The opening reads and writes files and the database: it runs on the store's own run time, and this
  // coroutine (on the caller's) only waits for it.
  auto task = (*rt)->spawn(start_store_task((*rt)->handle(), std::move(db_path), std::move(options), std::move(fs)));
  auto started = co_await task.join();
  if (!started) co_return std::unexpected(IoError(IoKind::Other, "opening the store: " + started.error().to_string()));
  if (!*started) co_return std::unexpected(std::move(started->error()));
  std::shared_ptr<Shared> shared = std::move(**started);
  shared->rt = std::move(*rt);
  co_return FsStore(std::move(shared));
}

asio::awaitable<std::expected<FsStore, IoError>> FsStore::load_with_opts(std::filesystem::path db_path,
                                                                         Options options) {
  return load_with_opts(std::move(db_path), std::move(options), real_file_system());
}

std::expected<FsStore, IoError> FsStore::load_blocking(const std::filesystem::path& root) {
  return load_with_opts_blocking(root / kDbFileName, Options::make(root));
}

std::expected<FsStore, IoError> FsStore::load_with_opts_blocking(const std::filesystem::path& db_path,
                                                                 Options options, std::shared_ptr<FileSystem> fs) {
  auto rt = async::Runtime::multi_thread(store_runtime_options());
  if (!rt) return std::unexpected(IoError(IoKind::Other, "run time: " + rt.error().to_string()));
  auto shared = start_store((*rt)->handle(), db_path, std::move(options), std::move(fs));
  if (!shared) return std::unexpected(std::move(shared.error()));
  (*shared)->rt = std::move(*rt);
  return FsStore(std::move(*shared));
}

asio::awaitable<void> FsStore::send(Command command) const {
  auto sent = co_await s_->tx.send(std::move(command));
  (void)sent;  // a refused command is dropped: its reply channels close
}

asio::awaitable<std::expected<void, api::Error>> FsStore::shutdown() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::Shutdown{{}, std::move(ends.first), {}}};
  co_await send(std::move(c));
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(api::Error::io(IoKind::Other, "store stopped"));
  co_return std::move(*reply);
}

asio::awaitable<void> FsStore::wait_idle() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::WaitIdle{{}, std::move(ends.first), {}}};
  co_await send(std::move(c));
  co_await ends.second.recv();
}

bool FsStore::collects_garbage() const { return s_->collects; }

api::Store FsStore::store() const {
  // Shares ownership of the whole store while pointing at its command sender.
  return api::Store(std::shared_ptr<async::Sender<Command>>(s_, &s_->tx));
}

std::vector<std::string> FsStore::thread_names() const { return s_->rt->thread_names(); }

base::async::RuntimeHandle FsStore::runtime() const { return s_->rt->handle(); }

}  // namespace pemu::blobs::store::fs
