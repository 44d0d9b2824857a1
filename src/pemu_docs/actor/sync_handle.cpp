// The handle's operations: each builds one action, queues it (waiting while 1,024 are queued) and, for most,
// awaits the one-shot reply the thread sends back.
#include "pemu_docs/actor/sync_handle.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/actor/actor.hpp"
#include "pemu_docs/ranger/process.hpp"

namespace pemu::docs::actor {

// Turns each operation on the document store into an Action and sends it over one channel to the
// thread that owns the store. Most operations go through call_replica or call, which pair the
// action with a one-shot reply, then queue_and_wait, which sends it through queue and awaits the
// answer. Streaming operations stop after queue, and their results arrive on the sender the caller
// passed in. All copies of a handle share one Inner, so the channel's sending end lives as long as
// a handle or a pending operation holds it.
struct SyncHandle::Inner {
  base::async::Sender<Action> tx;
  std::shared_ptr<Metrics> metrics;
};

namespace {

namespace ra = replica_action;
using InnerPtr = std::shared_ptr<SyncHandle::Inner>;

// The pointer is taken by value so that the coroutine frame owns a share of Inner; a reference
// could dangle while the send is suspended. A failed send is reported as kSendFailed with the
// channel's own error wrapped inside.
asio::awaitable<Result<void>> queue(InnerPtr in, Action action) {
  auto sent = co_await in->tx.send(std::move(action));
  if (!sent) co_return std::unexpected(Error(std::string(kSendFailed), Error(sent.error().error)));
  co_return Result<void>{};
}

// Queues `action`, then waits for its reply. A reply dropped unanswered fails with the one-shot channel's closed
// error, without context. One coroutine per reply type, not per operation: coroutines are this file's costliest
// code to compile.
template <class T>
asio::awaitable<Result<T>> queue_and_wait(InnerPtr in, Action action, base::async::OneshotReceiver<Result<T>> reply) {
  // Copied rather than moved, so this frame keeps its share of Inner until the reply is in. An
  // operation in flight thus holds the channel open even if the last handle goes meanwhile.
  auto queued = co_await queue(in, std::move(action));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  auto got = co_await reply.recv();
  if (!got) co_return std::unexpected(Error(got.error()));
  // What arrived is itself a Result, so an error the thread answered with passes through
  // unchanged. It differs from the two failures above, where the action was not queued or its
  // reply was dropped.
  co_return std::move(*got);
}

// Queues the action `build` makes around a fresh reply, then waits for the reply.
template <class T, class Build>
asio::awaitable<Result<T>> call(InnerPtr in, Build build) {
  // This function is not a coroutine: the reply pair and the action are made as soon as it is
  // called, while queueing starts only when the returned awaitable is awaited. An operation that
  // is called but not awaited therefore sends nothing.
  auto ends = base::async::oneshot<Result<T>>();
  Action action = build(std::move(ends.first));
  return queue_and_wait<T>(std::move(in), std::move(action), std::move(ends.second));
}

// T cannot be deduced from the lambda, so callers name it, and it must match the Reply type their
// lambda takes. The lambda returns one concrete replica action, which is wrapped here into a
// ReplicaAction and addressed to the namespace.
template <class T, class Build>
asio::awaitable<Result<T>> call_replica(InnerPtr in, NamespaceId ns, Build build) {
  return call<T>(std::move(in), [ns, build = std::move(build)](Reply<T> reply) mutable {
    return Action(action::Replica{ns, ReplicaAction(build(std::move(reply)))});
  });
}

}  // namespace

Result<SyncHandle> SyncHandle::spawn(std::unique_ptr<store::fs::Store> store,
                                     sync::ContentStatusCallback content_status, std::string me,
                                     ActorOptions options) {
  // The two ends part here: the sender stays in Inner, and the receiver goes to the thread. The
  // metrics object is shared by both sides, so a caller holding it can still read the counters
  // after the thread has stopped.
  auto [tx, rx] = base::async::channel<Action>(kActionCapacity);
  auto inner = std::make_shared<Inner>(Inner{std::move(tx), std::make_shared<Metrics>()});
  auto started = detail::start_thread(std::move(store), std::move(content_status), std::move(rx), inner->metrics,
                                      std::move(me), std::move(options));
  // On failure the local Inner is the only owner of the sender, so returning closes the channel
  // and no handle comes into being.
  if (!started) return std::unexpected(std::move(started.error()));
  return SyncHandle(std::move(inner));
}

const std::shared_ptr<Metrics>& SyncHandle::metrics() const { return inner_->metrics; }
size_t SyncHandle::queued() const { return inner_->tx.size(); }

asio::awaitable<Result<void>> SyncHandle::send(Action action) const { return queue(inner_, std::move(action)); }

asio::awaitable<Result<void>> send_replica(const SyncHandle& handle, NamespaceId ns, ReplicaAction action) {
  return handle.send(Action(action::Replica{ns, std::move(action)}));
}

// ---- store-wide ----

asio::awaitable<Result<AuthorId>> SyncHandle::import_author(Author author) const {
  // The lambda is mutable so that the captured author can be moved into the action instead of
  // copied. That leaves the capture spent, which is fine because call runs the builder exactly
  // once; the other mutable builders below rely on the same rule.
  return call<AuthorId>(inner_, [author = std::move(author)](Reply<AuthorId> r) mutable {
    return Action(action::NewAuthor{std::move(author), std::move(r)});
  });
}

asio::awaitable<Result<std::optional<Author>>> SyncHandle::export_author(AuthorId author) const {
  return call<std::optional<Author>>(
      inner_, [author](Reply<std::optional<Author>> r) { return Action(action::ExportAuthor{author, std::move(r)}); });
}

asio::awaitable<Result<void>> SyncHandle::delete_author(AuthorId author) const {
  return call<void>(inner_, [author](Reply<void> r) { return Action(action::DeleteAuthor{author, std::move(r)}); });
}

asio::awaitable<Result<NamespaceId>> SyncHandle::import_namespace(Capability capability) const {
  return call<NamespaceId>(inner_, [cap = std::move(capability)](Reply<NamespaceId> r) mutable {
    return Action(action::NewReplica{std::move(cap), std::move(r)});
  });
}

asio::awaitable<Result<void>> SyncHandle::list_authors(ItemSender<AuthorListResponse> items) const {
  // The action carries no one-shot reply, so the only error this can return is a failed send.
  return queue(inner_, Action(action::ListAuthors{std::move(items)}));
}

asio::awaitable<Result<void>> SyncHandle::list_replicas(ItemSender<ListResponse> items) const {
  return queue(inner_, Action(action::ListReplicas{std::move(items)}));
}

asio::awaitable<Result<store::fs::ContentHashesIterator>> SyncHandle::content_hashes() const {
  return call<store::fs::ContentHashesIterator>(
      inner_, [](Reply<store::fs::ContentHashesIterator> r) { return Action(action::ContentHashes{std::move(r)}); });
}

asio::awaitable<Result<void>> SyncHandle::flush_store() const {
  return call<void>(inner_, [](Reply<void> r) { return Action(action::FlushStore{std::move(r)}); });
}

namespace {
// Repeats the steps of queue_and_wait because this reply carries a plain ShutdownOutcome, not a
// Result. An error here means that the action was not queued or its reply was dropped; a failed
// flush is instead told by the outcome's flushed field.
asio::awaitable<Result<ShutdownOutcome>> shutdown_impl(InnerPtr in) {
  auto ends = base::async::oneshot<ShutdownOutcome>();
  Action action{action::Shutdown{std::move(ends.first)}};
  auto queued = co_await queue(in, std::move(action));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  auto got = co_await ends.second.recv();
  if (!got) co_return std::unexpected(Error(got.error()));
  co_return std::move(*got);
}
}  // namespace

asio::awaitable<Result<ShutdownOutcome>> SyncHandle::shutdown() const { return shutdown_impl(inner_); }

// ---- one replica ----

asio::awaitable<Result<void>> SyncHandle::open(NamespaceId ns, OpenOpts opts) const {
  // The logger is looked up once, on the first call. The line is logged when open is called,
  // before the awaitable is awaited and so before anything is queued.
  static const auto log = base::log::logger("pemu_docs::actor");
  log->debug("SyncHandle::open called");
  return call_replica<void>(inner_, ns, [opts = std::move(opts)](Reply<void> r) mutable {
    return ra::Open{std::move(opts), std::move(r)};
  });
}

asio::awaitable<Result<bool>> SyncHandle::close(NamespaceId ns) const {
  return call_replica<bool>(inner_, ns, [](Reply<bool> r) { return ra::Close{std::move(r)}; });
}

asio::awaitable<Result<OpenState>> SyncHandle::get_state(NamespaceId ns) const {
  return call_replica<OpenState>(inner_, ns, [](Reply<OpenState> r) { return ra::GetState{std::move(r)}; });
}

asio::awaitable<Result<void>> SyncHandle::set_sync(NamespaceId ns, bool sync) const {
  return call_replica<void>(inner_, ns, [sync](Reply<void> r) { return ra::SetSync{sync, std::move(r)}; });
}

asio::awaitable<Result<void>> SyncHandle::subscribe(NamespaceId ns, sync::EventSender sender) const {
  return call_replica<void>(inner_, ns, [s = std::move(sender)](Reply<void> r) mutable {
    return ra::Subscribe{std::move(s), std::move(r)};
  });
}

asio::awaitable<Result<void>> SyncHandle::unsubscribe(NamespaceId ns, sync::EventSender sender) const {
  return call_replica<void>(inner_, ns, [s = std::move(sender)](Reply<void> r) mutable {
    return ra::Unsubscribe{std::move(s), std::move(r)};
  });
}

asio::awaitable<Result<void>> SyncHandle::insert_local(NamespaceId ns, AuthorId author, std::vector<uint8_t> key,
                                                       Hash hash, uint64_t len) const {
  // Only the key, hash and length travel to the thread; the content itself does not pass through
  // this call.
  return call_replica<void>(inner_, ns, [author, key = std::move(key), hash, len](Reply<void> r) mutable {
    return ra::InsertLocal{author, std::move(key), hash, len, std::move(r)};
  });
}

asio::awaitable<Result<size_t>> SyncHandle::delete_prefix(NamespaceId ns, AuthorId author,
                                                          std::vector<uint8_t> prefix) const {
  return call_replica<size_t>(inner_, ns, [author, p = std::move(prefix)](Reply<size_t> r) mutable {
    return ra::DeletePrefix{author, std::move(p), std::move(r)};
  });
}

asio::awaitable<Result<void>> SyncHandle::insert_remote(NamespaceId ns, SignedEntry entry, sync::PeerId from,
                                                        ContentStatus content_status) const {
  return call_replica<void>(inner_, ns, [e = std::move(entry), from, content_status](Reply<void> r) mutable {
    return ra::InsertRemote{std::move(e), from, content_status, std::move(r)};
  });
}

asio::awaitable<Result<ranger::Message>> SyncHandle::sync_initial_message(NamespaceId ns) const {
  return call_replica<ranger::Message>(inner_, ns,
                                       [](Reply<ranger::Message> r) { return ra::SyncInitialMessage{std::move(r)}; });
}

namespace {

// A received message reaches the thread in steps of at most kStepParts parts and kStepEntries received entries
// (a larger item goes alone), its items first and then its fingerprints, each in message order. Reconciliation
// handles all items before all fingerprints and answers part by part, so the steps' answers in order are the
// message's answer; between steps the thread serves the actions queued meanwhile.
constexpr size_t kStepParts = 64;
constexpr size_t kStepEntries = 1024;

// Splits greedily. Items with 600, 300 and 200 entries give two steps: 600 + 300 = 900 fits, but
// adding 200 makes 1100, over 1024, so the third item opens a new step. With 150 fingerprints and
// no items, the part limit gives steps of 64, 64 and 22.
std::vector<ranger::Message> steps_of(ranger::Message message) {
  std::vector<ranger::Message> steps;
  ranger::Message step;
  size_t entries = 0;
  auto take = [&](ranger::MessagePart& part) {
    const auto* item = std::get_if<ranger::RangeItem>(&part);
    // A fingerprint counts as zero entries, so normally only the part limit closes a step of
    // fingerprints.
    const size_t n = item ? item->entries.size() : 0;
    // The emptiness test lets an item above the entry limit into a fresh step; without it, an
    // empty step would be pushed first. After an item of 5000 entries the sum stays over the
    // limit, so whatever part follows starts a new step.
    if (!step.parts.empty() && (step.parts.size() >= kStepParts || entries + n > kStepEntries)) {
      steps.push_back(std::move(step));
      step = ranger::Message{};
      entries = 0;
    }
    entries += n;
    step.parts.push_back(std::move(part));
  };
  for (auto& part : message.parts)
    if (std::holds_alternative<ranger::RangeItem>(part)) take(part);
  // The first pass has moved the items out, but a moved-from variant still holds the same
  // alternative, so they are not mistaken for fingerprints here.
  for (auto& part : message.parts)
    if (std::holds_alternative<ranger::RangeFingerprint>(part)) take(part);
  // A message without parts still goes to the replica once.
  if (!step.parts.empty() || steps.empty()) steps.push_back(std::move(step));
  return steps;
}

}  // namespace

asio::awaitable<Result<std::pair<std::optional<ranger::Message>, sync::SyncOutcome>>> SyncHandle::sync_process_message(
    NamespaceId ns, ranger::Message message, sync::PeerId from, sync::SyncOutcome state) const {
  using Answer = std::pair<std::optional<ranger::Message>, sync::SyncOutcome>;
  // Unlike the other operations, this member is itself a coroutine, so its body first runs when
  // awaited and the handle must live until then. From here on the copy is used, and the handle may
  // go while a step is pending.
  InnerPtr in = inner_;
  // Refused here, before the thread sees any of it: the steps alone could not tell.
  if (auto ok = ranger::check_received_parts(message); !ok) co_return std::unexpected(std::move(ok.error()));
  auto steps = steps_of(std::move(message));
  std::optional<ranger::Message> answer;
  size_t answer_bytes = 0;
  // Steps go strictly one after another, since each needs the sync state that the previous one
  // returned. Other callers' actions can be queued and served in between.
  for (auto& step : steps) {
    // The state is moved into the action and is spent until the reply brings it back below.
    auto build = [m = std::move(step), from, s = std::move(state)](Reply<Answer> r) mutable {
      return ra::SyncProcessMessage{std::move(m), from, std::move(s), std::move(r)};
    };
    auto call = call_replica<Answer>(in, ns, std::move(build));
    auto got = co_await std::move(call);
    // A failing step ends the exchange: later steps are not sent, and the answer parts gathered so
    // far are dropped.
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Taken before the check for an answer, because a step without one still returns the state
    // that the next step needs.
    state = std::move(got->second);
    if (!got->first) continue;
    // Created only when some step answers. If none does, the caller gets an empty optional rather
    // than a message without parts.
    if (!answer) answer.emplace();
    for (auto& part : got->first->parts) {
      // Measured before the part is moved away on the next line. The running sum plus the size of
      // the part count's prefix is what gets compared with the limit.
      answer_bytes += ranger::encoded_size(part);
      answer->parts.push_back(std::move(part));
    }
    // Each step keeps within the bound; the steps together must too.
    if (answer_bytes + base::codec::varint_size(answer->parts.size()) > ranger::kMaxAnswerBytes)
      co_return std::unexpected(Error("answer to a received message would exceed " +
                                      std::to_string(ranger::kMaxAnswerBytes) + " bytes"));
  }
  co_return Answer{std::move(answer), std::move(state)};
}

asio::awaitable<Result<std::optional<std::vector<sync::PeerId>>>> SyncHandle::get_sync_peers(NamespaceId ns) const {
  using Peers = std::optional<std::vector<sync::PeerId>>;
  return call_replica<Peers>(inner_, ns, [](Reply<Peers> r) { return ra::GetSyncPeers{std::move(r)}; });
}

asio::awaitable<Result<void>> SyncHandle::register_useful_peer(NamespaceId ns, sync::PeerId peer) const {
  return call_replica<void>(inner_, ns, [peer](Reply<void> r) { return ra::RegisterUsefulPeer{peer, std::move(r)}; });
}

asio::awaitable<Result<std::optional<uint64_t>>> SyncHandle::has_news_for_us(NamespaceId ns,
                                                                             heads::AuthorHeads heads) const {
  return call_replica<std::optional<uint64_t>>(inner_, ns, [h = std::move(heads)](Reply<std::optional<uint64_t>> r) mutable {
    return ra::HasNewsForUs{std::move(h), std::move(r)};
  });
}

asio::awaitable<Result<void>> SyncHandle::get_many(NamespaceId ns, store::Query query,
                                                   ItemSender<SignedEntry> items) const {
  // Built by hand because call_replica would add a one-shot reply, which this action does not
  // have. Success means only that the query was queued.
  return queue(inner_, Action(action::Replica{ns, ReplicaAction(ra::GetMany{std::move(query), std::move(items)})}));
}

asio::awaitable<Result<std::optional<SignedEntry>>> SyncHandle::get_exact(NamespaceId ns, AuthorId author,
                                                                          std::vector<uint8_t> key,
                                                                          bool include_empty) const {
  using Got = std::optional<SignedEntry>;
  // The result has two layers: the outer error says the operation failed, while an empty optional
  // inside a success is an answer of its own.
  return call_replica<Got>(inner_, ns, [author, k = std::move(key), include_empty](Reply<Got> r) mutable {
    return ra::GetExact{author, std::move(k), include_empty, std::move(r)};
  });
}

asio::awaitable<Result<void>> SyncHandle::drop_replica(NamespaceId ns) const {
  return call_replica<void>(inner_, ns, [](Reply<void> r) { return ra::DropReplica{std::move(r)}; });
}

asio::awaitable<Result<NamespaceSecret>> SyncHandle::export_secret_key(NamespaceId ns) const {
  return call_replica<NamespaceSecret>(inner_, ns,
                                       [](Reply<NamespaceSecret> r) { return ra::ExportSecretKey{std::move(r)}; });
}

asio::awaitable<Result<store::DownloadPolicy>> SyncHandle::get_download_policy(NamespaceId ns) const {
  return call_replica<store::DownloadPolicy>(
      inner_, ns, [](Reply<store::DownloadPolicy> r) { return ra::GetDownloadPolicy{std::move(r)}; });
}

asio::awaitable<Result<void>> SyncHandle::set_download_policy(NamespaceId ns, store::DownloadPolicy policy) const {
  // The policy is moved twice, into the lambda and then into the action. Both moves happen before
  // this method returns, so the awaitable does not refer to the parameter.
  return call_replica<void>(inner_, ns, [p = std::move(policy)](Reply<void> r) mutable {
    return ra::SetDownloadPolicy{std::move(p), std::move(r)};
  });
}

}  // namespace pemu::docs::actor
