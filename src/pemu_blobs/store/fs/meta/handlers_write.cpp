// The read-write commands: set, update, delete and the four tag commands. Each changes the batch's write
// transaction and holds its answer back until the batch has committed. A failure of the database itself (an
// engine error in a table operation) ends the batch; a bad request or an inconsistent row fails its command alone.
#include <string>

#include "pemu_blobs/store/fs/meta/actor_state.hpp"
#include "pemu_blobs/store/fs/meta/tag_auto.hpp"

namespace pemu::blobs::store::fs::meta {

namespace {

ActorError storage_error(const vorn::StorageError& e) { return ActorError(ActorErrorKind::Storage, base::AnyError(e)); }
const auto kKeepError = [](const ActorError& e) { return e; };
const auto kAsApiError = [](const ActorError& e) { return to_api_error(e); };

// A command's result in the actor: its own failure (replied, batch goes on) or a batch failure.
struct Failure {
  ActorError error;
  bool ends_batch;
};
using Step = std::expected<void, Failure>;
Failure batch_failure(const vorn::StorageError& e) { return {storage_error(e), true}; }
Failure command_failure(ActorError e) { return {std::move(e), false}; }

// Writes the stored form and the inline rows of the hash.
Step write_rows(Tables& t, const Hash& hash, const SplitState& st) {
  if (auto r = t.blobs.insert(hash, st.stored); !r) return std::unexpected(batch_failure(r.error()));
  if (st.inline_data)
    if (auto r = t.inline_data.insert(hash, st.inline_data->span()); !r) return std::unexpected(batch_failure(r.error()));
  if (st.inline_outboard)
    if (auto r = t.inline_outboard.insert(hash, st.inline_outboard->span()); !r)
      return std::unexpected(batch_failure(r.error()));
  return {};
}

Step set(ActorState& s, Tables& t, const Hash& hash, EntryState state) {
  s.protected_set.insert(hash);
  return write_rows(t, hash, split(std::move(state)));
}

Step update(ActorState& s, Tables& t, const Hash& hash, EntryState state, const Span& span) {
  s.protected_set.insert(hash);
  if (tracing())
    meta_log()->trace("{}updating hash {} to {}", span.prefix(), hash.to_hex(), fmt_short(state));
  auto row = t.blobs.get(hash);
  if (!row) return std::unexpected(batch_failure(row.error()));
  SplitState st = split(std::move(state));
  if (*row) {
    auto old = (*row)->value();
    if (!old) return std::unexpected(command_failure(storage_error(old.error())));
    row->reset();
    const bool completes = old->as_partial() && st.stored.is_complete();
    auto merged = union_states(std::move(*old), std::move(st.stored));
    if (!merged) return std::unexpected(command_failure(ActorError::inconsistent(std::move(merged.error().msg))));
    st.stored = std::move(*merged);
    if (completes) t.ftx->delete_files(hash, {BlobFileKind::Sizes, BlobFileKind::Bitfield});
  }
  return write_rows(t, hash, st);
}

// All or nothing: every row to remove is read and decoded first, so that a damaged row fails the command before
// it has removed anything or marked any file; the removals that follow fail only with the database (which ends
// the batch without a commit).
Step delete_blobs(ActorState& s, Tables& t, const api::proto::BlobDeleteRequest& req) {
  std::vector<std::pair<Hash, StoredEntryState>> doomed;
  for (const Hash& hash : req.hashes) {
    if (!req.force && s.protected_set.contains(hash)) {
      meta_log()->trace("delete {}: skip (protected)", hash.to_hex());
      continue;
    }
    auto row = t.blobs.get(hash);
    if (!row) return std::unexpected(batch_failure(row.error()));
    if (!*row) continue;
    auto state = (**row).value();
    if (!state) return std::unexpected(command_failure(storage_error(state.error())));
    doomed.emplace_back(hash, std::move(*state));
  }
  for (const auto& [hash, state] : doomed) {
    auto removed = t.blobs.remove(hash);
    if (!removed) return std::unexpected(batch_failure(removed.error()));
    if (!*removed) continue;  // listed twice
    if (state.as_partial()) {
      meta_log()->trace("delete {}: currently partial. will be deleted.", hash.to_hex());
      t.ftx->delete_files(hash, kAllFileKinds);
      continue;
    }
    meta_log()->trace("delete {}: currently complete. will be deleted.", hash.to_hex());
    const auto& c = *state.as_complete();
    if (std::holds_alternative<InlineData<std::monostate>>(c.data_location)) {
      if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(batch_failure(r.error()));
    } else if (std::holds_alternative<OwnedData>(c.data_location)) {
      t.ftx->delete_files(hash, {BlobFileKind::Data});
    }
    if (std::holds_alternative<InlineOutboard<std::monostate>>(c.outboard_location)) {
      if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(batch_failure(r.error()));
    } else if (std::holds_alternative<OwnedOutboard>(c.outboard_location)) {
      t.ftx->delete_files(hash, {BlobFileKind::Outboard});
    }
  }
  return {};
}

std::expected<Tag, Failure> create_tag(ActorState& s, Tables& t, const HashAndFormat& value) {
  // A failed lookup is an error, never a free name: a tag is never overwritten by accident.
  auto name = auto_tag(s.env.wall_clock(), [&](const Tag& candidate) -> std::expected<bool, vorn::StorageError> {
    auto found = t.tags.get(candidate);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->has_value();
  });
  if (!name) return std::unexpected(batch_failure(name.error()));
  if (auto r = t.tags.insert(*name, value); !r) return std::unexpected(batch_failure(r.error()));
  return std::move(*name);
}

std::expected<uint64_t, Failure> delete_tags(Tables& t, const api::proto::DeleteTagsRequest& req) {
  using Bound = vorn::TableBound<TagKey>;
  if (req.from && req.to && *req.to <= *req.from) return 0;  // an empty range
  auto it = t.tags.extract_from_if(req.from ? Bound::included(*req.from) : Bound::unbounded(),
                                   req.to ? Bound::excluded(*req.to) : Bound::unbounded(),
                                   [](const Tag&, const HashAndFormat&) { return true; });
  if (!it) return std::unexpected(batch_failure(it.error()));
  uint64_t n = 0;
  for (;;) {
    auto e = it->next();
    if (!e) return std::unexpected(batch_failure(e.error()));
    if (!*e) break;
    ++n;
  }
  if (auto ok = it->close(); !ok) return std::unexpected(batch_failure(ok.error()));
  return n;
}

// rename: "tag not found" (kind not found) when `from` is absent; otherwise `to` takes its value.
// A damaged value fails the rename before anything changed: `from` keeps its row.
std::expected<ApiResult<void>, Failure> rename_tag(Tables& t, const api::proto::RenameTagRequest& req) {
  auto found = t.tags.get(req.from);
  if (!found) return std::unexpected(batch_failure(found.error()));
  if (!*found) return ApiResult<void>(std::unexpected(api::Error::io(api::IoKind::NotFound, "tag not found")));
  auto value = (**found).value();
  if (!value) return ApiResult<void>(std::unexpected(api_error_from(base::AnyError(value.error()))));
  const HashAndFormat v = *value;
  found->reset();
  if (auto r = t.tags.remove(req.from); !r) return std::unexpected(batch_failure(r.error()));
  if (auto r = t.tags.insert(req.to, v); !r) return std::unexpected(batch_failure(r.error()));
  return ApiResult<void>{};
}

// The outcome of a command whose reply type is expected<T, E>.
template <class T, class E, class Convert>
Outcome finish(base::async::OneshotSender<std::expected<T, E>> tx, std::expected<T, Failure> r, Convert convert) {
  Outcome out;
  if (r) {
    out.reply = reply_later(std::move(tx), std::expected<T, E>(std::move(*r)), convert);
  } else {
    if (r.error().ends_batch) out.batch_failure = r.error().error;
    out.reply = reply_later(std::move(tx), std::expected<T, E>(std::unexpected(convert(r.error().error))), convert);
  }
  return out;
}
template <class E, class Convert>
Outcome finish(base::async::OneshotSender<std::expected<void, E>> tx, Step r, Convert convert) {
  Outcome out;
  if (r) {
    out.reply = reply_later(std::move(tx), std::expected<void, E>{}, convert);
  } else {
    if (r.error().ends_batch) out.batch_failure = r.error().error;
    out.reply = reply_later(std::move(tx), std::expected<void, E>(std::unexpected(convert(r.error().error))), convert);
  }
  return out;
}

}  // namespace

Outcome handle_readwrite(ActorState& s, Tables& t, ReadWriteCommand cmd, const TxnNum& op) {
  const Span span = tx_span(parent_span(cmd), op);
  if (tracing())
    meta_log()->trace("{}{}", span.prefix(), debug(cmd));
  if (auto* c = std::get_if<Set>(&cmd))
    return finish(std::move(c->tx), set(s, t, c->hash, std::move(c->state)), kKeepError);
  if (auto* c = std::get_if<Update>(&cmd)) {
    const Hash hash = c->hash;
    Step r = update(s, t, hash, std::move(c->state), span);
    if (!r && !c->tx)
      meta_log()->warn("{}update of {} failed: {}", span.prefix(), hash.to_hex(), r.error().error.to_string());
    return finish(std::move(c->tx), std::move(r), kKeepError);
  }
  if (auto* c = std::get_if<Delete>(&cmd)) return finish(std::move(c->tx), delete_blobs(s, t, c->request), kAsApiError);
  if (auto* c = std::get_if<SetTag>(&cmd)) {
    Step r;
    if (auto ins = t.tags.insert(c->request.name, c->request.value); !ins) r = std::unexpected(batch_failure(ins.error()));
    return finish(std::move(c->tx), std::move(r), kAsApiError);
  }
  if (auto* c = std::get_if<DeleteTags>(&cmd)) return finish(std::move(c->tx), delete_tags(t, c->request), kAsApiError);
  if (auto* c = std::get_if<RenameTag>(&cmd)) {
    auto r = rename_tag(t, c->request);
    Outcome out;
    if (!r) {
      out.batch_failure = r.error().error;
      out.reply =
          reply_later(std::move(c->tx), ApiResult<void>(std::unexpected(to_api_error(r.error().error))), kAsApiError);
    } else {
      out.reply = reply_later(std::move(c->tx), std::move(*r), kAsApiError);
    }
    return out;
  }
  auto& c = std::get<CreateTag>(cmd);
  return finish(std::move(c.tx), create_tag(s, t, c.request.value), kAsApiError);
}

}  // namespace pemu::blobs::store::fs::meta
