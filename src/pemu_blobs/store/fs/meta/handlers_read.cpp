// The read-only commands: get, dump, tag listing, blob status and clear protected. The same code runs over
// the tables of a read batch and over those of a write batch, which show that batch's uncommitted changes.
// A failed read is that command's error; it does not end the batch.
#include <cstdio>
#include <string>

#include "pemu_blobs/store/fs/meta/actor_state.hpp"

namespace pemu::blobs::store::fs::meta {

namespace {

using api::proto::BlobStatus;
using api::proto::TagInfo;

// The same engine error is needed in two forms: ActorError for get, dump and blob_status, and
// api::Error for list_tags, whose items carry that type directly.
ActorError storage(const vorn::StorageError& e) { return ActorError(ActorErrorKind::Storage, base::AnyError(e)); }
api::Error api_storage(const vorn::StorageError& e) { return api_error_from(base::AnyError(e)); }
// Converters for reply_later, chosen by the reply's error type: kSame for Get and Dump, which
// answer with ActorError, and kToApi for replies that carry an api::Error.
const auto kSame = [](const ActorError& e) { return e; };
const auto kToApi = [](const ActorError& e) { return to_api_error(e); };

// The bytes of the hash's row in an inline table, copied out of the database's pages.
template <class Table>
std::expected<std::optional<hashweave::Bytes>, ActorError> inline_row(const Table& table, const Hash& hash) {
  // Three results are kept apart: an engine error, a missing row (nullopt) and the bytes. The
  // callers turn nullopt into an inconsistency error, because they ask only when the blob's state
  // says the row exists.
  auto row = table.get(hash);
  if (!row) return std::unexpected(storage(row.error()));
  if (!*row) return std::nullopt;
  return hashweave::Bytes::copy_from((*row)->bytes());
}

// Rebuilds the command form of a state. The blobs row holds only a marker (std::monostate) where
// data or outboard is inline, and the bytes sit under the same hash in the inline tables. Each
// marker costs one more lookup; a partial entry needs none.
template <class T>
GetResult get(const T& t, const Hash& hash) {
  auto row = t.blobs.get(hash);
  if (!row) return std::unexpected(storage(row.error()));
  // An unknown hash is a successful answer with an empty optional, not an error.
  if (!*row) return std::optional<EntryState>();
  auto stored = (*row)->value();
  if (!stored) return std::unexpected(storage(stored.error()));
  hashweave::Bytes data, outboard;
  if (const auto* c = stored->as_complete()) {
    if (std::holds_alternative<InlineData<std::monostate>>(c->data_location)) {
      auto d = inline_row(t.inline_data, hash);
      if (!d) return std::unexpected(std::move(d.error()));
      // write_rows stores the marker and the bytes in one transaction, so a marker without its row
      // means the tables disagree. Failing here keeps the caller from taking the blob for an empty
      // one.
      if (!*d) return std::unexpected(ActorError::inconsistent(hash.to_hex() + " should have inline data but does not"));
      data = std::move(**d);
    }
    if (std::holds_alternative<InlineOutboard<std::monostate>>(c->outboard_location)) {
      auto o = inline_row(t.inline_outboard, hash);
      if (!o) return std::unexpected(std::move(o.error()));
      if (!*o)
        return std::unexpected(ActorError::inconsistent(hash.to_hex() + " should have inline outboard but does not"));
      outboard = std::move(**o);
    }
  }
  // A buffer stays empty when its part is not inline or the entry is partial.
  return std::optional<EntryState>(with_inline(std::move(*stored), std::move(data), std::move(outboard)));
}

// Prints every table's rows; the lines already printed stay when a step fails.
template <class T>
ActorResult dump(const T& t) {
  meta_log()->trace("dumping database");
  auto print = [](const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); };
  // Walks one table from start to end. `line` turns a row into text or an error, and the first
  // error from the engine or from `line` stops the walk and is returned; an empty entry marks the
  // end.
  auto each = [&](const auto& table, auto&& line) -> ActorResult {
    auto it = table.iter();
    if (!it) return std::unexpected(storage(it.error()));
    for (;;) {
      auto e = it->next();
      if (!e) return std::unexpected(storage(e.error()));
      if (!*e) return {};
      auto text = line((*e)->first, (*e)->second);
      if (!text) return std::unexpected(std::move(text.error()));
      print(*text + "\n");
    }
  };
  auto key_hex = [](const auto& k) -> std::expected<std::string, ActorError> {
    auto h = k.value();
    if (!h) return std::unexpected(storage(h.error()));
    return h->to_hex();
  };
  if (auto ok = each(t.blobs, [&](const auto& k, const auto& v) -> std::expected<std::string, ActorError> {
        auto hex = key_hex(k);
        if (!hex) return hex;
        auto s = v.value();
        if (!s) return std::unexpected(storage(s.error()));
        return "blobs: " + *hex + " -> " + debug(*s);
      });
      !ok)
    return ok;
  if (auto ok = each(t.tags, [&](const auto& k, const auto& v) -> std::expected<std::string, ActorError> {
        auto tag = k.value();
        if (!tag) return std::unexpected(storage(tag.error()));
        auto hf = v.value();
        if (!hf) return std::unexpected(storage(hf.error()));
        return "tags: " + tag->to_string() + " -> " + hf->debug();
      });
      !ok)
    return ok;
  // Both inline tables share one loop. Only the length of the value is printed, never its bytes: a
  // 16-byte row ends in " -> 16".
  for (const auto* name : {"inline_data", "inline_outboard"}) {
    const auto& table = std::string_view(name) == "inline_data" ? t.inline_data : t.inline_outboard;
    if (auto ok = each(table, [&](const auto& k, const auto& v) -> std::expected<std::string, ActorError> {
          auto hex = key_hex(k);
          if (!hex) return hex;
          return std::string(name) + ": " + *hex + " -> " + std::to_string(v.bytes().size());
        });
        !ok)
      return ok;
  }
  std::fflush(stdout);
  return {};
}

// Collects the tags of a half-open range: with tags a, b and c, from = a and to = c give a and b,
// and a missing bound leaves that side open. An error becomes the last item, after the tags
// already found, so a reader has to check the last item before taking the list as whole.
template <class T>
std::vector<ApiResult<TagInfo>> list_tags(const T& t, const api::proto::ListTagsRequest& req) {
  using Bound = vorn::TableBound<TagKey>;
  std::vector<ApiResult<TagInfo>> out;
  auto range = t.tags.range(req.from ? Bound::included(*req.from) : Bound::unbounded(),
                            req.to ? Bound::excluded(*req.to) : Bound::unbounded());
  if (!range) {
    out.emplace_back(std::unexpected(api_storage(range.error())));
    return out;
  }
  for (;;) {
    auto e = range->next();
    // After a failed step the range yields only errors: the listing ends with this one.
    if (!e) {
      out.emplace_back(std::unexpected(api_storage(e.error())));
      return out;
    }
    if (!*e) return out;
    auto name = (*e)->first.value();
    auto value = (*e)->second.value();
    // One row that cannot be decoded ends the listing too. If both halves are damaged, the name's
    // error is the one reported.
    if (!name || !value) {
      out.emplace_back(std::unexpected(api_storage(!name ? name.error() : value.error())));
      return out;
    }
    // Raw tags are governed by req.raw and every other format by req.hash_seq; with both false the
    // range is still walked but yields no tags.
    const bool keep = value->format == BlobFormat::Raw ? req.raw : req.hash_seq;
    if (keep) out.emplace_back(TagInfo{std::move(*name), *value});
  }
}

// Finds the size where each kind of entry keeps it: in the state itself for partial, owned and
// external data, or as the length of the inline row.
template <class T>
std::expected<BlobStatus, ActorError> blob_status(const T& t, const Hash& hash) {
  auto row = t.blobs.get(hash);
  if (!row) return std::unexpected(storage(row.error()));
  if (!*row) return BlobStatus{BlobStatus::NotFound{}};
  auto stored = (*row)->value();
  if (!stored) return std::unexpected(storage(stored.error()));
  if (const auto* p = stored->as_partial()) return BlobStatus{BlobStatus::Partial{p->size}};
  // Partial entries have returned above, so the entry is complete here and the pointer can be
  // dereferenced.
  const auto& loc = stored->as_complete()->data_location;
  if (const auto* o = std::get_if<OwnedData>(&loc)) return BlobStatus{BlobStatus::Complete{o->size}};
  if (const auto* x = std::get_if<ExternalData>(&loc)) return BlobStatus{BlobStatus::Complete{x->size}};
  // Only inline data is left. The row's length is the blob's size, so a 5-byte row gives
  // Complete{5}, and unlike in get nothing is copied.
  auto d = t.inline_data.get(hash);
  if (!d) return std::unexpected(storage(d.error()));
  if (!*d) return std::unexpected(ActorError::inconsistent(hash.to_hex() + " not found"));
  return BlobStatus{BlobStatus::Complete{(*d)->bytes().size()}};
}

template <class T>
Outcome handle(ActorState& s, const T& t, ReadOnlyCommand cmd, const TxnNum& op) {
  const Span span = tx_span(parent_span(cmd), op);
  // The check avoids building the debug text when nobody traces.
  if (tracing())
    meta_log()->trace("{}{}", span.prefix(), debug(cmd));
  Outcome out;
  if (auto* g = std::get_if<Get>(&cmd)) {
    out.reply = reply_later(std::move(g->tx), get(t, g->hash), kSame);
  } else if (auto* d = std::get_if<Dump>(&cmd)) {
    out.reply = reply_later(std::move(d->tx), dump(t), kSame);
  } else if (auto* l = std::get_if<ListTags>(&cmd)) {
    // Written by hand because the reply is a vector, not an expected. If the batch fails, the
    // whole list gives way to a single error item, since in a write batch it may show changes that
    // were never committed.
    out.reply = [tx = std::move(l->tx), list = list_tags(t, l->request)](const ActorError* failed) mutable {
      if (failed) list = {std::unexpected(to_api_error(*failed))};
      (void)tx.send(std::move(list));
    };
  } else if (auto* c = std::get_if<ClearProtected>(&cmd)) {
    // Takes effect immediately in memory, not at commit: a later Delete without force no longer
    // skips the hashes that Set and Update had protected.
    s.protected_set.clear();
    out.reply = reply_later(std::move(c->tx), ApiResult<void>{}, kToApi);
  } else {
    // The last alternative is taken without a test, so a command added to the variant without its
    // own branch would throw std::bad_variant_access here.
    auto& b = std::get<GetBlobStatus>(cmd);
    auto status = blob_status(t, b.request.hash);
    ApiResult<BlobStatus> r = status ? ApiResult<BlobStatus>(*status) : std::unexpected(to_api_error(status.error()));
    if (!status) meta_log()->warn("{}blob status of {} failed: {}", span.prefix(), b.request.hash.to_hex(), status.error().to_string());
    out.reply = reply_later(std::move(b.tx), std::move(r), kToApi);
  }
  return out;
}

}  // namespace

// Both overloads forward to one template, so the two table types must offer the same blobs, tags,
// inline_data and inline_outboard members.
Outcome handle_readonly(ActorState& s, const Tables& t, ReadOnlyCommand cmd, const TxnNum& op) {
  return handle(s, t, std::move(cmd), op);
}
Outcome handle_readonly(ActorState& s, const ReadOnlyTables& t, ReadOnlyCommand cmd, const TxnNum& op) {
  return handle(s, t, std::move(cmd), op);
}

}  // namespace pemu::blobs::store::fs::meta
