// Command spans, debug forms and turn numbers.
#include "pemu_blobs/store/fs/meta/proto.hpp"

namespace pemu::blobs::store::fs::meta {

namespace {
// Relies on every command struct having a `span` member. The lambda's explicit reference return
// type matters: without it the span would be copied and the result would dangle. The reference
// points into the command and lives no longer than it.
template <class V>
const Span& span_of(const V& v) {
  return std::visit([](const auto& c) -> const Span& { return c.span; }, v);
}
std::string yes_no(bool b) { return b ? "true" : "false"; }
std::string span_debug(const Span& s) { return s.empty() ? "None" : "Some(" + s.path() + ")"; }
}  // namespace

const Span& parent_span(const ReadOnlyCommand& c) { return span_of(c); }
const Span& parent_span(const ReadWriteCommand& c) { return span_of(c); }
const Span& parent_span(const TopLevelCommand& c) { return span_of(c); }

// Get and Dump have no request object and are spelled out here; the others are wrapped in a
// Request to reuse its debug form.
std::string debug(const ReadOnlyCommand& c) {
  using api::proto::Request;
  if (auto* g = std::get_if<Get>(&c)) return "Get { hash: " + g->hash.to_hex() + ", .. }";
  if (auto* d = std::get_if<Dump>(&c)) return "Dump { tx: " + yes_no(bool(d->tx)) + ", span: " + span_debug(d->span) + " }";
  if (auto* l = std::get_if<ListTags>(&c)) return api::proto::debug(Request(l->request));
  if (auto* p = std::get_if<ClearProtected>(&c)) return api::proto::debug(Request(p->request));
  return api::proto::debug(Request(std::get<GetBlobStatus>(c).request));
}

std::string debug(const ReadWriteCommand& c) {
  using api::proto::Request;
  // Update and Set carry no request, so they must be handled before the visit below.
  if (auto* u = std::get_if<Update>(&c))
    return "Update { hash: " + u->hash.debug() + ", state: " + fmt_short(u->state) + ", tx: " + yes_no(bool(u->tx)) +
           " }";
  if (auto* s = std::get_if<Set>(&c)) return "Set { hash: " + s->hash.debug() + ", state: " + fmt_short(s->state) + ", .. }";
  return std::visit(
      [](const auto& r) -> std::string {
        // The empty string is only there so that the visitor compiles for Update and Set, which
        // have already returned.
        if constexpr (requires { r.request; }) return api::proto::debug(Request(r.request));
        else return "";
      },
      c);
}

std::string debug(const TopLevelCommand& c) {
  using api::proto::Request;
  if (auto* s = std::get_if<SyncDb>(&c)) return api::proto::debug(Request(s->request));
  if (auto* s = std::get_if<Shutdown>(&c)) return api::proto::debug(Request(s->request));
  // Snapshot is the only alternative left after the two tests above.
  const auto& snap = std::get<Snapshot>(c);
  return "Snapshot { tx: " + yes_no(bool(snap.tx)) + ", span: " + span_debug(snap.span) + " }";
}

std::string TxnNum::debug() const {
  const char* k = kind == Kind::Read ? "r" : kind == Kind::Write ? "w" : "t";
  // The right operand is a std::string, so this concatenates: write turn 7 gives "w7".
  return k + std::to_string(n);
}

}  // namespace pemu::blobs::store::fs::meta
