// The store's main actor: client commands to entities, the metadata actor or tasks; internal commands; the
// orderly close.
#include "pemu_blobs/store/fs/main_actor.hpp"

#include <random>

#include "base/async/select.hpp"
#include "pemu_blobs/store/fs/batch.hpp"
#include "pemu_blobs/store/fs/import_tasks.hpp"
#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/meta/list_blobs.hpp"
#include "pemu_blobs/store/fs/meta/tables.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;
namespace proto = api::proto;

namespace {

// Runs the store's control loop, which takes turns between client commands, messages of the entity
// manager, finished tasks and internal commands. Blob work is routed by hash to an entity,
// metadata work is forwarded together with its reply sender, and the rest becomes a task or is
// answered from the actor's own state. Tasks report back over the internal channel, so the loop
// drains it before it acts on a task's end. Handlers run one after another on the same MainActor
// and change its fields without locks. Once closing is set, client commands are refused until
// their channel ends.
asio::awaitable<void> nothing() { co_return; }

// A failed task is only logged: the other tasks and the actor carry on.
void log_task_result(const async::JoinNext<void>& done) {
  if (!done.result) log()->error("task failed: {}", done.result.error().to_string());
}

void wake_idle_waiters(MainActor& a) {
  // The list is emptied before the replies go out, so each waiter is answered once.
  auto waiters = std::move(a.idle_waiters);
  a.idle_waiters.clear();
  for (auto& w : waiters) w.send(cmd::ApiResult<void>{});
}

// The manager hands back a loop when one has to be run for this entity. It joins the same task set
// as the other work, so a running entity keeps the store from being idle and close_store waits for
// it.
asio::awaitable<void> route(MainActor& a, Hash id, EntityTask task) {
  auto loop = co_await a.em->spawn(id, std::move(task));
  if (loop) a.tasks->spawn(std::move(*loop));
}

// Waits for the metadata actor to accept the command, not for its answer: that goes straight to
// the client through the sender inside the command. After a failed send nothing is left here to
// answer with, so the failure is just logged.
asio::awaitable<void> forward(MainActor& a, meta::Command command) {
  auto sent = co_await a.db.send(std::move(command));
  if (!sent) log()->warn("metadata actor is gone: {}", sent.error().to_string());
}

asio::awaitable<void> route(MainActor& a, Hash id, EntityTask task);

// Ends an import: the empty blob at once, with a tag counted in no scope; any other through its entity, with
// a tag counted in the import's scope.
asio::awaitable<void> finish_import_command(MainActor& a, FinishImport c) {
  if (log()->should_log(spdlog::level::trace)) log()->trace("{}", c.debug());
  // Imports that finish while close_store drains the internal channel land here too and get this
  // refusal.
  if (a.closing) {
    finish_import_refused(std::move(c), IoError(IoKind::Other, "store is shutting down"));
    co_return;
  }
  // Copied out first, because c is moved into a task on both paths below while the hash is still
  // needed.
  const HashAndFormat value{c.entry.hash, c.entry.format};
  if (value.hash == Hash::empty()) {
    // Delivered by a task of its own: the main actor never waits for a client's room.
    auto deliver = [](cmd::Items<proto::AddProgressItem> tx, HashAndFormat v) -> asio::awaitable<void> {
      proto::AddProgressItem item{proto::AddProgressItem::Finished{TempTag(v)}};
      (void)co_await tx.send(std::move(item));
    };
    // The lambda captures nothing and takes both values as parameters, so the coroutine's frame
    // owns them after this function has returned.
    a.tasks->spawn(deliver(std::move(c.tx), value));
    co_return;
  }
  // The tag is made before the entity is asked, so the scope already counts the value when the
  // import's last step runs. It then travels inside the task.
  TempTag tag = a.temp_tags.create(c.entry.scope, value);
  // The lambda is not a coroutine itself: it moves its captures into the call and returns that
  // call's awaitable, so nothing refers back to the lambda afterwards. This is also why the error
  // path has to return nothing().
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
  // A command that is not FinishImport must be ClearScope; with a third alternative in the variant
  // this get would throw. Scopes are ended even while closing, unlike imports, which are refused
  // then.
  const auto& c = std::get<ClearScope>(command);
  if (log()->should_log(spdlog::level::trace)) log()->trace("{}", c.debug());
  a.temp_tags.end_scope(c.scope);
}

// Gathers what the import tasks work with. The internal sender is included so that a task can hand
// commands back to this actor.
ImportContext import_context(const MainActor& a) {
  return ImportContext{a.ctx->options, a.ctx->fs, a.internal_tx, a.ctx->closing};
}

// The store's orderly end: refuse from now on, stop every entity softly, await every task, commit and close
// the metadata.
asio::awaitable<cmd::ApiResult<void>> close_store(MainActor& a) {
  // Set before the first wait, so that whatever is handled during the drain below already sees it.
  a.closing = true;
  a.ctx->closing.cancel();
  co_await a.em->shutdown();
  // Batch tasks still end their scopes while the others finish, so a full internal channel cannot stall them.
  while (!a.tasks->empty()) {
    // Both sources are served in one loop: a task may need its internal command taken before it
    // can end, and handling that command may in turn need the actor.
    auto ev = co_await async::select(async::recv(a.internal_rx), async::join_next(*a.tasks));
    if (ev.index() == 0) {
      if (auto& internal = std::get<0>(ev)) co_await handle_internal(a, std::move(*internal));
    } else {
      log_task_result(std::get<1>(ev));
    }
  }
  while (auto internal = a.internal_rx.try_recv()) co_await handle_internal(a, std::move(*internal));
  // The task set is empty now, which is what these waiters asked for.
  wake_idle_waiters(a);
  // The metadata closes last, since tasks and entities may use it until they end.
  auto closed = co_await a.db.shutdown();
  if (!closed) co_return std::unexpected(api::Error(closed.error()));
  co_return cmd::ApiResult<void>{};
}

asio::awaitable<void> handle_command(MainActor& a, Command command) {
  // Handled inside the caller's span: the events logged here carry its prefix.
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", parent_span(command).prefix(), debug(command));
  // Covers a second Shutdown as well: the first one closes the store, later ones are refused like
  // any other command.
  if (a.closing) {
    refuse(command, api::Error::io(IoKind::Other, "store is shutting down"));
    co_return;
  }
  // The numbers are positions in the Command variant, so its order and these cases must change
  // together. After a mismatch std::get would throw instead of reading the wrong type.
  switch (command.index()) {
    case 0: {  // List: a task over a snapshot of the metadata
      auto& c = std::get<cmd::List>(command);
      // The snapshot is a top-level metadata command, so writes queued ahead of it are committed
      // before it is taken.
      auto tables = co_await a.db.snapshot();
      if (!tables) {
        // try_send does not wait, so a client that is slow to read cannot hold up the actor.
        c.tx.try_send(std::unexpected(api::Error(tables.error())));
        co_return;
      }
      a.tasks->spawn(meta::list_blobs(std::move(*tables), std::move(c.tx), std::move(c.span), a.ctx->closing));
      co_return;
    }
    case 1: {  // Batch: a new scope, then a task that ends it when the client lets go
      auto c = std::move(std::get<cmd::Batch>(command));
      auto [id, scope] = a.temp_tags.create_scope();
      // The task gets an internal sender because temp_tags belongs to this actor: the scope is
      // ended here, by a ClearScope command.
      a.tasks->spawn(handle_batch(std::move(c), id, std::move(scope), a.internal_tx, a.ctx->closing));
      co_return;
    }
    case 2: {
      auto& c = std::get<cmd::BlobDelete>(command);
      // The family chosen here decides how the metadata actor runs the command. A read-write
      // command joins a write batch and is answered after that batch commits.
      meta::Command m{meta::ReadWriteCommand{meta::Delete{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 3: {
      auto c = std::move(std::get<cmd::ImportWeave>(command));
      // Taken before c moves into the task, as route needs it afterwards. The other entity
      // commands do the same.
      const Hash id = c.request.hash;
      EntityTask task = [c = std::move(c)](SpawnArg arg) mutable -> asio::awaitable<void> {
        if (arg.active())
          return import_weave(std::move(arg.state), c.request, std::move(c.rx), std::move(c.tx), std::move(c.span));
        // The entity could not be made active, so the incoming side is dropped before the error is
        // sent.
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
        // The lambda cannot co_await, so the error goes out with try_send.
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
      // In the read-only family, so it can be served by a read batch or in the middle of a write
      // batch.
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
      // Temp tags live in this actor, so the answer needs neither the metadata actor nor a task.
      c.tx.send(cmd::ApiResult<std::vector<HashAndFormat>>(a.temp_tags.list()));
      co_return;
    }
    case 18: {
      // The reply carries the value, not the tag: the count stays in its scope until the scope ends.
      auto& c = std::get<cmd::CreateTempTag>(command);
      auto tag = a.temp_tags.create(c.request.scope, c.request.value);
      // Without this the tag's destructor would take the count back at the end of the case. The
      // value stays readable after it.
      tag.leak();
      c.tx.send(cmd::ApiResult<HashAndFormat>(tag.hash_and_format()));
      co_return;
    }
    case 19: {
      auto& c = std::get<cmd::SyncDb>(command);
      // As a top-level command it ends the running batch, so its answer comes after the writes
      // queued before it were committed or failed.
      meta::Command m{meta::TopLevelCommand{meta::SyncDb{std::move(c.request), std::move(c.tx), std::move(c.span)}}};
      co_await forward(a, std::move(m));
      co_return;
    }
    case 20: {
      auto& c = std::get<cmd::WaitIdle>(command);
      // Idle means an empty task set, and that set also holds entity loops, listings and open
      // batches. A client that keeps a batch open therefore keeps this reply waiting.
      if (a.tasks->empty()) c.tx.send(cmd::ApiResult<void>{});
      else a.idle_waiters.push_back(std::move(c.tx));
      co_return;
    }
    case 21: {
      auto& c = std::get<cmd::Shutdown>(command);
      // Awaited in place, so no other client command is taken during the close. The loop goes on
      // afterwards and refuses commands until the client handles are gone.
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
      // Runs as a task because the data may take long to arrive; the actor stays free for other
      // commands.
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

// Gives each turn of the loop a new starting branch, so that one busy source is not favoured every
// time. The generator is seeded once per thread.
size_t random_start() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng();
}

}  // namespace

asio::awaitable<void> run_main(std::unique_ptr<MainActor> a, std::shared_ptr<std::promise<void>> done) {
  // Signals from a destructor, so done is also set when the loop is left by an exception.
  struct SignalDone {
    std::shared_ptr<std::promise<void>> p;
    ~SignalDone() { p->set_value(); }
  } signal{std::move(done)};
  for (;;) {
    // The manager's messages are taken only until the store closes, and finished tasks only while
    // there are some.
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
      // An empty result means the last client sender is gone, the only normal way out of the loop.
      if (!command) break;
      co_await handle_command(*a, std::move(*command));
    } else if (ev.index() == 2) {
      // What a task sent before it ended is handled before its end is seen (a batch's scope is gone once
      // its task is).
      while (auto internal = a->internal_rx.try_recv()) co_await handle_internal(*a, std::move(*internal));
      log_task_result(std::get<2>(ev));
      // Checked after the drain, because that can add tasks. If the last task sent a FinishImport
      // before it ended, the drain may start an entity loop, the set is not empty and the waiters
      // stay.
      if (a->tasks->empty()) wake_idle_waiters(*a);
    } else {
      if (auto& internal = std::get<3>(ev)) co_await handle_internal(*a, std::move(*internal));
    }
  }
  // Every client handle is gone.
  if (!a->closing) {
    // Reached when the clients left without a Shutdown. Nobody waits for the result, so a failure
    // is only logged.
    auto closed = co_await close_store(*a);
    if (!closed) log()->warn("closing the store: {}", closed.error().to_string());
  }
}

}  // namespace pemu::blobs::store::fs
