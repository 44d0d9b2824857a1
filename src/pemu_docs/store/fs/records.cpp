// The store's records: authors, namespace capabilities, replicas, exact entry lookup, author heads, useful
// peers and download policies. Secrets go through seal.hpp.
#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/ranges.hpp"
#include "pemu_docs/store/fs/seal.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/ranger/ranger.hpp"
#include "vorn/db.hpp"

namespace pemu::docs::store::fs {

namespace {
// A stored capability: kind 1 unseals the namespace secret, kind 2 carries the id; any other kind is an error.
Result<Capability> decode_capability(const AtRestKey& key, std::span<const uint8_t, 32> row_key, uint8_t kind,
                                     std::span<const uint8_t, 32> bytes) {
  if (kind == static_cast<uint8_t>(CapabilityKind::Write)) {
    // The table name and row key given here must match those capability_column sealed with, so a
    // change to either has to be made in both functions.
    auto secret = unseal_namespace(key, kNamespacesTable, row_key, bytes);
    if (!secret) return std::unexpected(secret.error());
    return Capability(std::move(*secret));
  }
  if (kind == static_cast<uint8_t>(CapabilityKind::Read)) return Capability(NamespaceId::from_bytes(bytes));
  return std::unexpected(Error("invalid CapabilityKind: " + std::to_string(kind)));
}

// The row value of a capability to store: a write capability's secret sealed to its row.
std::array<uint8_t, 32> capability_column(const AtRestKey& key, const Capability& cap) {
  const auto id = cap.id();
  // A capability without a secret stores its plain id, which repeats the row key. Which of the two
  // the column holds is told only by the kind stored beside it.
  if (const auto* secret = cap.secret()) return seal(key, kNamespacesTable, id.as_bytes(), secret->to_bytes().bytes());
  return id.as_bytes();
}

// An error, an absent row and a found capability are kept apart: absence is an empty optional
// inside a successful result, so callers have to test twice before they use the value.
template <class Tbl>
Result<std::optional<Capability>> stored_capability(const Tbl& namespaces, const AtRestKey& key, const NamespaceId& id) {
  auto row = namespaces.get(id.as_bytes());
  if (!row) return std::unexpected(wrap(row.error()));
  if (!*row) return std::nullopt;
  auto v = (*row)->value();
  if (!v) return std::unexpected(wrap(v.error()));
  const auto& [kind, bytes] = *v;
  auto cap = decode_capability(key, id.as_bytes(), kind, bytes);
  if (!cap) return std::unexpected(cap.error());
  return std::optional<Capability>(std::move(*cap));
}
}  // namespace

// An unknown author is a successful nullopt; an error means that the read or the unsealing failed.
Result<std::optional<Author>> Store::get_author(const AuthorId& id) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  auto row = (*t)->authors.get(id.as_bytes());
  if (!row) return std::unexpected(wrap(row.error()));
  if (!*row) return std::nullopt;
  auto v = (*row)->value();
  if (!v) return std::unexpected(wrap(v.error()));
  auto author = unseal_author(*key_, id.as_bytes(), *v);
  if (!author) return std::unexpected(author.error());
  return std::optional<Author>(std::move(*author));
}

Result<void> Store::import_author(const Author& author) {
  const auto id = author.id();
  // Sealed before modify is entered, so the callback does nothing but the insert. The row key is
  // the author's own id, so importing an author again lands on the same row.
  const auto column = seal(*key_, kAuthorsTable, id.as_bytes(), author.to_bytes().bytes());
  return modify([&](Tables& t) { return t.insert(t.authors, TableId::Authors, id.as_bytes(), column); });
}

Result<void> Store::delete_author(const AuthorId& id) {
  return modify([&](Tables& t) { return t.remove(t.authors, TableId::Authors, id.as_bytes()); });
}

Result<ImportNamespaceOutcome> Store::import_namespace(const Capability& capability) {
  // The lookup, the merge and the insert share one modify call, so the capability merged into is
  // the one that gets overwritten.
  return modify([&](Tables& t) -> Result<ImportNamespaceOutcome> {
    const auto id = capability.id();
    auto stored = stored_capability(t.namespaces, *key_, id);
    if (!stored) return std::unexpected(stored.error());
    ImportNamespaceOutcome outcome = ImportNamespaceOutcome::Inserted;
    Capability to_store = capability;
    if (*stored) {
      // merge works on the stored capability in place and reports whether it changed. That is why
      // the merged *stored, and not the argument, is what gets written back.
      auto merged = (*stored)->merge(capability);
      if (!merged) return std::unexpected(Error(merged.error()));
      outcome = *merged ? ImportNamespaceOutcome::Upgraded : ImportNamespaceOutcome::NoChange;
      to_store = std::move(**stored);
    }
    // Reached for NoChange as well: the row is then written again with the capability it already
    // held.
    const auto column = capability_column(*key_, to_store);
    auto ok = t.insert(t.namespaces, TableId::Namespaces, id.as_bytes(),
                       NamespacesValue::value_type{static_cast<uint8_t>(to_store.kind()), column});
    if (!ok) return std::unexpected(ok.error());
    return outcome;
  });
}

std::expected<ReplicaInfo, OpenError> Store::load_replica_info(const NamespaceId& id) {
  auto t = tables();
  if (!t) return std::unexpected(OpenError::other(t.error()));
  auto cap = stored_capability((*t)->namespaces, *key_, id);
  if (!cap) return std::unexpected(OpenError::other(cap.error()));
  if (!*cap) return std::unexpected(OpenError(OpenError::NotFound));
  // Marked open only after the capability was found and decoded, so a failed load leaves no mark.
  // remove_replica refuses ids that are in this set.
  open_replicas_.insert(id);
  return ReplicaInfo{std::move(**cap)};
}

Result<void> Store::remove_replica(const NamespaceId& id) {
  if (open_replicas_.contains(id)) return std::unexpected(Error("replica is not closed"));
  // What is pending is committed first, so that a failure below loses nothing but this removal.
  if (auto ok = flush(); !ok) return ok;
  // The removal uses a write transaction of its own, so that its deletions are committed together
  // or not at all.
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(wrap(txn.error()));
  // Held in an optional so that the tables can be destroyed at a chosen point, before the
  // transaction commits.
  std::optional<Tables> t;
  {
    auto opened = Tables::open(**txn);
    if (!opened) return std::unexpected(opened.error());
    t.emplace(std::move(*opened));
  }
  const auto& ns = id.as_bytes();
  auto run = [&]() -> Result<void> {
    const auto records = records_namespace(ns);
    // The bounds cover just this namespace, and a predicate that returns false for each row keeps
    // none of them.
    if (auto r = t->records.retain_in(engine_bound(records.start), engine_bound(records.end),
                                      [](const auto&, const auto&) { return false; });
        !r)
      return std::unexpected(wrap(r.error()));
    const auto by_key = by_key_namespace(ns);
    if (auto r = t->records_by_key.retain_in(engine_bound(by_key.start), engine_bound(by_key.end),
                                             [](const auto&, const auto&) { return false; });
        !r)
      return std::unexpected(Error("removing the by-key rows failed", wrap(r.error())));
    if (auto r = t->namespaces.remove(ns); !r) return std::unexpected(wrap(r.error()));
    // A namespace can have several peer values under its one key, so all of them are removed,
    // where the tables around it hold a single row.
    if (auto r = t->sync_peers.remove_all(ns); !r) return std::unexpected(wrap(r.error()));
    if (auto r = t->download_policy.remove(ns); !r) return std::unexpected(wrap(r.error()));
    return {};
  };
  auto done = run();
  // The tables were opened on the transaction and are let go first, whether it is committed or
  // abandoned.
  t.reset();
  // On failure the transaction is released uncommitted: nothing of the removal reaches the file.
  if (!done) return done;
  auto committed = (*txn)->commit();
  if (!committed) {
    Error e = wrap(committed.error());
    // A failed commit marks the whole store as failed, unlike a failure inside run, which only
    // drops this transaction.
    set_failed(e);
    return std::unexpected(e);
  }
  // The commit itself went through here, so the caller is told that the removal succeeded, while
  // the error is still recorded on the store.
  if (committed->cleanup_error) set_failed(wrap(*committed->cleanup_error));
  return {};
}

Result<ContentHashesIterator> Store::content_hashes() {
  // The iterator takes over an owned snapshot, since it goes on reading after this call has
  // returned.
  auto snap = snapshot_owned();
  if (!snap) return std::unexpected(snap.error());
  return ContentHashesIterator::create(std::move(*snap));
}

// Errors come at two levels. The outer result fails if the listing can't start; after that each
// bad row is an error item among the authors that could be read.
Result<std::vector<Result<Author>>> Store::list_authors() {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  auto range = (*snap)->authors.iter();
  if (!range) return std::unexpected(wrap(range.error()));
  std::vector<Result<Author>> out;
  for (;;) {
    auto row = range->next();
    // A failure to step the range ends the list with that error as its last item. A row that was
    // reached but can't be decoded is recorded below and the walk goes on.
    if (!row) {
      out.push_back(std::unexpected(wrap(row.error())));
      break;
    }
    if (!*row) break;
    auto k = (*row)->first.value();
    auto v = (*row)->second.value();
    if (!k || !v) {
      out.push_back(std::unexpected(wrap(!k ? k.error() : v.error())));
      continue;
    }
    out.push_back(unseal_author(*key_, *k, *v));
  }
  return out;
}

Result<std::vector<Result<std::pair<NamespaceId, CapabilityKind>>>> Store::list_namespaces() {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  auto range = (*snap)->namespaces.iter();
  if (!range) return std::unexpected(wrap(range.error()));
  std::vector<Result<std::pair<NamespaceId, CapabilityKind>>> out;
  for (;;) {
    auto row = range->next();
    if (!row) {
      out.push_back(std::unexpected(wrap(row.error())));
      break;
    }
    if (!*row) break;
    auto k = (*row)->first.value();
    auto v = (*row)->second.value();
    if (!k || !v) {
      out.push_back(std::unexpected(wrap(!k ? k.error() : v.error())));
      continue;
    }
    const auto& [kind, bytes] = *v;
    // The whole capability is decoded although only its kind is returned, so a write row whose
    // secret doesn't unseal is listed as an error, not as a writable namespace.
    auto cap = decode_capability(*key_, *k, kind, bytes);
    if (!cap) {
      out.push_back(std::unexpected(cap.error()));
      continue;
    }
    out.push_back(std::pair{NamespaceId::from_bytes(*k), cap->kind()});
  }
  return out;
}

Result<std::optional<SignedEntry>> Store::get_exact(const NamespaceId& ns, const AuthorId& author,
                                                    std::vector<uint8_t> key, bool include_empty) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  auto row = (*t)->records.get(RecordsKeyT{ns.as_bytes(), author.as_bytes(), key});
  if (!row) return std::unexpected(wrap(row.error()));
  if (!*row) return std::nullopt;
  // The row's value is decoded together with its identifier, which is rebuilt from the arguments
  // because a lookup by key returns just the value.
  auto e = entry_of_row(RecordIdentifier::make(ns, author, key).as_bytes(), (*row)->bytes());
  if (!e) return std::unexpected(e.error());
  // An empty entry gives the same nullopt as a missing row, so a caller who must tell them apart
  // has to pass include_empty.
  if (!include_empty && ranger::is_empty(*e)) return std::nullopt;
  return std::optional<SignedEntry>(std::move(*e));
}

Result<QueryIterator> Store::get_many(const NamespaceId& ns, Query query) {
  auto snap = snapshot_owned();
  if (!snap) return std::unexpected(snap.error());
  return QueryIterator::create(std::move(*snap), ns, std::move(query));
}

Result<std::optional<size_t>> Store::has_news_for_us(const NamespaceId& ns, const heads::AuthorHeads& heads) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  // All zeros and all 0xFF are the smallest and largest 32-byte authors. With both ends included
  // the range takes in each author of the namespace and no row of another.
  std::array<uint8_t, 32> lo{}, hi;
  hi.fill(0xFF);
  auto range = (*t)->latest_by_author.range(vorn::TableBound<LatestKey>::included({ns.as_bytes(), lo}),
                                            vorn::TableBound<LatestKey>::included({ns.as_bytes(), hi}));
  if (!range) return std::unexpected(wrap(range.error()));
  heads::AuthorHeads ours;
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) break;
    auto k = (*row)->first.value();
    if (!k) return std::unexpected(wrap(k.error()));
    auto v = (*row)->second.value();
    if (!v) return std::unexpected(wrap(v.error()));
    ours.insert(AuthorId::from_bytes(std::get<1>(*k)), std::get<0>(*v));
  }
  // The question is put to the heads passed in, with the store's own as the argument: what they
  // have that is news for ours.
  return heads.has_news_for(ours);
}

Result<void> Store::register_useful_peer(const NamespaceId& ns, const std::array<uint8_t, 32>& peer) {
  auto wall = wall_now();
  if (!wall) return std::unexpected(wall.error());
  const auto since = wall->time_since_epoch();
  // The cast below is to an unsigned type, so a negative time would wrap to a huge one: -1 would
  // become 2^64 - 1 and rank as the most recent peer.
  if (since.count() < 0) return std::unexpected(Error("system clock is before the Unix epoch"));
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return modify([&](Tables& t) -> Result<void> {
    auto known = t.namespaces.get(ns.as_bytes());
    if (!known) return std::unexpected(wrap(known.error()));
    // Checked before anything is written, so no peer rows arise for a namespace the store doesn't
    // hold.
    if (!*known) return std::unexpected(Error("document not created"));
    auto values = t.sync_peers.get(ns.as_bytes());
    if (!values) return std::unexpected(wrap(values.error()));
    // The peers are copied out before the table is changed, so that the removal and insert below
    // don't depend on a range or spans still being read.
    std::vector<std::pair<uint64_t, std::array<uint8_t, 32>>> held;
    for (;;) {
      auto v = values->next();
      if (!v) return std::unexpected(wrap(v.error()));
      if (!*v) break;
      auto pv = (*v)->value();
      if (!pv) return std::unexpected(wrap(pv.error()));
      std::array<uint8_t, 32> p;
      std::ranges::copy(std::get<1>(*pv), p.begin());
      held.emplace_back(std::get<0>(*pv), p);
    }
    // A known peer only has its time renewed. The time is part of the stored value, so the old
    // pair must be removed or the peer would be held twice; the count stays the same and nothing
    // is evicted.
    for (const auto& [time, p] : held)
      if (p == peer) {
        if (auto ok = t.peers_remove(ns.as_bytes(), time, p); !ok) return ok;
        return t.peers_insert(ns.as_bytes(), now, peer);
      }
    if (auto ok = t.peers_insert(ns.as_bytes(), now, peer); !ok) return ok;
    // held was read before the insert, so the new peer can't be the one evicted. With
    // kMaxUsefulPeers already held, the insert makes one too many and removing the front brings it
    // back. This relies on values arriving in ascending order of time.
    if (held.size() >= kMaxUsefulPeers) return t.peers_remove(ns.as_bytes(), held.front().first, held.front().second);
    return {};
  });
}

Result<std::optional<std::vector<std::array<uint8_t, 32>>>> Store::get_sync_peers(const NamespaceId& ns) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  auto values = (*t)->sync_peers.get(ns.as_bytes());
  if (!values) return std::unexpected(wrap(values.error()));
  std::vector<std::array<uint8_t, 32>> peers;
  peers.reserve(kMaxUsefulPeers);
  for (;;) {
    // Read from the back, so the most recently registered peer comes first.
    auto v = values->next_back();
    if (!v) return std::unexpected(wrap(v.error()));
    if (!*v) break;
    auto pv = (*v)->value();
    if (!pv) return std::unexpected(wrap(pv.error()));
    std::array<uint8_t, 32> p;
    std::ranges::copy(std::get<1>(*pv), p.begin());
    peers.push_back(p);
  }
  // No peers is reported as nullopt, never as an empty vector.
  if (peers.empty()) return std::nullopt;
  return std::optional(std::move(peers));
}

Result<DownloadPolicy> Store::get_download_policy(const NamespaceId& ns) {
  auto t = tables();
  if (!t) return std::unexpected(t.error());
  auto row = (*t)->download_policy.get(ns.as_bytes());
  if (!row) return std::unexpected(wrap(row.error()));
  // A namespace without a stored policy gets the default one, and this holds for an unknown
  // namespace too. Stored bytes that don't decode are an error and don't fall back to the default.
  if (!*row) return DownloadPolicy();
  base::codec::Reader r((*row)->bytes());
  auto policy = DownloadPolicy::decode(r);
  if (!policy) return std::unexpected(Error(policy.error()));
  return std::move(*policy);
}

Result<void> Store::set_download_policy(const NamespaceId& ns, DownloadPolicy policy) {
  base::codec::Writer w;
  policy.encode(w);
  // Kept in a local because the callback hands the table a span into it, so it has to live until
  // modify returns.
  const auto bytes = w.take();
  return modify([&](Tables& t) -> Result<void> {
    auto known = t.namespaces.get(ns.as_bytes());
    if (!known) return std::unexpected(wrap(known.error()));
    // A policy can be set only for a namespace that is already stored, the same condition
    // register_useful_peer applies.
    if (!*known) return std::unexpected(Error("document not created"));
    return t.insert(t.download_policy, TableId::Policy, ns.as_bytes(), std::span<const uint8_t>(bytes));
  });
}

}  // namespace pemu::docs::store::fs
