// The file-system blob store: start-up on its own run time and the client handle (the main actor, which routes
// the commands and closes the store, is in main_actor.cpp).
#include "pemu_blobs/store/fs/fs_store.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "pemu_blobs/store/fs/delete_set.hpp"
#include "pemu_blobs/store/fs/entity_manager.hpp"
#include "pemu_blobs/store/fs/gc.hpp"
#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/main_actor.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"
#include "pemu_blobs/store/fs/spans.hpp"
#include "pemu_blobs/store/fs/temp_tags.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;
namespace proto = api::proto;

namespace {

// Joins several lambdas into one callable for std::visit. Overload resolution picks the handler:
// one that names the command's type wins over a generic auto& one, which therefore serves as the
// default.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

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
    // The reply can fail at three levels, each turned into an IoError: the command was not
    // accepted, the actor dropped the reply sender without answering, or it answered with an error
    // of its own.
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


// Handed to the entity manager as its shutdown callback. It takes the state by value, so the
// coroutine frame keeps the entity's state alive while persist runs.
asio::awaitable<void> persist_on_shutdown(EntityState state, ShutdownCause cause) {
  const meta::Span span = op_span("persist", state.id, {});
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}persist {} due to {}", span.prefix(), state.id.debug(), debug(cause));
  persist(state);
  co_return;
}

// Shared by every store in the process, so thread names do not repeat when several stores are
// open. The first thread gets number 0.
std::atomic<uint64_t> g_thread_counter{0};

// Best effort: a directory that cannot be opened gives an empty loop, and a file that cannot be
// removed is only logged, so neither stops the store from opening. Entries that are not regular
// files are left alone.
void empty_temp_dir(FileSystem& fs, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    if (auto r = fs.remove_file(e.path()); !r) log()->warn("removing temp file: {}", r.error().to_string());
  }
}

}  // namespace

// Answers a command that will not be carried out, in whatever form its reply channel expects,
// without suspending. Commands whose reply is a plain result fall to the generic handler at the
// end; the others need their error wrapped in a final progress or stream item.
void refuse(Command& command, const api::Error& error) {
  auto fail = [&error]() { return std::unexpected(error); };
  std::visit(Overloaded{
                 [&](cmd::List& c) { c.tx.try_send(fail()); },
                 [&](cmd::ImportWeave& c) {
                   // The input receiver is dropped before the answer goes out, since nothing will
                   // read the remaining data.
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
                   // The reply is a list whose elements are results, so the error travels as its
                   // only element.
                   std::vector<cmd::ApiResult<proto::TagInfo>> v;
                   v.push_back(fail());
                   c.tx.send(std::move(v));
                 },
                 [&](auto& c) { c.tx.send(fail()); },
             },
             command);
}

// The reference points into the command and is valid only while that command lives and is not
// moved from. The lambda's explicit return type matters: without it the span would be returned by
// value and the function would hand out a dangling reference.
const meta::Span& parent_span(const Command& command) {
  return std::visit([](const auto& c) -> const meta::Span& { return c.span; }, command);
}

std::string debug(const Command& command) {
  return std::visit(
      [](const auto& c) {
        std::string out = "(" + proto::debug(proto::Request{c.request});
        // Tests at compile time whether this command type has an input channel, giving "(..., rx,
        // tx)" for those and "(..., tx)" for the rest.
        if constexpr (requires { c.rx; }) out += ", rx";
        return out + ", tx)";
      },
      command);
}

// What the client handles own jointly. The last owner to go closes the store through the
// destructor, which is why the run time and the metadata thread live here and not in the main
// actor.
struct FsStore::Shared {
  async::Sender<Command> tx;
  std::unique_ptr<async::Runtime> rt;
  std::optional<meta::ActorThread> meta;
  std::shared_future<void> main_done;
  bool collects = false;

  ~Shared() {
    tx.reset();  // the main actor sees the channel closed and shuts the store down
    // The order is fixed: wait for the main actor's shutdown, then end the run time, then the
    // metadata thread. Tasks on the run time send to the metadata actor, so its thread must
    // outlast them. The members are moved into the closure because on a detached thread it
    // outlives this object.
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
  // The destructor of Shared recognises a store thread by this prefix, so the two strings must
  // change together. If they differed, a store thread dropping the last handle would wait for
  // itself.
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
  // The database path is given separately and may lie outside the data directory, so its parent
  // needs creating too.
  if (auto r = fs->create_dir_all(db_path.parent_path()); !r) return std::unexpected(r.error());

  auto meta_ends = meta::command_channel();
  auto delete_set = DeleteSet::pair(options.path);
  // The actor gets one half of the delete set; the other half stays here and becomes the entities'
  // protect callback.
  auto actor = meta::Actor::create(db_path, std::move(meta_ends.second), std::move(delete_set.first), options.batch);
  if (!actor) return std::unexpected(meta::to_io_error(actor.error()));
  // The database's lock is ours now, so no other opening of this store runs: whatever an earlier run left in
  // temp/ belongs to no import any more. (Before the lock, a second opening would take a running store's files.)
  empty_temp_dir(*fs, options.path.temp_dir);
  auto meta_thread = meta::ActorThread::spawn(std::move(*actor));
  if (!meta_thread) return std::unexpected(meta::to_io_error(meta_thread.error()));

  // Copied out before the next line moves the options away; the collector at the end needs it.
  std::optional<GcConfig> gc = options.gc;
  auto shared_options = std::make_shared<const Options>(std::move(options));
  ProtectHandle protect = delete_set.second;
  // The context every entity works with. finish_import_impl calls the protect callback before it
  // renames anything, and all file kinds are covered because an import may bring both data and
  // outboard.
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
  // The future is taken before the promise is handed to run_main below. It is a shared one so that
  // the destructor can copy it into its closure.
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

// Lets the blocking opening run as a task. The parameters are taken by value because start_store
// receives the path by reference, and the frame must keep it alive.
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
  // The run time comes first because the opening itself runs on it and starts the main actor
  // there. When the opening fails, the local rt is destroyed on return.
  auto rt = async::Runtime::multi_thread(store_runtime_options());
  if (!rt) co_return std::unexpected(IoError(IoKind::Other, "run time: " + rt.error().to_string()));
  // The opening reads and writes files and the database: it runs on the store's own run time, and this
  // coroutine (on the caller's) only waits for it.
  auto task = (*rt)->spawn(start_store_task((*rt)->handle(), std::move(db_path), std::move(options), std::move(fs)));
  // Two layers of failure: the outer one says that the task did not finish normally, the inner one
  // is the error start_store returned.
  auto started = co_await task.join();
  if (!started) co_return std::unexpected(IoError(IoKind::Other, "opening the store: " + started.error().to_string()));
  if (!*started) co_return std::unexpected(std::move(started->error()));
  std::shared_ptr<Shared> shared = std::move(**started);
  // start_store had only a handle, so ownership of the run time is handed over here, before any
  // FsStore exists. From now on the destructor of Shared ends it in the right order.
  shared->rt = std::move(*rt);
  co_return FsStore(std::move(shared));
}

// Not a coroutine: it passes on the other overload's awaitable, whose frame already owns the moved
// arguments, so nothing refers back to this call.
asio::awaitable<std::expected<FsStore, IoError>> FsStore::load_with_opts(std::filesystem::path db_path,
                                                                         Options options) {
  return load_with_opts(std::move(db_path), std::move(options), real_file_system());
}

std::expected<FsStore, IoError> FsStore::load_blocking(const std::filesystem::path& root) {
  return load_with_opts_blocking(root / kDbFileName, Options::make(root));
}

// The same opening without a coroutine: files and database are handled on the calling thread,
// which blocks until the store is ready or has failed. Only the main actor and the collector go to
// the new run time.
std::expected<FsStore, IoError> FsStore::load_with_opts_blocking(const std::filesystem::path& db_path,
                                                                 Options options, std::shared_ptr<FileSystem> fs) {
  auto rt = async::Runtime::multi_thread(store_runtime_options());
  if (!rt) return std::unexpected(IoError(IoKind::Other, "run time: " + rt.error().to_string()));
  auto shared = start_store((*rt)->handle(), db_path, std::move(options), std::move(fs));
  if (!shared) return std::unexpected(std::move(shared.error()));
  (*shared)->rt = std::move(*rt);
  return FsStore(std::move(*shared));
}

// The coroutine reaches the sender through this handle, so the handle must outlive the await.
// Callers learn of a refusal only from their own reply channel.
asio::awaitable<void> FsStore::send(Command command) const {
  auto sent = co_await s_->tx.send(std::move(command));
  (void)sent;  // a refused command is dropped: its reply channels close
}

asio::awaitable<std::expected<void, api::Error>> FsStore::shutdown() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::Shutdown{{}, std::move(ends.first), {}}};
  co_await send(std::move(c));
  auto reply = co_await ends.second.recv();
  // An empty reply means the command was dropped unanswered, for example because the store had
  // already stopped. That is reported as an error rather than as a successful shutdown.
  if (!reply) co_return std::unexpected(api::Error::io(IoKind::Other, "store stopped"));
  co_return std::move(*reply);
}

asio::awaitable<void> FsStore::wait_idle() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::WaitIdle{{}, std::move(ends.first), {}}};
  co_await send(std::move(c));
  // The reply is ignored: a closed channel also ends the wait, so this returns rather than hangs
  // when the store is gone.
  co_await ends.second.recv();
}

bool FsStore::collects_garbage() const { return s_->collects; }

// While such a pointer lives, the destructor of Shared cannot run, so a client can keep the store
// open after the last FsStore is gone.
api::Store FsStore::store() const {
  // Shares ownership of the whole store while pointing at its command sender.
  return api::Store(std::shared_ptr<async::Sender<Command>>(s_, &s_->tx));
}

// Both ways of loading set the run time before they build an FsStore, so the pointer is not null
// here.
std::vector<std::string> FsStore::thread_names() const { return s_->rt->thread_names(); }

base::async::RuntimeHandle FsStore::runtime() const { return s_->rt->handle(); }

}  // namespace pemu::blobs::store::fs
